// veldrin-sftp as a user runs it: mounting in the background or the foreground, what a failed
// activation prints and returns, mount options, the mount table, and unmounting.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/keychain/Store.h"
#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

using namespace std::chrono_literals;

// Exactly one line for the user, from the module, and nothing else: the log lines of a mount in
// the background go to the journal or the log file, never to the terminal.
void expectOneMessageLine(const std::string& err) {
    // Newline characters are counted, so empty output or a message without its final newline gives
    // 0 and fails. A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // With start position 0, rfind can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(err.rfind("veldrin-sftp: ", 0), 0u) << err;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class MountCommand : public ::testing::Test {
  protected:
    World& world = World::get();
};

TEST_F(MountCommand, FirstContactNamesTheOfferedHostKeyAndTheTrustCommand) {
    const RunResult& first = world.firstContact();
    EXPECT_EQ(first.exitCode, 81) << first.err;
    expectOneMessageLine(first.err);
    EXPECT_TRUE(contains(first.err, "veldrin trust " + world.url())) << first.err;
    // Which key type the server offers is left open: one matching fingerprint out of the three is
    // enough.
    bool namesAKeyOfTheServer = false;
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
        namesAKeyOfTheServer |= contains(first.err, world.server().hostKeyFingerprint(type));
    }
    EXPECT_TRUE(namesAKeyOfTheServer) << first.err;
}

// Every activation failure: one line on standard error, the error's code as exit status, nothing
// mounted and no module process left behind.
TEST_F(MountCommand, ActivationFailuresExitWithTheirCodeAndOneLine) {
    auto& server = world.server();
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string name;
        std::function<std::string()> prepare;  // returns the URL to mount
        int exitCode;
        std::string hint;  // a text the line must contain
    };
    std::vector<Case> cases{
        {"no credentials stored",
         [&] { return "sftp://nobody-stored@127.0.0.1:" + port + server.root(); }, 80,
         "veldrin login"},
        {"key refused by the server",
         [&] {
             // Same server under another name, so another account; its key is not authorized.
             std::string url = "sftp://" + server.user() + "@localhost:" + port + server.root();
             std::string key = server.makeClientKey("ed25519", "", false);
             RunResult login = run({commandBinary(), "login", url, "--key", key, "--no-check"});
             EXPECT_EQ(login.exitCode, 0) << login.err;
             TempDir point;
             RunResult first = run({moduleBinary(), url, point.path()}, "", englishEnvironment());
             EXPECT_EQ(first.exitCode, 81) << first.err;
             RunResult trust = run({commandBinary(), "trust", url, "--yes"});
             EXPECT_EQ(trust.exitCode, 0) << trust.err;
             return url;
         },
         80, "veldrin login"},
        {"closed port",
         [&] {
             std::string url = "sftp://" + server.user() +
                               "@127.0.0.1:" + std::to_string(freeLoopbackPort()) + server.root();
             RunResult login = run(
                 {commandBinary(), "login", url, "--key", server.clientKeyPath(), "--no-check"});
             EXPECT_EQ(login.exitCode, 0) << login.err;
             return url;
         },
         65, "cannot be reached"},
        {"missing root path", [&] { return world.url("no/such/folder"); }, 2, "/no/such/folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = c.prepare();
        TempDir point;
        RunResult r = run({moduleBinary(), url, point.path()}, "", englishEnvironment());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        expectOneMessageLine(r.err);
        EXPECT_TRUE(contains(r.err, c.hint)) << r.err;
        EXPECT_FALSE(mountEntry(point.path()));
        EXPECT_TRUE(eventually([&] { return modulePids(point.path()).empty(); }, 10s));
    }
}

