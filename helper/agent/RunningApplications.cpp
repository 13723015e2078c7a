#include "helper/agent/RunningApplications.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/dbus/ProcessInfo.h"

namespace veldrin::agent {

namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> splitColons(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');) {
        if (!part.empty() && part[0] == '/') parts.push_back(part);
    }
    return parts;
}

std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

// A string value of a desktop entry with its escapes (\s \n \t \r \\) decoded.
std::string unescapeValue(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[++i];
            switch (next) {
                case 's':
                    out.push_back(' ');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                default:
                    out.push_back(next);
                    break;
            }
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

// The arguments of an Exec value: words separated by spaces, a word may be quoted with double
// quotes in which a backslash escapes the next character.
std::vector<std::string> execWords(const std::string& exec) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                word.push_back(exec[++i]);
            } else if (c == '"') {
                quoted = false;
            } else {
                word.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// The executable an Exec line starts, resolved; "env VAR=value program" starts the program.
std::optional<std::string> execProgram(const std::string& exec) {
    auto words = execWords(exec);
    size_t index = 0;
    if (!words.empty() && (words[0] == "env" || words[0] == "/usr/bin/env")) {
        index = 1;
        while (index < words.size() && words[index].find('=') != std::string::npos) ++index;
    }
    if (index >= words.size()) return std::nullopt;
    const std::string& program = words[index];
    if (program.find('/') != std::string::npos) return resolved(program);
    for (const auto& dir : splitColons(env("PATH"))) {
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return resolved(candidate);
    }
    return std::nullopt;
}

// Keys of Name to try for a locale "lang_COUNTRY.ENCODING@MODIFIER", most specific first.
std::vector<std::string> nameKeys(const std::string& locale) {
    std::string lang = locale, country, modifier;
    if (auto at = lang.find('@'); at != std::string::npos) {
        modifier = lang.substr(at + 1);
        lang.erase(at);
    }
    if (auto dot = lang.find('.'); dot != std::string::npos) lang.erase(dot);
    if (auto underscore = lang.find('_'); underscore != std::string::npos) {
        country = lang.substr(underscore + 1);
        lang.erase(underscore);
    }
    std::vector<std::string> keys;
    if (!lang.empty() && lang != "C" && lang != "POSIX") {
        if (!country.empty() && !modifier.empty())
            keys.push_back("Name[" + lang + "_" + country + "@" + modifier + "]");
        if (!country.empty()) keys.push_back("Name[" + lang + "_" + country + "]");
        if (!modifier.empty()) keys.push_back("Name[" + lang + "@" + modifier + "]");
        keys.push_back("Name[" + lang + "]");
    }
    keys.push_back("Name");
    return keys;
}

struct Entry {
    std::map<std::string, std::string> values;  // of the [Desktop Entry] group
};

Entry readEntry(const fs::path& file) {
    Entry entry;
    std::ifstream in(file);
    bool inMainGroup = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq);
        auto value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        entry.values.emplace(key, value);  // the first occurrence of a key counts
    }
    return entry;
}

bool isTrue(const Entry& entry, const char* key) {
    auto it = entry.values.find(key);
    return it != entry.values.end() && it->second == "true";
}

}  // namespace

std::vector<std::string> xdgDataDirectories() {
    std::vector<std::string> dirs;
    std::string home = env("XDG_DATA_HOME");
    if (home.empty() || home[0] != '/') {
        std::string userHome = env("HOME");
        if (!userHome.empty()) home = userHome + "/.local/share";
    }
    if (!home.empty()) dirs.push_back(home);
    std::string system = env("XDG_DATA_DIRS");
    auto systemDirs = splitColons(system.empty() ? "/usr/local/share:/usr/share" : system);
    dirs.insert(dirs.end(), systemDirs.begin(), systemDirs.end());
    return dirs;
}

std::string messagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string value = env(name);
        if (!value.empty()) return value;
    }
    return {};
}

RunningApplications RunningApplications::fromEnvironment() {
    return RunningApplications(xdgDataDirectories(), messagesLocale());
}

RunningApplications::RunningApplications(const std::vector<std::string>& dataDirectories,
                                         const std::string& locale) {
    auto keys = nameKeys(locale);
    std::set<std::string> seenIds;
    for (const auto& dataDir : dataDirectories) {
        fs::path root = fs::path(dataDir) / "applications";
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) {
                files.push_back(it->path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            // The desktop-file ID: the path below "applications" with "/" turned into "-". An
            // entry hides every entry of the same ID in less important folders.
            std::string id = fs::relative(file, root, ec).string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (!seenIds.insert(id).second) continue;
            Entry entry = readEntry(file);
            auto type = entry.values.find("Type");
            if (type == entry.values.end() || type->second != "Application") continue;
            if (isTrue(entry, "Hidden")) continue;  // the entry counts as deleted
            auto exec = entry.values.find("Exec");
            if (exec == entry.values.end()) continue;
            auto program = execProgram(exec->second);
            if (!program) continue;
            Application app;
            app.regular = !isTrue(entry, "NoDisplay");
            for (const auto& key : keys) {
                auto name = entry.values.find(key);
                if (name != entry.values.end() && !name->second.empty()) {
                    app.localizedName = unescapeValue(name->second);
                    break;
                }
            }
            auto [it, inserted] = byExecutable_.emplace(*program, app);
            // An entry shown in menus wins over one that is not.
            if (!inserted && !it->second.regular && app.regular) it->second = app;
        }
    }
}

std::optional<Application> RunningApplications::byExecutable(const std::string& path) const {
    auto it = byExecutable_.find(path);
    if (it == byExecutable_.end()) {
        auto real = resolved(path);
        if (!real) return std::nullopt;
        it = byExecutable_.find(*real);
        if (it == byExecutable_.end()) return std::nullopt;
    }
    return it->second;
}

std::optional<Application> RunningApplications::byProcess(pid_t pid) const {
    auto exe = proc::executable(pid);
    if (!exe) return std::nullopt;
    return byExecutable(*exe);
}

}  // namespace veldrin::agent
