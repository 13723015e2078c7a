/*
 * Works out how to reach a host from OpenSSH client configuration files. A lookup reads the user's
 * file and then the system's, passing each line that applies to a reader that keeps the first
 * value seen for single settings and collects key and certificate files in order. The resolver
 * then combines that result with what the caller stated, expands tokens in the file names, and
 * turns a jump list into an equivalent ssh proxy command. Because the first value wins, the order
 * of files, lines and includes decides the outcome.
 */
#include "sftp-module/session/SshConfig.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace veldrin::sftp {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// HOME takes precedence over the account database, so a changed environment moves "~" and the
// user's configuration file. jumpCommand() deliberately asks the database instead.
std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// Prefers the account database to USER, the reverse of homeFolder(); the result may be empty if
// neither knows a name.
std::string localUser() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    if (const char* user = std::getenv("USER")) return user;
    return "";
}

// The words of a line: white space separates, double quotes group; the first word may end in
// "=" or be followed by one ("Port=22", "Port = 22").
std::vector<std::string> splitLine(const std::string& line) {
    std::vector<std::string> words;
    std::string current;
    bool quoted = false;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            // Quotes are dropped but still start a word, so "" yields an empty word rather than
            // nothing.
            quoted = !quoted;
            inWord = true;
            continue;
        }
        // "=" separates only at the end of the first word or between the first and second.
        // "User=a=b" therefore gives "User" and "a=b": by the second "=" one word is stored and
        // another has begun.
        if (!quoted && (c == ' ' || c == '\t' || c == '\r' ||
                        (c == '=' && (words.empty() || (words.size() == 1 && !inWord))))) {
            if (inWord) words.push_back(std::move(current));
            current.clear();
            inWord = false;
            continue;
        }
        // "#" starts a comment only at the beginning of a word; inside one, as in "a#b", it is an
        // ordinary character.
        if (!quoted && c == '#' && !inWord) break;
        current += c;
        inWord = true;
    }
    if (inWord) words.push_back(std::move(current));
    return words;
}