// `veldrin login` logs in once with the credentials before it stores them: what the server
// refuses, a server that is not there and a key nobody trusts store no credentials and exit
// with their code; a key ~/.ssh/known_hosts holds counts as verified without a question.
TEST_F(MountCommand, LoginChecksTheCredentialsBeforeStoringThem) {
    auto& server = world.server();
    const std::string port = std::to_string(server.port());
    // Another account of the server than the world's (localhost, not 127.0.0.1): nothing of
    // it is trusted yet.
    const std::string url = "sftp://" + server.user() + "@localhost:" + port + server.root();
    const std::string account = server.user() + "@localhost:" + port;
    keychain::Store store;
    auto item = [&](const std::string& name) {
        return keychain::Attributes{"dev.veldrin.sftp", name, std::nullopt};
    };
    auto storedText = [&] {
        auto found = store.lookup(item(account));
        return found.status == keychain::Status::Success ? found.data.str() : std::string();
    };
    TempDir home("veldrin-home");
    auto scan = run({"ssh-keyscan", "-t", "ed25519", "-p", port, "127.0.0.1"});
    ASSERT_EQ(scan.exitCode, 0) << scan.err;
    const std::string line = scan.out.substr(scan.out.find(' ') + 1);  // "ssh-ed25519 AAAA..."
    const std::string stranger = server.makeClientKey("ed25519", "", false);
    const std::string down = "sftp://" + server.user() +
                             "@127.0.0.1:" + std::to_string(freeLoopbackPort()) + server.root();

    struct Case {
        std::string name;
        std::vector<std::string> args;  // after "login"
        std::string input;
        bool knownHosts;  // ~/.ssh/known_hosts holds the server's key for localhost
        int exitCode;
        std::string says;           // in the output
        std::string storedPart;     // in the stored item; empty: no item
        std::string notStoredPart;  // never in the stored item
    };
    std::vector<Case> cases{
        {"the right key",
         {url, "--key", server.clientKeyPath(), "--yes"},
         "",
         false,
         0,
         "checked and stored",
         "privateKey",
         ""},
        {"a key the server refuses",
         {url, "--key", stranger, "--yes"},
         "",
         false,
         80,
         "the server refused the key; nothing was stored",
         "",
         ""},
        {"a server that is down",
         {down, "--key", server.clientKeyPath(), "--yes"},
         "",
         false,
         65,
         "cannot be reached",
         "",
         ""},
        {"an unknown host name",
         {"sftp://" + server.user() + "@no-such-host.invalid", "--key", server.clientKeyPath(),
          "--yes"},
         "",
         false,
         65,
         "cannot be reached",
         "",
         ""},
        {"an untrusted key without a terminal",
         {url, "--key", server.clientKeyPath()},
         "",
         false,
         81,
         // The offered key, to check before trusting it.
         "The host key " + server.hostKeyFingerprint() + " of localhost:" + port +
             " is not trusted, so the credentials were neither checked nor stored",
         "offeredHostKey",
         "privateKey"},
        {"the key from known_hosts",
         {url, "--key", server.clientKeyPath()},
         "",
         true,
         0,
         "~/.ssh/known_hosts",
         "privateKey",
         ""},
    };
    if (server.passwordLogins()) {
        cases.push_back({"the right password",
                         {url, "--password-stdin", "--yes"},
                         server.password() + "\n",
                         false,
                         0,
                         "checked and stored",
                         "password",
                         ""});
        cases.push_back({"a wrong password",
                         {url, "--password-stdin", "--yes"},
                         "wrong\n",
                         false,
                         80,
                         "the server refused the password; nothing was stored",
                         "",
                         ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.remove(item(account));
        store.remove(item("host-key localhost:" + port));
        std::filesystem::remove_all(home / ".ssh");
        if (c.knownHosts) {
            std::filesystem::create_directories(home / ".ssh");
            std::ofstream(home / ".ssh/known_hosts") << "[localhost]:" << port << " " << line;
        }
        std::vector<std::string> argv{commandBinary(), "login"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto env = englishEnvironment();
        env.push_back("HOME=" + home.path());
        RunResult r = run(argv, c.input, env, 60s);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, c.says)) << r.out << r.err;
        const std::string stored = storedText();
        if (c.storedPart.empty()) {
            EXPECT_EQ(stored, "");
        } else {
            EXPECT_TRUE(contains(stored, c.storedPart)) << stored;
        }
        if (!c.notStoredPart.empty()) {
            EXPECT_FALSE(contains(stored, c.notStoredPart)) << stored;
        }
        if (!server.password().empty()) {
            EXPECT_FALSE(contains(r.out + r.err, server.password()));
        }
    }
    store.remove(item(account));
    store.remove(item("host-key localhost:" + port));

    // A key that is the first step of a chain (a password follows at every login): stored, with
    // a note that the mount asks for the rest.
    if (!server.passwordLogins()) return;
    SshServer::Options options;
    options.extraConfig = {"AuthenticationMethods publickey,password"};
    SshServer chained(options);
    const std::string chainedUrl = "sftp://" + chained.user() +
                                   "@127.0.0.1:" + std::to_string(chained.port()) + chained.root();
    const std::string chainedAccount =
        chained.user() + "@127.0.0.1:" + std::to_string(chained.port());
    RunResult r =
        run({commandBinary(), "login", chainedUrl, "--key", chained.clientKeyPath(), "--yes"}, "",
            englishEnvironment(), 60s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "the server also wants at each login: password")) << r.err;
    auto found = store.lookup(item(chainedAccount));
    EXPECT_EQ(found.status, keychain::Status::Success);
    EXPECT_TRUE(contains(found.data.str(), "privateKey"));
    store.remove(item(chainedAccount));
    store.remove(item("host-key 127.0.0.1:" + std::to_string(chained.port())));
}

