// connect(): trust of the host key, credentials and their failures, decided before or after any
// network traffic, against a real OpenSSH server and a real Secret Service.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/log/Log.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/PosixError.h"
#include "tests/session/Support.h"
#include "tests/sftp/BlockingCalls.h"

namespace veldrin::test {
namespace {

using sftp::Connection;
using sftp::SFTPSecret;

// Waits until the server has logged the end of the connection, so that what it logged about it
// is complete.
void waitForServerToNoteEnd(const SshServer& server, std::size_t mark) {
    // The server is a separate process, so its log can lag behind the client's return. One of the
    // four phrases is enough. "Unable to negotiate" is there for clients turned away during key
    // exchange.
    eventually([&] {
        auto log = server.logSince(mark);
        return log.find("Connection closed") != std::string::npos ||
               log.find("Disconnected from") != std::string::npos ||
               log.find("Connection reset") != std::string::npos ||
               log.find("Unable to negotiate") != std::string::npos;
    });
}

TEST(Connect, FirstContactRefusesTheServerBeforeAuthenticationAndOffersItsKey) {
    auto& server = sshServer();
    SFTPSecret secret = trustedKeySecret(server);
    secret.hostKey.reset();
    secret.password = "kept";
    storeSecret(server, secret);

    Connection c(server.host(), server.port(), server.user());
    log::Capture capture;
    auto mark = server.logMark();
    EXPECT_EQ(connectCode(c), err::kENEEDAUTH);
    EXPECT_EQ(c.sftp(), nullptr);
    waitForServerToNoteEnd(server, mark);

    const std::string fingerprint = server.hostKeyFingerprint("ed25519");
    auto stored = storedSecret(server);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->offeredHostKey, fingerprint);
    EXPECT_EQ(stored->privateKey, secret.privateKey);
    EXPECT_EQ(stored->password, secret.password);
    EXPECT_FALSE(stored->hostKey);

    auto lines = capture.matching("unbekannter Serverschluessel");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "unbekannter Serverschluessel " + fingerprint);
    EXPECT_EQ(lines[0].level, log::Level::Default);
    EXPECT_EQ(lines[0].subsystem, "dev.veldrin.helper.sftp");
    EXPECT_EQ(lines[0].category, "sftp");

    auto log = server.logSince(mark);
    EXPECT_NE(log.find("Connection from"), std::string::npos) << log;
    EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;

    // The main app trusts the offered key: the next connect succeeds and the offer is removed.
    stored->hostKey = stored->offeredHostKey;
    storeSecret(server, *stored);
    capture.clear();
    ASSERT_EQ(connectCode(c), err::Code{});
    ASSERT_NE(c.sftp(), nullptr);
    EXPECT_TRUE(c.sftp()->isActive());
    EXPECT_EQ(c.sftp()->realpath("."), server.root());
    auto after = storedSecret(server);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->offeredHostKey);
    EXPECT_EQ(after->hostKey, fingerprint);
    EXPECT_EQ(after->password, secret.password);

    auto connected = capture.matching("verbunden mit");
    ASSERT_EQ(connected.size(), 1u);
    const std::string prefix = "verbunden mit " + accountOf(server) + " in ";
    EXPECT_EQ(connected[0].message.rfind(prefix, 0), 0u) << connected[0].message;
    EXPECT_EQ(connected[0].message.back(), 's');
    EXPECT_DOUBLE_EQ(std::stod(connected[0].message.substr(prefix.size())) >= 0.0, true);
    EXPECT_EQ(connected[0].level, log::Level::Default);
    c.close();
}

