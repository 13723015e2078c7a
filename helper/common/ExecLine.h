// Programs named in command lines that another program splits into words: the Exec lines of the
// buses' activation files, and commands shown to the user to run in a shell.
#pragma once

#include <optional>
#include <string>

namespace veldrin::helper {

// The text as one shell word: unchanged when nothing in it is special to a shell (sh or bash),
// else in single quotes (each ' written as '\''); the empty text as ''.
std::string shellWord(const std::string& text);

// The text as one word of an activation file's Exec line. The bus reads the file as a desktop
// file (backslash escapes) and then splits the line as a shell would, so the shell word is
// written with every backslash doubled and a line feed as \n.
std::string busExecWord(const std::string& text);

// The program that the Exec line of an activation file's text starts (its first word, unquoted);
// none without an Exec line, or with one the bus would refuse.
std::optional<std::string> busExecProgram(const std::string& fileText);

}  // namespace veldrin::helper
