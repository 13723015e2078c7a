// Trust from OpenSSH's known_hosts and from the server's other accounts: how lines are matched
// (a table against small files), and the first contact with a real server whose key the user's
// known_hosts holds, the same or another one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/log/Log.h"
#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/session/HostTrust.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/KnownHosts.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/session/PrivateKeyContainer.h"
#include "tests/session/Support.h"

namespace veldrin::test {
namespace {

using sftp::Connection;
using sftp::KnownHostsVerdict;
using sftp::SFTPSecret;
namespace fsys = std::filesystem;

// "type base64" of a public-key file.
std::string keyPart(const std::string& pubFile) {
    // Cuts after the second field: in "ssh-ed25519 AAAA me@host" the first space is at 11 and the
    // next at 16, so the first 16 characters stay. The newline ends the search in a file without a
    // comment field; with neither, npos keeps the whole text.
    std::string text = readText(pubFile);
    auto first = text.find(' ');
    auto second = text.find_first_of(" \n", first + 1);
    return text.substr(0, second);
}

// Expects the form keyPart returns: everything after the first space goes to the decoder, so a
// comment field would go along with it.
std::string blobOf(const std::string& keyLine) {
    return sftp::decodeBase64(keyLine.substr(keyLine.find(' ') + 1)).value();
}

std::string hostKeyPub(const SshServer& s, const std::string& type) {
    return s.directory() + "/hostkeys/ssh_host_" + type + "_key.pub";
}

// Every case looks up the same ed25519 key of the server and varies only the file, the host and
// the port. Match means a line holds this key for the host, Changed that the host's lines speak
// against it, Unknown that no line decides.
TEST(KnownHosts, LinesMatchAsOpenSshMatchesThem) {
    auto& server = sshServer();
    const std::string ed = keyPart(hostKeyPub(server, "ed25519"));
    const std::string ec = keyPart(hostKeyPub(server, "ecdsa"));
    // The process id keeps test processes that run at the same time out of each other's files.
    const fsys::path dir =
        fsys::temp_directory_path() / ("veldrin-kh-" + std::to_string(::getpid()));
    fsys::create_directories(dir);
    // The empty passphrase keeps ssh-keygen from asking for one. It writes "other" and
    // "other.pub"; only the public half is used, as a valid key of the same type that isn't the
    // server's.
    ASSERT_EQ(
        runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "other").string()})
            .status,
        0);
    const std::string other = keyPart((dir / "other.pub").string());
    const std::string hashedFile = (dir / "hashed").string();
    writeText(hashedFile, "[files.example]:2222 " + ed + "\n");
    // Rewrites the file in place with hashed host names, so the name can no longer be read from
    // the line and the lookup has to hash its own "[files.example]:2222" to compare.
    ASSERT_EQ(runCommand({"ssh-keygen", "-H", "-f", hashedFile}).status, 0);
    // Makes sure the line really is hashed; otherwise the hashed cases would pass as plain ones.
    ASSERT_EQ(readText(hashedFile).rfind("|1|", 0), 0u);

    struct Case {
        const char* name;
        std::string lines;
        std::string host;
        int port;
        KnownHostsVerdict verdict;
    };
    // Three rules show in pairs of cases. A key of another type says nothing about this one
    // (Unknown), while another key of the same type is Changed. One matching line is enough, even
    // after a line with a different key. A revoked line outweighs a matching one, so the same key
    // listed both ways is Changed.
    const std::vector<Case> cases = {
        {"plain name", "files.example " + ed + "\n", "files.example", 22, KnownHostsVerdict::Match},
        {"one of several names", "a,files.example,b " + ed + "\n", "files.example", 22,
         KnownHostsVerdict::Match},
        {"port form", "[files.example]:2222 " + ed + "\n", "files.example", 2222,
         KnownHostsVerdict::Match},
        {"port form is not port 22", "[files.example]:2222 " + ed + "\n", "files.example", 22,
         KnownHostsVerdict::Unknown},
        {"plain name is port 22 only", "files.example " + ed + "\n", "files.example", 2222,
         KnownHostsVerdict::Unknown},
        {"hashed", readText(hashedFile), "files.example", 2222, KnownHostsVerdict::Match},
        {"hashed, other host", readText(hashedFile), "other.example", 2222,
         KnownHostsVerdict::Unknown},
        {"wildcard", "*.example " + ed + "\n", "files.example", 22, KnownHostsVerdict::Match},
        {"brackets are no character class", "[fx]iles.example " + ed + "\n", "files.example", 22,
         KnownHostsVerdict::Unknown},
        {"negated", "*.example,!files.example " + ed + "\n", "files.example", 22,
         KnownHostsVerdict::Unknown},
        {"other type only", "files.example " + ec + "\n", "files.example", 22,
         KnownHostsVerdict::Unknown},
        {"same type, other key", "files.example " + other + "\n", "files.example", 22,
         KnownHostsVerdict::Changed},
        {"the key among changed ones", "files.example " + other + "\nfiles.example " + ed + "\n",
         "files.example", 22, KnownHostsVerdict::Match},
        {"revoked", "@revoked * " + ed + "\nfiles.example " + ed + "\n", "files.example", 22,
         KnownHostsVerdict::Changed},
        {"comments and a CA line", "# x\n@cert-authority * " + other + "\n", "files.example", 22,
         KnownHostsVerdict::Unknown},
    };
    const std::string file = (dir / "known_hosts").string();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Replaces the whole file, so no line of the previous case remains.
        writeText(file, tc.lines);
        auto answer = sftp::lookupKnownHosts(tc.host, tc.port, "ssh-ed25519", blobOf(ed), {file});
        EXPECT_EQ(answer.verdict, tc.verdict);
    }
    fsys::remove_all(dir);
}