// Trust needs the exact fingerprint string. An added "=", lower case, a leading space or the loss
// of the first seven characters each count as an unknown key and end in kENEEDAUTH.
TEST(Connect, AHostKeyInAnotherSpellingIsNotTrusted) {
    auto& server = sshServer();
    const std::string fp = server.hostKeyFingerprint();
    std::string lower = fp;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& hostKey : {fp + "=", lower, " " + fp, fp.substr(7)}) {
        SCOPED_TRACE(hostKey);
        SFTPSecret secret = trustedKeySecret(server);
        secret.hostKey = hostKey;
        storeSecret(server, secret);
        Connection c(server.host(), server.port(), server.user());
        EXPECT_EQ(connectCode(c), err::kENEEDAUTH);
        auto stored = storedSecret(server);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->offeredHostKey, fp);
        // The value that did not match is kept next to the new offer; connect() does not correct
        // or clear it.
        EXPECT_EQ(stored->hostKey, hostKey);
    }
}

// No item at all is a first contact: the server's key is offered (the item is created to hold
// it) and nothing is sent for a login.
TEST(Connect, NoKeychainItemIsAFirstContact) {
    auto& server = sshServer();
    // Another test may have left an item for this account, so it is removed first.
    forgetSecret(server);
    Connection c(server.host(), server.port(), server.user());
    log::Capture capture;
    auto mark = server.logMark();
    EXPECT_EQ(connectCode(c), err::kENEEDAUTH);
    // This message belongs to a keyring that cannot be read, as the locked keyring test expects
    // it; a first contact must not log it.
    EXPECT_TRUE(capture.matching("kein Eintrag im Schluesselbund fuer").empty());
    auto stored = storedSecret(server);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->offeredHostKey, server.hostKeyFingerprint());
    EXPECT_FALSE(stored->hostKey);
    waitForServerToNoteEnd(server, mark);
    EXPECT_EQ(server.logSince(mark).find("userauth-request"), std::string::npos);
    forgetSecret(server);
}

TEST(Connect, ALockedKeyringFailsLikeAMissingItemAndSaysSo) {
    auto& server = sshServer();
    storeSecret(server, trustedKeySecret(server));
    secretService().lock();
    Connection c(server.host(), server.port(), server.user());
    log::Capture capture;
    auto mark = server.logMark();
    err::Code code = connectCode(c);
    secretService().unlock();
    EXPECT_EQ(code, err::kEAUTH);
    EXPECT_EQ(capture.matching("kein Eintrag im Schluesselbund fuer " + accountOf(server)).size(),
              1u);
    auto locked = capture.matching("gesperrt");
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_EQ(locked[0].level, log::Level::Error);
    EXPECT_EQ(server.logSince(mark).find("Connection from"), std::string::npos);
    // Nothing was written back while locked: the item is as it was.
    auto stored = storedSecret(server);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->offeredHostKey);
}

struct KeyCase {
    const char* name;
    // Builds the secret from the server (keys are made on demand).
    std::function<SFTPSecret(SshServer&)> secret;
    err::Code code;
    bool reachesServer;
    const char* serverLogShows = nullptr;
    const char* serverLogLacks = nullptr;
};

// Puts a CR before each LF, so "a\nb\n" becomes "a\r\nb\r\n". The input must have plain LF ends,
// otherwise the CR would be doubled.
std::string crlf(std::string text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    return out;
}

