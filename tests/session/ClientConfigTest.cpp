// OpenSSH's client configuration: how a host's settings are found (a table against small files),
// and connections that need them, against real OpenSSH servers: an alias with an ECDSA identity
// file, and a server reached only through a jump host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/session/SshConfig.h"
#include "tests/session/Support.h"

namespace veldrin::test {
namespace {

using sftp::Connection;
using sftp::SFTPSecret;
namespace fsys = std::filesystem;

std::string homeSsh() {
    fsys::path dir = fsys::path(std::getenv("HOME")) / ".ssh";
    fsys::create_directories(dir);
    return dir.string();
}

// The user's ~/.ssh/config for one test; removed again afterwards.
struct UserConfig {
    explicit UserConfig(const std::string& text) {
        path = homeSsh() + "/config";
        writeText(path, text);
    }
    ~UserConfig() { fsys::remove(path); }
    std::string path;
};

TEST(ClientConfig, HostSettingsAreFoundAsOpenSshFindsThem) {
    const std::string dir = homeSsh();
    writeText(dir + "/included.conf", "Host inc\n  HostName included.example\n");
    UserConfig config(
        "# comment\n"
        "Include included.conf\n"
        "Host alias other\n"
        "  HostName real.example\n"
        "  Port=2200\n"
        "  User = alice\n"
        "  IdentityFile ~/.ssh/id_alias\n"
        "  IdentityFile %d/keys/%r@%h\n"
        "  CertificateFile ~/.ssh/alias-cert.pub\n"
        "  IdentitiesOnly yes\n"
        "  ConnectTimeout 7\n"
        "Host *.corp !secret.corp\n"
        "  ProxyJump bastion.corp\n"
        "Match originalhost nomatch-*\n"
        "  HostName matched.example\n"
        "Match exec \"true\"\n"
        "  HostName never.example\n"
        "HOST alias\n"
        "  hostname second-value-loses.example\n"
        "  IdentityFile ~/.ssh/id_second\n"
        "Host command\n"
        "  ProxyCommand nc %h %p\n"
        "  ProxyJump ignored-after-command\n"
        "Host pct\n"
        "  HostName %h.example.org\n");
    sftp::SshConfigFiles files;
    files.user = config.path;
    const std::string home = std::getenv("HOME");

    struct Case {
        std::string host;
        std::string connectsTo;
        int port;
        std::string user;
        std::vector<std::string> identities;
        std::string proxy;  // part of the proxy command, or "" for none
    };
    const std::vector<Case> cases = {
        {"alias",
         "real.example",
         2200,
         "alice",
         {home + "/.ssh/id_alias", home + "/keys/alice@real.example", home + "/.ssh/id_second"},
         ""},
        {"ALIAS",
         "real.example",
         2200,
         "alice",
         {home + "/.ssh/id_alias", home + "/keys/alice@real.example", home + "/.ssh/id_second"},
         ""},
        {"unknown", "unknown", 22, "me", {}, ""},
        {"db.corp", "db.corp", 22, "me", {}, "'bastion.corp'"},
        {"secret.corp", "secret.corp", 22, "me", {}, ""},
        {"nomatch-1", "matched.example", 22, "me", {}, ""},
        {"inc", "included.example", 22, "me", {}, ""},
        {"command", "command", 22, "me", {}, "nc %h %p"},
        {"pct", "pct.example.org", 22, "me", {}, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.host);
        auto t = sftp::resolveSshTarget(tc.host, 22, false, "me", false, files);
        EXPECT_EQ(t.host, tc.connectsTo);
        EXPECT_EQ(t.port, tc.port);
        EXPECT_EQ(t.user, tc.user);
        EXPECT_EQ(t.identityFiles, tc.identities);
        if (tc.proxy.empty()) {
            EXPECT_FALSE(t.proxyCommand) << *t.proxyCommand;
        } else {
            ASSERT_TRUE(t.proxyCommand);
            EXPECT_NE(t.proxyCommand->find(tc.proxy), std::string::npos) << *t.proxyCommand;
        }
    }
    auto alias = sftp::resolveSshTarget("alias", 22, false, "me", false, files);
    EXPECT_TRUE(alias.identitiesOnly);
    EXPECT_EQ(alias.connectTimeout, 7);
    EXPECT_EQ(alias.certificateFiles, std::vector<std::string>{home + "/.ssh/alias-cert.pub"});
    // What the URL states wins over the configuration.
    auto stated = sftp::resolveSshTarget("alias", 2222, true, "bob", true, files);
    EXPECT_EQ(stated.host, "real.example");
    EXPECT_EQ(stated.port, 2222);
    EXPECT_EQ(stated.user, "bob");
    EXPECT_EQ(stated.identityFiles[1], home + "/keys/bob@real.example");
    // A jump through several hops goes through all of them, the last as the destination.
    UserConfig hops("Host far\n  ProxyJump a,b@h2,c@h3:2022\n");
    auto far = sftp::resolveSshTarget("far", 22, false, "me", false, files);
    ASSERT_TRUE(far.proxyCommand);
    EXPECT_NE(far.proxyCommand->find("-J 'a,b@h2' -W '[%h]:%p' 'ssh://c@h3:2022'"),
              std::string::npos)
        << *far.proxyCommand;
    fsys::remove(dir + "/included.conf");
}

// An alias of ~/.ssh/config: the URL names only the alias; host name, port, user and an ECDSA
// identity file come from the configuration, while the keychain item stays the alias's.
TEST(ClientConfig, AnAliasWithAnEcdsaIdentityFileConnects) {
    auto& server = sshServer();
    const std::string key = server.makeClientKey("ecdsa");
    UserConfig config(
        "Host myalias\n"
        "  HostName " +
        server.host() +
        "\n"
        "  Port " +
        std::to_string(server.port()) +
        "\n"
        "  User " +
        server.user() +
        "\n"
        "  IdentityFile " +
        key +
        "\n"
        "  IdentitiesOnly yes\n");
    const std::string local = "nobody-here";
    Connection c("myalias", 22, local, false, false);
    EXPECT_EQ(c.account(), sftp::accountKey(local, "myalias", 22));
    SFTPSecret secret;  // no credentials: only the trusted host key
    secret.hostKey = server.hostKeyFingerprint();
    ASSERT_EQ(sftp::Keychain::store(secret, c.account()), keychain::Status::Success);
    auto mark = server.logMark();
    ASSERT_EQ(connectCode(c), err::Code{});
    EXPECT_NO_THROW(c.sftp()->realpath("."));
    c.close();
    auto log = server.logSince(mark);
    EXPECT_NE(log.find("Accepted publickey for " + server.user()), std::string::npos) << log;
    EXPECT_NE(log.find("ECDSA"), std::string::npos) << log;

    // A port in the URL wins over the configuration's: nothing listens there.
    Connection stated("myalias", freeLoopbackPort(), local, false, true);
    ASSERT_EQ(sftp::Keychain::store(secret, stated.account()), keychain::Status::Success);
    EXPECT_EQ(connectCode(stated), err::kEHOSTUNREACH);
    sftp::Keychain::remove(c.account());
    sftp::Keychain::remove(stated.account());
}

// A server that is reached through a jump host (ProxyJump): the hop is OpenSSH's own client with
// the same configuration file, its own known host and key.
TEST(ClientConfig, ProxyJumpReachesTheServerThroughTheJumpHost) {
    auto& target = sshServer();
    SshServer jump;
    const std::string knownHosts = homeSsh() + "/jump_known_hosts";
    writeText(knownHosts, "[" + jump.host() + "]:" + std::to_string(jump.port()) + " " +
                              readText(jump.directory() + "/hostkeys/ssh_host_ed25519_key.pub"));
    UserConfig config(
        "Host jumpbox\n"
        "  HostName " +
        jump.host() +
        "\n"
        "  Port " +
        std::to_string(jump.port()) +
        "\n"
        "  User " +
        jump.user() +
        "\n"
        "  IdentityFile " +
        jump.clientKeyPath() +
        "\n"
        "  IdentitiesOnly yes\n"
        "  BatchMode yes\n"
        "  StrictHostKeyChecking yes\n"
        "  UserKnownHostsFile " +
        knownHosts +
        "\n"
        "Host behind\n"
        "  HostName " +
        target.host() +
        "\n"
        "  Port " +
        std::to_string(target.port()) +
        "\n"
        "  User " +
        target.user() +
        "\n"
        "  ProxyJump jumpbox\n");
    Connection c("behind", 22, target.user(), true, false);
    SFTPSecret secret = trustedKeySecret(target);
    ASSERT_EQ(sftp::Keychain::store(secret, c.account()), keychain::Status::Success);
    auto jumpMark = jump.logMark();
    ASSERT_EQ(connectCode(c), err::Code{});
    EXPECT_NO_THROW(c.sftp()->realpath("."));
    c.close();
    auto log = jump.logSince(jumpMark);
    EXPECT_NE(log.find("Accepted publickey"), std::string::npos) << log;
    EXPECT_NE(log.find("direct-tcpip"), std::string::npos) << log;
    sftp::Keychain::remove(c.account());
}

}  // namespace
}  // namespace veldrin::test
