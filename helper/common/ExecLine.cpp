#include "helper/common/ExecLine.h"

#include <cstring>
#include <string_view>

namespace veldrin::helper {

namespace {

// Characters that make a shell (and the bus's shell-like Exec parser) read a path as something
// else than one plain word: blanks, quotes and escapes, expansions, operators, globs, braces
// (bash makes "a{b,c}" two words) and history expansion. An empty text is no word at all.
bool needsQuoting(const std::string& text) {
    return text.empty() || text.find_first_of(" \t\n'\"\\$`;&|<>()*?[]{}!#~") != std::string::npos;
}

// The value of a desktop-file line with its escapes (\s \n \t \r \\) resolved; none for any other
// escape, which makes the bus ignore the whole file.
std::optional<std::string> desktopValue(std::string_view raw) {
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            value += raw[i];
            continue;
        }
        if (++i == raw.size()) return std::nullopt;
        switch (raw[i]) {
            case 's':
                value += ' ';
                break;
            case 'n':
                value += '\n';
                break;
            case 't':
                value += '\t';
                break;
            case 'r':
                value += '\r';
                break;
            case '\\':
                value += '\\';
                break;
            default:
                return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::string shellWord(const std::string& text) {
    if (!needsQuoting(text)) return text;
    std::string shell = "'";
    for (char c : text) {
        if (c == '\'')
            shell += "'\\''";
        else
            shell += c;
    }
    shell += "'";
    return shell;
}

std::string busExecWord(const std::string& text) {
    std::string out;
    for (char c : shellWord(text)) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::string> busExecProgram(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view raw(text.data() + start, end - start);
        start = end + 1;
        if (raw.substr(0, 5) != "Exec=") continue;
        auto value = desktopValue(raw.substr(5));
        if (!value) return std::nullopt;
        std::string_view line(*value);
        // The first word of the command line, with the shell's quoting rules that the bus
        // applies: single quotes literal, double quotes with backslash escapes, a backslash
        // outside quotes escaping the next character.
        std::string word;
        std::size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        char quote = 0;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (quote == '\'') {
                if (c == '\'')
                    quote = 0;
                else
                    word += c;
            } else if (quote == '"') {
                if (c == '"') {
                    quote = 0;
                } else if (c == '\\' && i + 1 < line.size() &&
                           std::strchr("\"\\$`", line[i + 1]) != nullptr) {
                    word += line[++i];
                } else {
                    word += c;
                }
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if (c == ' ' || c == '\t' || c == '\r') {
                break;
            } else {
                word += c;
            }
        }
        if (quote != 0 || word.empty()) return std::nullopt;
        return word;
    }
    return std::nullopt;
}

}  // namespace veldrin::helper
