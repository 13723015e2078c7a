// Command lines split by others: shellWord() checked against real shells, and the Exec line of a
// bus activation file read the way the bus reads it (desktop-file escapes first, then shell-like
// quoting), with lines from real service files, lines other programs write and broken ones.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "helper/common/ExecLine.h"

namespace veldrin::helper {
namespace {

// Texts that a shell or the bus would read as something else than one plain word.
const char* const kAwkwardTexts[] = {
    "/usr/libexec/veldrin/veldrin-helper",
    "",
    "/opt/Veldrin Apps/helper",
    "/home/o'brien/bin/helper",
    "/tmp/a \"b\" $c `d` \\e/h",
    "/tmp/$(id)/h",
    "/tmp/two\nlines/h",
    "/tmp/tab\there",
    "/tmp/*.h",
    "/tmp/x?",
    "~/bin/helper",
    "/tmp/#not-a-comment",
    "/tmp/a;b&c|d<e>f",
    "/tmp/{a,b}/h",
    "/tmp/x[1]/h",
    "/tmp/!event",
    "/tmp/%U/h",
};

// What a shell makes of WORD: the number of words it becomes, a colon and the first of them; none
// when the shell failed.
std::optional<std::string> readBy(const char* shell, const std::string& word) {
    const std::string script = "set -- " + word + "; printf '%s:%s' \"$#\" \"$1\"";
    // The script goes to the shell as one argument, quoted for popen's own /bin/sh.
    const std::string command = std::string(shell) + " -c " + shellWord(script) + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    std::array<char, 256> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

TEST(ShellWord, RealShellsReadItAsTheTextItself) {
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        for (const std::string text : kAwkwardTexts) {
            SCOPED_TRACE(std::string(shell) + ": " + text);
            EXPECT_EQ(readBy(shell, shellWord(text)), "1:" + text) << shellWord(text);
        }
    }
}

TEST(ShellWord, PlainTextStaysAsItIs) {
    for (const char* text : {"/usr/bin/veldrin-helper", "veldrin", "/opt/a-b_c.d/e+f:g@h,i=j"})
        EXPECT_EQ(shellWord(text), text);
}

TEST(BusExecLine, TheProgramWrittenIsTheProgramTheBusStarts) {
    for (const std::string text : kAwkwardTexts) {
        if (text.empty()) continue;  // no program to start
        SCOPED_TRACE(text);
        const std::string file =
            "[D-BUS Service]\nName=dev.veldrin.x\nExec=" + busExecWord(text) + " --agent\n";
        EXPECT_EQ(busExecProgram(file), text) << file;
    }
}

TEST(BusExecLine, LinesOthersWrite) {
    constexpr auto refused = std::nullopt;
    struct Case {
        const char* what;
        const char* exec;  // the rest of the line after "Exec=", as it stands in the file
        std::optional<std::string> program;
    } cases[] = {
        {"a plain path", "/usr/libexec/gvfsd", "/usr/libexec/gvfsd"},
        {"with arguments",
         "/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets",
         "/usr/bin/gnome-keyring-daemon"},
        {"a program looked up on PATH", "sh -c 'exec foo'", "sh"},
        {"double quotes", "\"/opt/My App/bin/app\" --service", "/opt/My App/bin/app"},
        {"a field code after the program is only an argument", "\"/opt/My App/app\" %U",
         "/opt/My App/app"},
        {"quoted parts joined", "/opt/\"a b\"/'c d'/app --x", "/opt/a b/c d/app"},
        {"a quote inside double quotes", "\"/opt/a\\\\\"b/app\"", "/opt/a\"b/app"},
        {"a backslash inside double quotes before an ordinary character", "\"/opt/a\\\\x\"",
         "/opt/a\\x"},
        {"single quotes take backslashes literally", "'/opt/a\\\\b'", "/opt/a\\b"},
        {"a single quote written the shell's way", "'/opt/it'\\\\''s/app'", "/opt/it's/app"},
        {"a backslash escaping a space", "/opt/a\\\\ b/app --x", "/opt/a b/app"},
        {"the \\s escape is a space that ends the word", "/opt/a\\sb/app", "/opt/a"},
        {"the \\t escape ends the word too", "/usr/bin/x\\targ", "/usr/bin/x"},
        {"\\n inside quotes stays in the word", "'/tmp/two\\nlines/h'", "/tmp/two\nlines/h"},
        {"blanks before the program", " \t /usr/bin/x", "/usr/bin/x"},
        {"a line ending in CR LF", "/usr/bin/x\r", "/usr/bin/x"},
        {"an escape the bus does not know", "/opt/a\\ b/app", refused},
        {"a backslash at the end of the line", "/usr/bin/x\\", refused},
        {"empty", "", refused},
        {"only blanks", "   ", refused},
        {"an empty quoted word", "'' --x", refused},
        {"an unterminated single quote", "'/opt/unterminated --agent", refused},
        {"an unterminated double quote", "\"/opt/unterminated --agent", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(busExecProgram(std::string("[D-BUS Service]\nName=x\nExec=") + c.exec + "\n"),
                  c.program)
            << c.exec;
    }
}

TEST(BusExecLine, WhichLineCounts) {
    struct Case {
        const char* what;
        const char* file;
        std::optional<std::string> program;
    } cases[] = {
        {"no Exec line", "[D-BUS Service]\nName=x\n", std::nullopt},
        {"Exec after other keys, no final line feed", "[D-BUS Service]\nName=x\nUser=root\nExec=/a",
         "/a"},
        {"the first Exec line", "[D-BUS Service]\nExec=/first\nExec=/second\n", "/first"},
        {"a key that only starts like Exec", "[D-BUS Service]\nExecStart=/no\nExec=/yes\n", "/yes"},
        {"an indented Exec is another key", "[D-BUS Service]\n Exec=/no\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(busExecProgram(c.file), c.program);
    }
}

}  // namespace
}  // namespace veldrin::helper