// OpenSSH's patterns: "*" any run of characters, "?" one character, everything else itself
// ("[" included, as in "[host]:port").
bool wildcardMatches(std::string_view pattern, std::string_view text) {
    // star is the position of the last "*" and resume the place in the text where its run
    // currently ends. On a mismatch the run grows by one character and matching restarts just
    // after the star. For "a*c" against "abcc", the run grows from "" to "b" and then to "bc",
    // after which the final "c" matches. Only the latest star needs to be remembered, so there is
    // no recursion.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// State of one lookup, carried through both files and all their includes. Since result is shared,
// a setting taken early blocks later ones and can also influence later Match lines.
struct Reader {
    std::string host;  // as the URL names it
    SshHostConfig result;
    bool proxyDecided = false;
    int depth = 0;

    // Whether a Host line applies: some pattern matches and no negated one does.
    bool hostMatches(const std::vector<std::string>& patterns) const {
        bool matched = false;
        for (std::size_t i = 1; i < patterns.size(); ++i) {
            const std::string& p = patterns[i];
            if (!p.empty() && p[0] == '!') {
                // A negated match rules out the whole line wherever it stands: "Host * !db" does
                // not apply to db, although "*" has already matched.
                if (sshPatternListMatches(p.substr(1), host)) return false;
            } else if (sshPatternListMatches(p, host)) {
                matched = true;
            }
        }
        return matched;
    }

    // All criteria must hold. Apart from "all", each one consumes the following word as its
    // argument, and a missing argument makes the line not apply.
    bool matchMatches(const std::vector<std::string>& words) const {
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string criterion = lower(words[i]);
            bool negate = false;
            if (!criterion.empty() && criterion[0] == '!') {
                negate = true;
                criterion.erase(0, 1);
            }
            if (criterion == "all") {
                if (negate) return false;
                continue;
            }
            if (i + 1 >= words.size()) return false;
            const std::string& argument = words[++i];
            bool hit;
            if (criterion == "host") {
                // Tests the HostName taken so far, falling back to the name asked for. A Match
                // host line can therefore give a different result depending on whether it stands
                // before or after the HostName line, whereas originalhost is unaffected.
                hit = sshPatternListMatches(argument, result.hostName.value_or(host));
            } else if (criterion == "originalhost") {
                hit = sshPatternListMatches(argument, host);
            } else if (criterion == "localuser") {
                hit = sshPatternListMatches(argument, localUser());
            } else {
                // Negation does not change this: "!user x" also makes the block not apply, because
                // nothing is known about the criterion.
                return false;  // exec, user, canonical, ...: not evaluated
            }
            if (hit == negate) return false;
        }
        return true;
    }

    // Stores one setting from a line that applies. The caller guarantees at least two words, so
    // words[1] exists; unknown keywords are ignored.
    void take(const std::vector<std::string>& words, const std::filesystem::path& base) {
        const std::string keyword = lower(words[0]);
        const std::string& value = words[1];
        if (keyword == "hostname") {
            if (!result.hostName) {
                std::string name;
                // Expands %h and %% in a single pass, so text inserted from host is not expanded
                // again. With host "db", "%h.lan" becomes "db.lan"; any other % sequence is kept
                // as it is.
                for (std::size_t i = 0; i < value.size(); ++i) {
                    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == 'h') {
                        name += host;
                        ++i;
                    } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
                        name += '%';
                        ++i;
                    } else {
                        name += value[i];
                    }
                }
                result.hostName = name;
            }
        } else if (keyword == "port") {
            if (!result.port) {
                char* end = nullptr;
                long n = std::strtol(value.c_str(), &end, 10);
                // The whole word must be a number from 1 to 65535. A rejected value leaves the
                // port unset, so a later Port line can still supply it.
                if (end && *end == '\0' && n > 0 && n < 65536) result.port = static_cast<int>(n);
            }
        } else if (keyword == "user") {
            if (!result.user) result.user = value;
        } else if (keyword == "identityfile") {
            // File lists accumulate instead of stopping at the first value, so the user's entries
            // come before the system's.
            result.identityFiles.push_back(value);
        } else if (keyword == "certificatefile") {
            result.certificateFiles.push_back(value);
        } else if (keyword == "identitiesonly") {
            // Any first value other than "yes" settles this as false, and later lines cannot
            // change it.
            if (!result.identitiesOnly) result.identitiesOnly = lower(value) == "yes";
        } else if (keyword == "proxycommand" || keyword == "proxyjump") {
            // ProxyCommand and ProxyJump compete for one decision: whichever comes first wins, and
            // "none" also counts. A "none" in the user's file thus blocks a proxy set in the
            // system file.
            if (proxyDecided) return;
            proxyDecided = true;
            if (lower(value) == "none") return;
            if (keyword == "proxycommand") {
                // The command is the rest of the line, as written.
                std::string command;
                for (std::size_t i = 1; i < words.size(); ++i) {
                    if (i > 1) command += ' ';
                    command += words[i];
                }
                result.proxyCommand = command;
            } else {
                result.proxyJump = value;
            }
        } else if (keyword == "connecttimeout") {
            if (!result.connectTimeout) {
                char* end = nullptr;
                long n = std::strtol(value.c_str(), &end, 10);
                if (end && *end == '\0' && n > 0 && n < 3600) {
                    result.connectTimeout = static_cast<int>(n);
                }
            }
        } else if (keyword == "include") {
            for (std::size_t i = 1; i < words.size(); ++i) include(words[i], base);
        }
    }

    void include(std::string pattern, const std::filesystem::path& base) {
        // Limits nesting, so a file that includes itself ends after 16 levels instead of recursing
        // without end.
        if (depth >= 16) return;
        // substr(1) drops only the tilde and keeps the slash that joins the rest to the home
        // folder.
        if (pattern.rfind("~/", 0) == 0) pattern = homeFolder() + pattern.substr(1);
        if (pattern.empty()) return;
        if (pattern[0] != '/') pattern = (base / pattern).string();
        glob_t found{};
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
            for (std::size_t i = 0; i < found.gl_pathc; ++i) {
                ++depth;
                // glob() returns the paths sorted, which matters because the first value wins. The
                // same base is passed on, so relative names in nested includes also start from the
                // original folder, not from the including file's.
                read(found.gl_pathv[i], base);
                --depth;
            }
        }
        ::globfree(&found);
    }

    // Reads one file; `base` is where relative Include names are taken.
    void read(const std::filesystem::path& file, const std::filesystem::path& base) {
        // A file that cannot be opened counts as empty, so missing configuration is no error.
        std::ifstream in(file);
        if (!in) return;
        // Local to each file: an included file starts out active, and its Host or Match lines do
        // not change which lines apply in the file that included it.
        bool active = true;  // before the first Host or Match line every line applies
        std::string line;
        while (std::getline(in, line)) {
            auto words = splitLine(line);
            if (words.empty()) continue;
            const std::string keyword = lower(words[0]);
            if (keyword == "host") {
                active = hostMatches(words);
                continue;
            }
            if (keyword == "match") {
                active = matchMatches(words);
                continue;
            }
            if (active && words.size() >= 2) take(words, base);
        }
    }
};

}  // namespace

SshConfigFiles SshConfigFiles::standard() {
    SshConfigFiles files;
    files.user = std::filesystem::path(homeFolder()) / ".ssh" / "config";
    files.system = "/etc/ssh/ssh_config";
    return files;
}

SshHostConfig lookupSshConfig(const std::string& host, const SshConfigFiles& files) {
    Reader reader;
    reader.host = host;
    if (files.user) {
        // The error_code overload reports a missing or unreachable file as false instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(*files.user, ec)) {
            // Recorded only when the file exists, since resolveSshTarget() passes this path to
            // jumpCommand(), which may name it in an -F option.
            reader.result.userFile = *files.user;
            reader.read(*files.user, std::filesystem::path(homeFolder()) / ".ssh");
        }
    }
    // Read second, so the system file only fills in single settings the user's file left open.
    if (files.system) reader.read(*files.system, "/etc/ssh");
    // A member of a local object is not moved implicitly on return, so std::move avoids a copy.
    return std::move(reader.result);
}

