# Paths written into files that another program splits into words, quoted for that program. Used
# at configure time for the build tree and at install time for the chosen prefix: a folder name
# with a space (or a quote) must not cut the path in two.

# Characters that need no quoting anywhere.
set(VELDRIN_PLAIN_PATH "^[A-Za-z0-9_./+,:@=-]+$")

# The inside of a single-quoted shell string: each ' written as '\''.
function(veldrin_shell_single_quoted out text)
    string(REPLACE "'" "'\\''" word "${text}")
    set(${out} "${word}" PARENT_SCOPE)
endfunction()

# One word of a bus activation file's Exec line: the bus reads the file as a desktop file
# (backslash escapes) and splits the line as a shell would. Single quotes, each ' written as
# '\'', then every backslash doubled.
function(veldrin_bus_exec_word out path)
    set(word "${path}")
    if(NOT word MATCHES "${VELDRIN_PLAIN_PATH}")
        veldrin_shell_single_quoted(word "${word}")
        set(word "'${word}'")
        string(REPLACE "\\" "\\\\" word "${word}")
    endif()
    set(${out} "${word}" PARENT_SCOPE)
endfunction()

# One word of a desktop entry's Exec line (freedesktop.org desktop entries, "The Exec key"): double
# quotes with \ " ` $ escaped by a backslash, % written as %%, then every backslash doubled for
# the string value.
function(veldrin_desktop_exec_word out path)
    string(REPLACE "%" "%%" word "${path}")
    if(NOT path MATCHES "${VELDRIN_PLAIN_PATH}")
        string(REPLACE "\\" "\\\\" word "${word}")
        string(REPLACE "\"" "\\\"" word "${word}")
        string(REPLACE "`" "\\`" word "${word}")
        string(REPLACE "$" "\\$" word "${word}")
        set(word "\"${word}\"")
        string(REPLACE "\\" "\\\\" word "${word}")
    endif()
    set(${out} "${word}" PARENT_SCOPE)
endfunction()