TEST(Connect, CredentialsTable) {
    auto& server = sshServer();
    auto keySecret = [](SshServer& s, const std::string& path) {
        SFTPSecret secret;
        secret.privateKey = readText(path);
        secret.hostKey = s.hostKeyFingerprint();
        return secret;
    };
    const std::vector<KeyCase> cases = {
        {"ed25519 key",
         [&](SshServer& s) { return keySecret(s, s.clientKeyPath()); },
         {},
         true,
         "Accepted publickey"},
        {"key wins over a password",
         [&](SshServer& s) {
             auto secret = keySecret(s, s.clientKeyPath());
             secret.password = "not-the-password";
             return secret;
         },
         {},
         true,
         "method publickey",
         "method password"},
        {"rsa key",
         [&](SshServer& s) { return keySecret(s, s.makeClientKey("rsa")); },
         {},
         true,
         "Accepted publickey for"},
        {"encrypted key with its passphrase",
         [&](SshServer& s) {
             auto secret = keySecret(s, s.makeClientKey("ed25519", "sesam"));
             secret.passphrase = "sesam";
             return secret;
         },
         {},
         true,
         "Accepted publickey"},
        {"encrypted rsa key with its passphrase",
         [&](SshServer& s) {
             auto secret = keySecret(s, s.makeClientKey("rsa", "sesam"));
             secret.passphrase = "sesam";
             return secret;
         },
         {},
         true,
         "Accepted publickey"},
        {"encrypted key without passphrase",
         [&](SshServer& s) { return keySecret(s, s.makeClientKey("ed25519", "sesam")); },
         err::kEHOSTUNREACH, false},
        {"encrypted key with an empty passphrase",
         [&](SshServer& s) {
             auto secret = keySecret(s, s.makeClientKey("ed25519", "sesam"));
             secret.passphrase = "";
             return secret;
         },
         err::kEHOSTUNREACH, false},
        {"encrypted key with a wrong passphrase",
         [&](SshServer& s) {
             auto secret = keySecret(s, s.makeClientKey("ed25519", "sesam"));
             secret.passphrase = "falsch";
             return secret;
         },
         err::kEAUTH, false},
        {"ecdsa key",
         [&](SshServer& s) { return keySecret(s, s.makeClientKey("ecdsa")); },
         {},
         true,
         "Accepted publickey"},
        {"key with CR LF line ends",
         [&](SshServer& s) {
             auto secret = keySecret(s, s.clientKeyPath());
             secret.privateKey = crlf(*secret.privateKey);
             return secret;
         },
         err::kEHOSTUNREACH, false},
        {"text that is no key",
         [&](SshServer& s) {
             SFTPSecret secret;
             secret.privateKey = "hello";
             secret.hostKey = s.hostKeyFingerprint();
             return secret;
         },
         err::kEHOSTUNREACH, false},
        {"key the server does not know",
         [&](SshServer& s) { return keySecret(s, s.makeClientKey("ed25519", "", false)); },
         err::kEAUTH, true, "userauth-request"},
        {"neither password nor key: empty password",
         [&](SshServer& s) {
             SFTPSecret secret;
             secret.hostKey = s.hostKeyFingerprint();
             return secret;
         },
         err::kEAUTH, true, "userauth-request"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        storeSecret(server, tc.secret(server));
        Connection c(server.host(), server.port(), server.user());
        log::Capture capture;
        auto mark = server.logMark();
        EXPECT_EQ(connectCode(c), tc.code);
        if (!tc.code) {
            ASSERT_NE(c.sftp(), nullptr);
            EXPECT_NO_THROW(c.sftp()->stat("."));
            EXPECT_EQ(capture.matching("verbunden mit").size(), 1u);
        } else {
            EXPECT_EQ(c.sftp(), nullptr);
            auto failed = capture.matching("Verbindung fehlgeschlagen: ");
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].level, log::Level::Error);
        }
        c.close();
        if (tc.reachesServer) waitForServerToNoteEnd(server, mark);
        auto log = server.logSince(mark);
        EXPECT_EQ(log.find("Connection from") != std::string::npos, tc.reachesServer) << log;
        if (tc.serverLogShows) {
            EXPECT_NE(log.find(tc.serverLogShows), std::string::npos) << log;
        }
        if (tc.serverLogLacks) {
            EXPECT_EQ(log.find(tc.serverLogLacks), std::string::npos) << log;
        }
    }
}