namespace {

// Inside single quotes the shell interprets nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and reopens it. "it's" becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// "ssh -W [%h]:%p" through the hops of a ProxyJump value ("[user@]host[:port]", comma-separated).
// The hops are reached by OpenSSH's own client, with its configuration, keys and known hosts;
// the configuration file read here is handed on when it is not the one ssh reads by itself.
std::string jumpCommand(const std::string& jumps,
                        const std::optional<std::filesystem::path>& file) {
    std::vector<std::string> hops;
    std::stringstream list(jumps);
    std::string hop;
    while (std::getline(list, hop, ',')) {
        if (!hop.empty()) hops.push_back(hop);
    }
    if (hops.empty()) return {};
    std::string command = "exec ssh";
    if (file) {
        // ssh finds its own configuration through the account database, not through HOME.
        // Comparing against that path means -F is added when HOME points elsewhere.
        const passwd* pw = ::getpwuid(::getuid());
        const std::filesystem::path own =
            std::filesystem::path(pw && pw->pw_dir ? pw->pw_dir : "/") / ".ssh" / "config";
        if (*file != own) command += " -F " + shellQuoted(file->string());
    }
    // Everything before the last hop goes into -J, and the last hop is the host ssh logs in to.
    // "a,b,c" gives: exec ssh -J 'a,b' -W '[%h]:%p' 'c'.
    if (hops.size() > 1) {
        std::string first;
        for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
            if (i > 0) first += ',';
            first += hops[i];
        }
        command += " -J " + shellQuoted(first);
    }
    std::string last = hops.back();
    // A port in the hop needs the URL form of a destination.
    if (last.find(':') != std::string::npos) last = "ssh://" + last;
    // %h and %p are left unexpanded in the returned command.
    return command + " -W '[%h]:%p' " + shellQuoted(last);
}

}  // namespace

SshTarget resolveSshTarget(const std::string& host, int port, bool portStated,
                           const std::string& user, bool userStated, const SshConfigFiles& files) {
    SshHostConfig config = lookupSshConfig(host, files);
    SshTarget target;
    target.host = config.hostName.value_or(host);
    // A port stated by the caller beats the configuration, which beats the caller's default. With
    // port 22 not stated and "Port 2222" configured, the result is 2222; the user name follows the
    // same rule.
    target.port = portStated || !config.port ? port : *config.port;
    target.user = userStated || !config.user ? user : *config.user;
    for (const auto& f : config.identityFiles) {
        // Uses the resolved host, user and port, so these must be settled before the file names
        // are expanded.
        target.identityFiles.push_back(expandSshTokens(f, target.host, target.user, target.port));
    }
    for (const auto& f : config.certificateFiles) {
        target.certificateFiles.push_back(
            expandSshTokens(f, target.host, target.user, target.port));
    }
    target.identitiesOnly = config.identitiesOnly.value_or(false);
    if (config.proxyCommand) {
        target.proxyCommand = config.proxyCommand;
    } else if (config.proxyJump) {
        std::string command = jumpCommand(*config.proxyJump, config.userFile);
        // A jump value with no usable hop, such as ",", gives an empty command and leaves the
        // target without a proxy.
        if (!command.empty()) target.proxyCommand = command;
    }
    target.connectTimeout = config.connectTimeout;
    return target;
}

std::string expandSshTokens(const std::string& text, const std::string& host,
                            const std::string& user, int port) {
    std::string out;
    std::size_t i = 0;
    if (text == "~" || text.rfind("~/", 0) == 0) {
        out = homeFolder();
        // Skips only the tilde, so the loop copies the slash after it. "~/.ssh/%r" with user "eva"
        // becomes the home folder followed by "/.ssh/eva". A form such as "~eva/x" is not
        // expanded.
        i = 1;
    }
    for (; i < text.size(); ++i) {
        // A lone % at the very end has no token letter after it and is copied as it is.
        if (text[i] != '%' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
            case 'd':
                out += homeFolder();
                break;
            case 'u':
                out += localUser();
                break;
            case 'h':
                out += host;
                break;
            case 'r':
                out += user;
                break;
            case 'p':
                out += std::to_string(port);
                break;
            case '%':
                out += '%';
                break;
            default:
                // Unknown tokens are kept with their % sign instead of being dropped.
                out += '%';
                out += text[i];
        }
    }
    return out;
}

// Compares without regard to case, by lowering both sides. A matching negated pattern rejects the
// name at once, even after a positive match, and a list of only negated patterns matches nothing:
// "!a" is false for "b" as well.
bool sshPatternListMatches(const std::string& patterns, const std::string& name) {
    const std::string subject = lower(name);
    bool matched = false;
    std::stringstream list(patterns);
    std::string pattern;
    while (std::getline(list, pattern, ',')) {
        bool negate = !pattern.empty() && pattern[0] == '!';
        if (negate) pattern.erase(0, 1);
        if (pattern.empty()) continue;
        if (wildcardMatches(lower(pattern), subject)) {
            if (negate) return false;
            matched = true;
        }
    }
    return matched;
}

}  // namespace veldrin::sftp