TEST_F(MountCommand, ReturnsOnceMountedAndShowsTheURLInTheMountTable) {
    world.server().writeFile("hello.txt", "hello\n");
    TempDir point;
    RunResult r = run({moduleBinary(), world.url(), point.path()}, "", englishEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // No polling: the command returns only once the kernel has the mount.
    auto entry = mountEntry(point.path());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.veldrinsftp");
    EXPECT_EQ(entry->source, world.url());
    auto pids = modulePids(point.path());
    // Must stop the test on failure, since front() below needs an element.
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(readWhole(point / "hello.txt"), "hello\n");

    // Marked before unmounting, so that a session closed earlier in the log cannot satisfy the
    // search at the end.
    auto mark = world.server().logMark();
    RunResult unmount = run({"fusermount3", "-u", point.path()});
    EXPECT_EQ(unmount.exitCode, 0) << unmount.err;
    EXPECT_FALSE(mountEntry(point.path()));
    EXPECT_TRUE(waitForExit(pids.front(), 30s)) << "the module did not end after fusermount3 -u";
    // Deactivated: the module closed its SFTP session on the server.
    EXPECT_TRUE(eventually([&] {
        return world.server().logSince(mark).find("session closed for local user") !=
               std::string::npos;
    }));
}

// The unmount comes from outside the Mount object, so mounted() has to notice a change that the
// object did not make.
TEST_F(MountCommand, UmountEndsTheModule) {
    Mount m(world.url());
    ASSERT_GT(m.pid(), 0);
    RunResult r = run({"umount", m.point()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(m.mounted());
    EXPECT_TRUE(waitForExit(m.pid(), 30s)) << "the module did not end after umount";
}

TEST_F(MountCommand, ForegroundStaysUntilUnmounted) {
    world.server().writeFile("fg.txt", "foreground");
    TempDir point;
    Background module({moduleBinary(), "-f", world.url(), point.path()}, englishEnvironment());
    // In the foreground the command does not return after mounting, so the mount table has to be
    // polled.
    ASSERT_TRUE(eventually([&] { return mountEntry(point.path()).has_value(); }, 60s))
        << module.output();
    EXPECT_TRUE(module.running());
    EXPECT_EQ(readWhole(point / "fg.txt"), "foreground");
    // Checked again after the read: serving a request must not end the process either.
    EXPECT_TRUE(module.running());

    RunResult r = run({"fusermount3", "-u", point.path()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto code = module.wait(30s);
    // An empty result means the wait ran out; the exit code may be read only past this check.
    ASSERT_TRUE(code) << "the foreground module did not end after unmounting";
    EXPECT_EQ(*code, 0) << module.output();
}

TEST_F(MountCommand, ReadOnlyOptionMakesChangesFailWithEROFS) {
    world.server().writeFile("ro.txt", "unchanged");
    Mount m(world.url(), {"ro"});
    auto entry = mountEntry(m.point());
    ASSERT_TRUE(entry);
    // Accepts "ro" alone or as the first of several options: "ro,nosuid" passes, while "rw,nosuid"
    // or a longer word starting with "ro" does not.
    EXPECT_TRUE(entry->options == "ro" || entry->options.rfind("ro,", 0) == 0) << entry->options;

    EXPECT_EQ(readWhole(m / "ro.txt"), "unchanged");
    struct Change {
        const char* name;
        std::function<int()> call;
    };
    // The lambdas only describe the calls; each runs in the loop, right after errno is cleared.
    std::vector<Change> changes{
        {"open for writing", [&] { return ::open((m / "ro.txt").c_str(), O_WRONLY); }},
        {"create", [&] { return ::open((m / "new.txt").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"mkdir", [&] { return ::mkdir((m / "newdir").c_str(), 0755); }},
        {"unlink", [&] { return ::unlink((m / "ro.txt").c_str()); }},
        {"rename", [&] { return ::rename((m / "ro.txt").c_str(), (m / "x.txt").c_str()); }},
        {"truncate", [&] { return ::truncate((m / "ro.txt").c_str(), 0); }},
        {"chmod", [&] { return ::chmod((m / "ro.txt").c_str(), 0600); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // A call that succeeds need not touch errno, so without the reset EROFS from the previous
        // change could still be there.
        errno = 0;
        int rc = c.call();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EROFS);
        // Calls such as mkdir return 0 on success, which is no descriptor of theirs; closing it
        // would close standard input.
        if (rc > 2) ::close(rc);  // a descriptor that should not exist
    }
    // Read on the server and not through the mount, so that cached content cannot hide a change
    // that got through.
    EXPECT_EQ(world.server().readFile("ro.txt"), "unchanged");
    struct stat st {};
    EXPECT_NE(::stat(world.serverPath("new.txt").c_str(), &st), 0);
}

}  // namespace
}  // namespace veldrin::test::mount
