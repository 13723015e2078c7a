// What OpenSSH's client configuration says about a host: the user's ~/.ssh/config, then
// /etc/ssh/ssh_config, read the way ssh(1) reads them.
//
// Our own reader, not libssh's: libssh 0.10's parser applies everything it knows to the session
// (algorithm lists, known-hosts files) and knows neither IdentitiesOnly nor CertificateFile, and
// its ProxyJump support leaves hops and -F to chance. Only the keywords below are taken; every
// other line is skipped.
//
// Rules as in ssh_config(5): keywords are case-insensitive, a value follows white space or "=",
// double quotes group words; for each keyword the first value found wins, except IdentityFile
// and CertificateFile, whose values add up. "Host" lists patterns ("*", "?", "!" negates);
// "Match" understands all, host, originalhost and localuser (any other criterion makes the block
// not apply). "Include" reads further files (glob patterns; relative names are taken in ~/.ssh
// for the user's file, in /etc/ssh for the system's).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veldrin::sftp {

struct SshHostConfig {
    std::optional<std::string> hostName;
    std::optional<int> port;
    std::optional<std::string> user;
    // As written: expandSshTokens() once host, user and port are known.
    std::vector<std::string> identityFiles;
    std::vector<std::string> certificateFiles;
    std::optional<bool> identitiesOnly;
    // At most one of the two: the one that came first ("none" counts, and means neither).
    std::optional<std::string> proxyCommand;
    std::optional<std::string> proxyJump;
    std::optional<int> connectTimeout;  // seconds
    // The user's file that was read, when there was one (a jump host's ssh is given it).
    std::optional<std::filesystem::path> userFile;
};

struct SshConfigFiles {
    std::optional<std::filesystem::path> user;    // default: $HOME/.ssh/config
    std::optional<std::filesystem::path> system;  // default: /etc/ssh/ssh_config
    static SshConfigFiles standard();
};

// The settings for `host` as the URL names it (HostName's own %h is expanded here).
SshHostConfig lookupSshConfig(const std::string& host, const SshConfigFiles& files);

// Where and as whom a connection logs in, from what the URL states and what the configuration
// adds: the URL's user and port win; the configuration's HostName replaces the host connected
// to (the URL's host still names the account).
struct SshTarget {
    std::string host;  // to connect to
    int port = 22;
    std::string user;
    // IdentityFile values (expanded), in order; empty when the configuration names none.
    std::vector<std::string> identityFiles;
    std::vector<std::string> certificateFiles;  // CertificateFile values, expanded
    bool identitiesOnly = false;
    // For libssh's ProxyCommand option (it fills in %h, %p and %r); a ProxyJump becomes the
    // OpenSSH client's "ssh -W" through the hops.
    std::optional<std::string> proxyCommand;
    std::optional<int> connectTimeout;
};
SshTarget resolveSshTarget(const std::string& host, int port, bool portStated,
                           const std::string& user, bool userStated, const SshConfigFiles& files);

// A file name of the configuration with "~" and the tokens %d (home), %u (local user), %h (the
// host connected to), %r (remote user), %p (port) and %% expanded.
std::string expandSshTokens(const std::string& text, const std::string& host,
                            const std::string& user, int port);

// True when a pattern list (comma-separated, "!" negates, "*" and "?" as wildcards) matches the
// name, compared without regard to letter case.
bool sshPatternListMatches(const std::string& patterns, const std::string& name);

}  // namespace veldrin::sftp