// First contact with a server the user has reached with ssh before: its known_hosts entry is
// the user's verification. The same key is trusted, stored and logged; another key is the
// changed-key warning and no trust.
TEST(KnownHosts, FirstContactTakesTheKnownKeyAndWarnsOfAnotherOne) {
    auto& server = sshServer();
    const fsys::path ssh = fsys::path(std::getenv("HOME")) / ".ssh";
    fsys::create_directories(ssh);
    const std::string knownHosts = (ssh / "known_hosts").string();
    const std::string name = "[" + server.host() + "]:" + std::to_string(server.port());
    const fsys::path dir =
        fsys::temp_directory_path() / ("veldrin-kh2-" + std::to_string(::getpid()));
    fsys::create_directories(dir);
    ASSERT_EQ(
        runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "other").string()})
            .status,
        0);
    struct Case {
        const char* name;
        std::string key;  // in the known_hosts line
        err::Code code;
    };
    const std::vector<Case> cases = {
        {"the server's key, hashed", keyPart(hostKeyPub(server, "ed25519")), {}},
        {"another key", keyPart((dir / "other.pub").string()), err::kENEEDAUTH},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        writeText(knownHosts, name + " " + tc.key + "\n");
        ASSERT_EQ(runCommand({"ssh-keygen", "-H", "-f", knownHosts}).status, 0);
        forgetSecret(server);
        sftp::Keychain::remove(sftp::serverTrustAccount(server.host(), server.port()));
        SFTPSecret secret;
        secret.privateKey = readText(server.clientKeyPath());  // no hostKey
        storeSecret(server, secret);
        Connection c(server.host(), server.port(), server.user());
        log::Capture capture;
        EXPECT_EQ(connectCode(c), tc.code);
        c.close();
        auto stored = storedSecret(server);
        ASSERT_TRUE(stored);
        if (!tc.code) {
            EXPECT_EQ(stored->hostKey, server.hostKeyFingerprint());
            EXPECT_EQ(capture.matching("aus known_hosts").size(), 1u);
        } else {
            EXPECT_FALSE(stored->hostKey);
            EXPECT_EQ(stored->offeredHostKey, server.hostKeyFingerprint());
            auto warned = capture.matching("GEAENDERT");
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].level, log::Level::Error);
        }
    }
    fsys::remove(knownHosts);
    fsys::remove(knownHosts + ".old");
    fsys::remove_all(dir);
    forgetSecret(server);
}

// A key trusted for one account of a server counts for its other accounts: a second login is
// not told the server is unknown, and after a key change trusting it once is enough.
TEST(KnownHosts, AKeyTrustedForOneAccountCountsForTheServersOthers) {
    auto& server = sshServer();
    sftp::Keychain::remove(sftp::serverTrustAccount(server.host(), server.port()));
    const std::string otherUser = "second-login";
    const std::string otherAccount = sftp::accountKey(otherUser, server.host(), server.port());
    SFTPSecret stale;  // this account trusted an old key of the server
    stale.hostKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    ASSERT_EQ(sftp::Keychain::store(stale, otherAccount), keychain::Status::Success);
    {
        Connection before(server.host(), server.port(), otherUser);
        EXPECT_EQ(connectCode(before), err::kENEEDAUTH);
    }
    storeSecret(server, trustedKeySecret(server));
    Connection first(server.host(), server.port(), server.user());
    ASSERT_EQ(connectCode(first), err::Code{});
    first.close();
    // The second account gets past the host key (its login then fails: no such user).
    Connection second(server.host(), server.port(), otherUser);
    EXPECT_EQ(connectCode(second), err::kEAUTH);
    auto updated = sftp::Keychain::read(otherAccount);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->hostKey, server.hostKeyFingerprint());
    sftp::Keychain::remove(otherAccount);
    forgetSecret(server);
}

}  // namespace
}  // namespace veldrin::test