TEST(Connect, AnUnreachableServerFailsWithEhostunreach) {
    // Nothing listens on this port.
    {
        Connection c("127.0.0.1", freeLoopbackPort(), sshServer().user());
        // The secret is complete and valid, so the closed port is the only possible cause of the
        // failure.
        sftp::SFTPSecret secret = trustedKeySecret(sshServer());
        // The item goes directly under c.account(), because storeSecret() files it for a running
        // server and this port has none.
        ASSERT_EQ(sftp::Keychain::store(secret, c.account()), keychain::Status::Success);
        log::Capture capture;
        EXPECT_EQ(connectCode(c), err::kEHOSTUNREACH);
        EXPECT_EQ(capture.matching("Verbindung fehlgeschlagen: ").size(), 1u);
    }
}

// The algorithms offered are OpenSSH's client defaults without the weak ones: servers that offer
// only a modern choice are reached, servers that offer only a weak one are refused before any
// authentication.
TEST(Connect, ModernAlgorithmsConnectAndWeakOnesNever) {
    struct Case {
        const char* name;
        std::vector<std::string> hostKeyTypes;
        std::string hostKeyAlgorithms, ciphers, kex, macs;
        bool connects;
        // The server's log names what was agreed.
        const char* agreed = nullptr;
    };
    const std::vector<Case> cases = {
        {"rsa host key only, sha2 signatures", {"rsa"}, "", "", "", "", true, "rsa-sha2-512"},
        {"rsa host key only, rsa-sha2-256 only",
         {"rsa"},
         "rsa-sha2-256",
         "",
         "",
         "",
         true,
         "rsa-sha2-256"},
        {"ecdsa host key only", {"ecdsa"}, "", "", "", "", true, "ecdsa-sha2-nistp256"},
        {"chacha20-poly1305 only",
         {"ed25519"},
         "",
         "chacha20-poly1305@openssh.com",
         "",
         "",
         true,
         "chacha20-poly1305@openssh.com"},
        {"aes-ctr with an etm mac",
         {"ed25519"},
         "",
         "aes256-ctr",
         "",
         "hmac-sha2-512-etm@openssh.com",
         true,
         "hmac-sha2-512-etm@openssh.com"},
        {"group-exchange sha256 only",
         {"ed25519"},
         "",
         "",
         "diffie-hellman-group-exchange-sha256",
         "",
         true,
         "diffie-hellman-group-exchange-sha256"},
        {"group16 sha512 only",
         {"ed25519"},
         "",
         "",
         "diffie-hellman-group16-sha512",
         "",
         true,
         "diffie-hellman-group16-sha512"},
        {"ssh-rsa (sha1) host keys only", {"rsa"}, "ssh-rsa", "", "", "", false},
        {"cbc ciphers only", {"ed25519"}, "", "aes128-cbc,aes256-cbc", "", "", false},
        {"hmac-sha1 with aes-ctr only",
         {"ed25519"},
         "",
         "aes128-ctr",
         "",
         "hmac-sha1,hmac-sha1-etm@openssh.com",
         false},
        {"sha1 key exchanges only",
         {"ed25519"},
         "",
         "",
         "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1",
         "",
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SshServer::Options o;
        o.hostKeyTypes = tc.hostKeyTypes;
        o.hostKeyAlgorithms = tc.hostKeyAlgorithms;
        o.ciphers = tc.ciphers;
        o.kexAlgorithms = tc.kex;
        o.macs = tc.macs;
        SshServer server(o);
        SFTPSecret secret;
        secret.privateKey = readText(server.clientKeyPath());
        secret.hostKey = server.hostKeyFingerprint(tc.hostKeyTypes.front());
        storeSecret(server, secret);
        Connection c(server.host(), server.port(), server.user());
        auto mark = server.logMark();
        EXPECT_EQ(connectCode(c), tc.connects ? err::Code{} : err::kEHOSTUNREACH);
        if (tc.connects && c.sftp()) {
            EXPECT_NO_THROW(c.sftp()->realpath("."));
        }
        c.close();
        waitForServerToNoteEnd(server, mark);
        auto log = server.logSince(mark);
        if (tc.agreed) {
            EXPECT_NE(log.find(tc.agreed), std::string::npos) << log;
        } else {
            auto stored = storedSecret(server);
            ASSERT_TRUE(stored);
            EXPECT_FALSE(stored->offeredHostKey);
            EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
        }
        forgetSecret(server);
    }
}

// The SFTP subsystem must answer the INIT within 15 seconds; a subsystem that ends or stays
// silent is a connection failure.
TEST(Connect, AnSftpChannelThatEndsOrStaysSilentFailsWithEhostunreach) {
    struct Case {
        const char* command;
        // Bounds in seconds around the 15 second limit. A subsystem that exits must be noticed
        // within 5, well before the limit; a silent one must fail between 14 and 25, long before
        // its 60 second sleep would end by itself.
        double atLeast;
        double atMost;
    };
    for (const Case& tc : {Case{"/bin/false", 0, 5}, Case{"/bin/sleep 60", 14, 25}}) {
        SCOPED_TRACE(tc.command);
        SshServer::Options options;
        options.sftpCommand = tc.command;
        SshServer server(options);
        storeSecret(server, trustedKeySecret(server));
        Connection c(server.host(), server.port(), server.user());
        log::Capture capture;
        // The steady clock is used because a change of the system time must not distort the
        // measured duration.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(connectCode(c), err::kEHOSTUNREACH);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(seconds, tc.atLeast);
        EXPECT_LE(seconds, tc.atMost);
        EXPECT_EQ(c.sftp(), nullptr);
        EXPECT_EQ(capture.matching("Verbindung fehlgeschlagen: ").size(), 1u);
        // The login itself worked, so the failure lies in the SFTP channel. The whole log can be
        // searched because the server exists for this row only.
        EXPECT_NE(server.logText().find("Accepted publickey"), std::string::npos);
        forgetSecret(server);
    }
}

// RSA keys sign with rsa-sha2-512/256, never with SHA-1 "ssh-rsa", which current OpenSSH
// servers refuse.
TEST(Connect, RsaKeysSignWithSha2) {
    struct Case {
        const char* accepted;
        err::Code code;
    };
    for (const Case& tc : {Case{"rsa-sha2-512,rsa-sha2-256", {}}, Case{"ssh-rsa", err::kEAUTH}}) {
        SCOPED_TRACE(tc.accepted);
        SshServer::Options options;
        options.extraConfig = {std::string("PubkeyAcceptedAlgorithms ") + tc.accepted};
        SshServer server(options);
        SFTPSecret secret;
        secret.privateKey = readText(server.makeClientKey("rsa"));
        secret.hostKey = server.hostKeyFingerprint();
        storeSecret(server, secret);
        Connection c(server.host(), server.port(), server.user());
        EXPECT_EQ(connectCode(c), tc.code);
        if (!tc.code && c.sftp()) {
            EXPECT_NO_THROW(c.sftp()->realpath("."));
        }
        c.close();
        forgetSecret(server);
    }
}

TEST(Connect, ConnectOnAConnectedConnectionReplacesTheSessionAndForgetsOpenFiles) {
    auto& server = sshServer();
    storeSecret(server, trustedKeySecret(server));
    server.writeFile("replace.txt", "abc");
    Connection c(server.host(), server.port(), server.user());
    ASSERT_EQ(connectCode(c), err::Code{});
    auto first = c.sftp();
    auto file = c.handle("replace.txt", false);
    EXPECT_EQ(c.handleCount(), 1u);
    ASSERT_EQ(connectCode(c), err::Code{});
    EXPECT_NE(c.sftp(), first);
    EXPECT_FALSE(first->isActive());
    EXPECT_EQ(c.handleCount(), 0u);
    auto again = c.handle("replace.txt", false);
    EXPECT_NE(again.file, file.file);
    auto bytes = sftp::test::readPiece(*again.client, *again.file, 0, 10);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
    c.close();
    c.close();  // a second close does nothing
    EXPECT_EQ(c.sftp(), nullptr);
}

}  // namespace
}  // namespace veldrin::test
