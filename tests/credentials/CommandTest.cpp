// The veldrin command's login, trust and forget, run as the built program against the test
// keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/keychain/Store.h"
#include "sftp-module/session/ResourceURL.h"
#include "sftp-module/session/SFTPSecret.h"
#include "tests/credentials/Environment.h"
#include "tests/credentials/Support.h"

namespace veldrin::test {
namespace {

using keychain::Status;
using sftp::SFTPSecret;

// The group item() puts into the attributes of an item, so the tests add and look up items under
// the same group in which the program is expected to store them.
const std::string kGroup = "KX4TQ8WN2D.dev.veldrin.shared";
// Both fingerprints are "SHA256:" followed by 43 base64 characters, the unpadded length of a
// 32-byte digest. TrustPinsAGivenFingerprint builds its rejected spellings by breaking exactly
// this shape.
const std::string kOffered = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
const std::string kOther = "SHA256:LCa0a2j/xo/5m0U8HTBBNBNCLXBkg7+g+YpeiGJm564";

// An empty LC_ALL or LC_MESSAGES counts as unset under the POSIX locale rules, so LANG decides the
// language here.
std::vector<std::string> german() {
    return {"LC_ALL=", "LC_MESSAGES=", "LANG=de_DE.UTF-8"};
}
// LC_ALL alone is enough, because it outranks LC_MESSAGES and LANG.
std::vector<std::string> english() {
    return {"LC_ALL=en_US.UTF-8"};
}

// German is the default environment, so a test that passes no third argument must expect German
// text, and one that expects English has to pass english(). `input` is what the program reads on
// standard input; left empty, it stands for a caller who answers nothing.
RunResult veldrin(const std::vector<std::string>& args, const std::string& input = "",
                  const std::vector<std::string>& env = german()) {
    std::vector<std::string> argv{binaryDir() + "/veldrin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input, env);
}

// A failure is one line on standard error and a non-zero exit status.
void expectFailure(const RunResult& r, const std::string& text) {
    // The newline count must be exactly one, so a message that wraps, a second message and a last
    // line without its newline all fail here. `text` may be just a part of the line.
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
}

// The fixture and the started program work on the same keyring: a test seeds an item through
// store_, runs the command as a separate process and reads the item back. What a test leaves in
// the keyring would be seen by later tests, hence the clean-up by account name.
class VeldrinCommand : public ::testing::Test {
  protected:
    void TearDown() override {
        // The result of remove is ignored, since some recorded accounts were never stored or have
        // already been forgotten, and an account that went through item() several times is listed
        // several times.
        for (const auto& a : accounts_) store_.remove({"dev.veldrin.sftp", a, std::nullopt});
    }
    // The item as the module sees it: in the shared group.
    keychain::Attributes item(const std::string& account) {
        // Building the attributes also registers the account for TearDown. An item the program
        // creates is therefore cleaned up only if the test names its account through item() or
        // stored() at some point.
        accounts_.push_back(account);
        return {"dev.veldrin.sftp", account, kGroup};
    }
    // Every status but Success becomes nullopt, so a missing item and a locked keyring look the
    // same here. Tests that must tell them apart check the status of store_.lookup for NotFound
    // instead. Using -> on the result presumes that the item exists.
    std::optional<SFTPSecret> stored(const std::string& account) {
        auto found = store_.lookup(item(account));
        if (found.status != Status::Success) return std::nullopt;
        return SFTPSecret::fromJSON(found.data.str());
    }
    // An empty passphrase makes ssh-keygen write an unencrypted key. Names must differ within a
    // test, because ssh-keygen asks before it overwrites an existing file. The returned path is
    // that of the private key.
    std::string makeKey(const std::string& name, const std::string& type,
                        const std::string& passphrase = "") {
        auto r = run({"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-f", dir_.file(name)});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return dir_.file(name);
    }

    keychain::Store store_;
    ScratchDir dir_;
    std::vector<std::string> accounts_;
};

// Stored as given with --no-check (these servers do not exist); the check against a real
// server is in tests/mount.
TEST_F(VeldrinCommand, LoginWithPasswordStoresItInTheSharedGroup) {
    auto r =
        veldrin({"login", "sftp://alice@files.example:2222/srv", "--password-stdin", "--no-check"},
                "geheim ä\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Zugangsdaten für „alice@files.example:2222“ gespeichert.\n");
    EXPECT_EQ(store_.lookup(item("alice@files.example:2222")).data.str(),
              R"({"password":"geheim ä"})");

    // Defaults: the local login name and port 22; the user is percent-decoded, the host kept.
    const std::string me = sftp::localUserName();
    r = veldrin({"login", "sftp://Files.Example", "--password-stdin", "--no-check"}, "pw\r\n",
                english());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Credentials for \u201c" + me + "@Files.Example:22\u201d stored.\n");
    // Not asked for its key: the server is still untrusted, and that is said.
    EXPECT_NE(r.err.find("Note: the host key of Files.Example:22 is not trusted yet."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(stored(me + "@Files.Example:22")->password, "pw");
    r = veldrin({"login", "sftp://b%40x@h", "--password-stdin", "--no-check"}, "pw");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(stored("b@x@h:22"));
}

TEST_F(VeldrinCommand, LoginWithKeyKeepsTheHostKeyFields) {
    const std::string account = "k@h:22";
    ASSERT_EQ(store_.add(item(account),
                         R"({"password":"old","hostKey":")" + kOther + R"(","offeredHostKey":")" +
                             kOffered + R"("})",
                         "t"),
              Status::Success);
    std::string key = makeKey("ed", "ed25519", "pass phrase");
    auto r = veldrin({"login", "sftp://k@h", "--key", key, "--passphrase-stdin", "--no-check"},
                     "pass phrase\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto secret = stored(account);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->privateKey, readFile(key));
    EXPECT_EQ(secret->passphrase, "pass phrase");
    EXPECT_FALSE(secret->password);
    EXPECT_EQ(secret->hostKey, kOther);
    EXPECT_EQ(secret->offeredHostKey, kOffered);

    // Back to a password: the key fields go, the host-key fields stay.
    r = veldrin({"login", "sftp://k@h", "--password-stdin", "--no-check"}, "new\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    secret = stored(account);
    EXPECT_EQ(secret->password, "new");
    EXPECT_FALSE(secret->privateKey);
    EXPECT_FALSE(secret->passphrase);
    EXPECT_EQ(secret->hostKey, kOther);
}

TEST_F(VeldrinCommand, LoginRefusesKeysTheModuleCannotUse) {
    std::string encrypted = makeKey("enc", "ed25519", "right");
    // This needs an ssh-keygen that can still generate DSA keys; makeKey reports a failure where
    // it cannot.
    std::string dsa = makeKey("dsa", "dsa");
    writeFile(dir_.file("garbage"), "not a key");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string text;
    };
    // The first two cases use the same encrypted key, once with a wrong passphrase and once with
    // none offered, and must be told apart. Empty standard input is an error of its own, so no
    // empty password gets stored. The last case gives no kind of credential at all.
    const std::vector<Case> cases{
        {{"--key", encrypted, "--passphrase-stdin"}, "wrong\n", "die Passphrase ist falsch."},
        {{"--key", encrypted}, "", "er ist verschlüsselt; bitte „--passphrase-stdin“ angeben."},
        {{"--key", dsa}, "", "nur Ed25519-, ECDSA- und RSA-Schlüssel werden unterstützt."},
        {{"--key", dir_.file("garbage")}, "", "kein privater Schlüssel im OpenSSH-Format."},
        {{"--key", dir_.file("missing")}, "", "kann nicht gelesen werden."},
        {{"--password-stdin"}, "", "Keine Eingabe auf der Standardeingabe erhalten."},
        {{}, "", "Bitte „--password-stdin“ oder „--key DATEI“ angeben."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"login", "sftp://r@h"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = veldrin(args, c.input);
        SCOPED_TRACE(c.text);
        expectFailure(r, c.text);
        EXPECT_EQ(r.out, "");
    }
    // All cases use the same address, so this one lookup after the loop shows that none of them
    // stored anything.
    EXPECT_EQ(store_.lookup(item("r@h:22")).status, Status::NotFound);
}

TEST_F(VeldrinCommand, TrustStoresTheOfferedKeyAfterConfirmation) {
    const std::string account = "t@h:22";
    // Nothing offered yet, with or without stored credentials: the key is fetched from the
    // server, which here does not answer (nothing listens on port 1), so nothing is stored.
    expectFailure(veldrin({"trust", "sftp://t@127.0.0.1:1"}, "j\n"),
                  "Der Server 127.0.0.1:1 ist nicht erreichbar");
    // Besides checking that the failed trust created no item, this must hold for the next step,
    // which adds the item itself to repeat the attempt with stored credentials.
    EXPECT_EQ(store_.lookup(item("t@127.0.0.1:1")).status, Status::NotFound);
    ASSERT_EQ(store_.add(item("t@127.0.0.1:1"), R"({"password":"pw"})", "t"), Status::Success);
    expectFailure(veldrin({"trust", "sftp://t@127.0.0.1:1", "--yes"}),
                  "Der Server 127.0.0.1:1 ist nicht erreichbar");
    EXPECT_FALSE(stored("t@127.0.0.1:1")->hostKey);
    ASSERT_EQ(store_.add(item(account), R"({"password":"pw"})", "t"), Status::Success);

    ASSERT_EQ(
        store_.update(item(account), R"({"password":"pw","offeredHostKey":")" + kOffered + R"("})"),
        Status::Success);
    // Declined, or no answer at all: nothing changes.
    for (const std::string answer : {"n\n", "", "nein\n"}) {
        // The empty answer is end of input, which has to count as a refusal just like "n" and
        // "nein".
        auto r = veldrin({"trust", "sftp://t@h"}, answer);
        expectFailure(r, "Abgebrochen; nichts wurde geändert.");
        // The offered key is looked for on standard output, while expectFailure allows just the
        // one line of the refusal on standard error.
        EXPECT_NE(r.out.find(kOffered), std::string::npos);
        EXPECT_FALSE(stored(account)->hostKey);
    }
    auto r = veldrin({"trust", "sftp://t@h"}, "j\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The prompt ends without a newline and the piped "j" is not echoed, so the confirmation
    // follows directly after "[j/N] " on the same line.
    EXPECT_EQ(r.out, "Der Server „t@h:22“ bietet den Schlüssel " + kOffered +
                         " an.\nDiesem Schlüssel vertrauen? [j/N] Dem Schlüssel " + kOffered +
                         " von „t@h:22“ wird jetzt vertraut.\n");
    auto secret = stored(account);
    EXPECT_EQ(secret->hostKey, kOffered);
    // Trusting a key rewrites the item, and the password in it has to survive that.
    EXPECT_EQ(secret->password, "pw");

    // A changed server key: shown next to the trusted one, accepted with --yes.
    ASSERT_EQ(store_.update(item(account), R"({"hostKey":")" + kOffered +
                                               R"(","offeredHostKey":")" + kOther + R"("})"),
              Status::Success);
    // With --yes the command needs no answer, so standard input stays empty. It still has to show
    // both keys: the one trusted so far on standard output, and the warning on standard error
    // although the command succeeds.
    r = veldrin({"trust", "sftp://t@h", "--yes"}, "", english());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Trusted so far: " + kOffered), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("WARNING: the host key of h:22 has CHANGED!\n  trusted: " + kOffered +
                         "\n  offered: " + kOther + "\nThis may be an attack"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(stored(account)->hostKey, kOther);
}

TEST_F(VeldrinCommand, TrustPinsAGivenFingerprint) {
    const std::string account = "p@h:22";
    ASSERT_EQ(store_.add(item(account), R"({"password":"pw"})", "t"), Status::Success);
    // Each spelling breaks one rule: too short, 44 characters because of the padding, the prefix
    // in lower case, and another hash name. substr(7) drops the seven characters of "SHA256:".
    for (const std::string& bad :
         std::vector<std::string>{"SHA256:abc", kOffered + "=", "sha256:" + kOffered.substr(7),
                                  "MD5:" + kOffered.substr(7)}) {
        expectFailure(veldrin({"trust", "sftp://p@h", "--fingerprint", bad}),
                      "ist kein SHA256-Fingerabdruck");
    }
    EXPECT_FALSE(stored(account)->hostKey);
    // The item holds no offered key and standard input is empty, so a fingerprint given on the
    // command line is stored without an offer and without a question.
    auto r = veldrin({"trust", "sftp://p@h", "--fingerprint", kOther});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(stored(account)->hostKey, kOther);
}

TEST_F(VeldrinCommand, ForgetDeletesTheItem) {
    ASSERT_EQ(store_.add(item("f@h:22"), R"({"password":"pw"})", "t"), Status::Success);
    // The path plays no part in the account: the URL with "/some/path" deletes the item "f@h:22".
    auto r = veldrin({"forget", "sftp://f@h:22/some/path"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Zugangsdaten für „f@h:22“ gelöscht.\n");
    EXPECT_EQ(store_.lookup(item("f@h:22")).status, Status::NotFound);
    // Forgetting a second time is a failure, not a silent success. The address now leaves out the
    // port, which defaults to 22 and so names the same account.
    expectFailure(veldrin({"forget", "sftp://f@h"}, "", english()),
                  "No credentials are stored for \u201cf@h:22\u201d.");
}

TEST_F(VeldrinCommand, FailuresAreOneLine) {
    expectFailure(veldrin({"login", "ftp://h", "--password-stdin"}, "pw\n"),
                  "„ftp://h“ ist keine gültige Serveradresse");
    expectFailure(veldrin({"forget", "sftp:///nohost"}), "keine gültige Serveradresse");
    // 99999 lies above 65535, the highest port number, so the address is refused before any
    // credentials are stored.
    expectFailure(veldrin({"login", "sftp://h:99999", "--password-stdin"}, "pw\n"),
                  "keine gültige Serveradresse");
    expectFailure(veldrin({"login", "sftp://h", "--password-stdin", "--key", "k"}), "--key");

    // The item already holds an offered key, so that trust has something to accept and the lock is
    // what stops it.
    ASSERT_EQ(store_.add(item("l@h:22"),
                         R"({"password":"pw","offeredHostKey":")" + kOffered + R"("})", "t"),
              Status::Success);
    secretService().lock();
    // All three commands run while the keyring is locked and their results are judged afterwards.
    // The keyring has to be unlocked again first, because stored() below and the clean-up in
    // TearDown need to reach the items.
    auto login = veldrin({"login", "sftp://l@h", "--password-stdin"}, "pw\n");
    auto trust = veldrin({"trust", "sftp://l@h", "--yes"});
    auto forget = veldrin({"forget", "sftp://l@h"});
    secretService().unlock();
    for (const auto* r : {&login, &trust, &forget}) {
        expectFailure(*r, "Der Schlüsselbund ist gesperrt.");
    }
    // The new login used the same password, so the missing host key on the next line is the
    // stronger sign that nothing was written.
    EXPECT_EQ(stored("l@h:22")->password, "pw");
    EXPECT_FALSE(stored("l@h:22")->hostKey);
}

// Nothing to do, or a subcommand without what it needs: the usage of what was typed, with its
// subcommands, and where more is said; exit status 2.
TEST_F(VeldrinCommand, MissingSubcommandOrArgumentShowsTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // standard error
    };
    const std::vector<Case> cases = {
        {{"trust"},
         "veldrin: url is required\nUsage: veldrin trust [OPTIONS] url\n"
         "See \u201cveldrin trust --help\u201d for more.\n"},
        {{"unmount"},
         "veldrin: volume is required\nUsage: veldrin unmount [OPTIONS] volume\n"
         "See \u201cveldrin unmount --help\u201d for more.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto r = veldrin(c.args, "", english());
        EXPECT_EQ(r.exitCode, 2);
        // The usage text spans several lines, so it is compared whole here instead of going
        // through expectFailure, which accepts a single line.
        EXPECT_EQ(r.err, c.expected);
        EXPECT_EQ(r.out, "");
    }
    auto alone = veldrin({}, "", english());
    EXPECT_EQ(alone.exitCode, 2);
    // rfind with position 0 can match only at the start, so this is a prefix check: nothing may be
    // printed before the usage.
    EXPECT_EQ(alone.err.rfind("Usage: veldrin [OPTIONS] SUBCOMMAND\nSubcommands:\n", 0), 0u)
        << alone.err;
    // The leading newline ties each text to the start of a line, and the trailing one makes sure
    // that the description ends there.
    for (const char* line : {"\n  mount     mount a server as a volume and print the mount point\n",
                             "\n  window    open the Veldrin helper's status window\n",
                             "\nSee \u201cveldrin --help\u201d for more.\n"}) {
        EXPECT_NE(alone.err.find(line), std::string::npos) << line << alone.err;
    }
}

TEST_F(VeldrinCommand, TheCAndPosixLocalesAreEnglish) {
    struct Case {
        std::vector<std::string> env;
        std::string text;
    };
    // These two strings hide the functions english() and german() inside this test; the
    // environments are written out in the cases instead.
    const std::string english = "No credentials are stored for \u201cc@h:22\u201d.";
    const std::string german = "Für „c@h:22“ sind keine Zugangsdaten gespeichert.";
    // The cases follow the order LC_ALL, LC_MESSAGES, LANG, where the first non-empty value wins.
    // For example, LC_ALL=C gives English although LANG is de_DE, and LC_ALL=de_CH gives German
    // although LANG is C. Austrian and Swiss German count as German, and both spellings of the
    // UTF-8 C locale count as English.
    for (const Case& c : {Case{{"LC_ALL=", "LC_MESSAGES=", "LANG=C.UTF-8"}, english},
                          Case{{"LC_ALL=C", "LANG=de_DE.UTF-8"}, english},
                          Case{{"LC_ALL=", "LC_MESSAGES=POSIX", "LANG=de_DE.UTF-8"}, english},
                          Case{{"LC_ALL=", "LC_MESSAGES=", "LANG=C.utf8"}, english},
                          Case{{"LC_ALL=", "LC_MESSAGES=", "LANG=de_AT.UTF-8"}, german},
                          Case{{"LC_ALL=de_CH.UTF-8", "LANG=C.UTF-8"}, german}}) {
        SCOPED_TRACE(c.env.back());
        // No item exists for this account, so forget fails each time with the same message and
        // changes nothing, which makes it a repeatable probe for the language.
        expectFailure(veldrin({"forget", "sftp://c@h"}, "", c.env), c.text);
    }
}

TEST_F(VeldrinCommand, TheScpFormIsReadAsTheUrlItStandsFor) {
    ASSERT_EQ(store_.add(item("s@h:22"), R"({"password":"pw"})", "t"), Status::Success);
    auto r = veldrin({"forget", "s@h:/srv/daten"}, "", english());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The note about the reading goes to standard error even when the command succeeds. The colon
    // disappears and the path keeps its single leading slash.
    EXPECT_EQ(r.err, "veldrin: \u201cs@h:/srv/daten\u201d is read as sftp://s@h/srv/daten.\n");
    EXPECT_EQ(store_.lookup(item("s@h:22")).status, Status::NotFound);
    // Spaces are encoded; an IPv6 address keeps its brackets; no user means the login name.
    r = veldrin({"forget", "[::1]:/a b"}, "", english());
    // Only the note is looked for, because no item was stored for this address and forget has a
    // failure of its own to report.
    EXPECT_NE(r.err.find("is read as sftp://[::1]/a%20b."), std::string::npos) << r.err;
    // A path relative to the home folder has no URL form: the whole path is asked for.
    expectFailure(veldrin({"forget", "s@h:daten"}, "", english()),
                  "a path relative to the home folder cannot be given");
    // A port after the host is no path: the URL with that port is named.
    expectFailure(veldrin({"forget", "me@host:2222:/srv"}, "", english()),
                  "the form user@host:path has no port; with a port, write it as a URL: "
                  "sftp://me@host:2222/srv");
    // Without a scheme and without a colon this is neither a URL nor the scp form, so the message
    // shows the expected shape of an address.
    expectFailure(veldrin({"forget", "h/daten"}, "", english()),
                  "is not a valid server address (sftp://[user@]host[:port][/path])");
}

TEST_F(VeldrinCommand, AnOldPemRsaKeyNamesTheConversion) {
    const std::string key = dir_.file("pem_rsa");
    // "-m PEM" makes ssh-keygen write the older format; without it, current versions write the
    // OpenSSH format, which the login accepts.
    auto made =
        run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", key});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The message contains the path of the key, so the suggested command can be run as it stands.
    expectFailure(veldrin({"login", "sftp://pem@h", "--key", key}, "", english()),
                  "an RSA key in the old PEM format; \u201cssh-keygen -p -f " + key +
                      "\u201d turns it into the OpenSSH format.");
    EXPECT_EQ(store_.lookup(item("pem@h:22")).status, Status::NotFound);
}

TEST_F(VeldrinCommand, AMissingBusOrSecretServiceIsNamed) {
    // No session bus at all.
    expectFailure(
        veldrin({"trust", "sftp://n@h", "--fingerprint", kOther}, "",
                {"LC_ALL=en_US.UTF-8", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"}),
        "No D-Bus session bus can be reached");
    // A session bus without a Secret Service (and without services it could start).
    const std::string config = dir_.file("bus.conf");
    {
        // The inner block closes the stream, and so flushes the file, before dbus-run-session
        // reads it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
               "<auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
    }
    // dbus-run-session starts a bus with this configuration, points the program at it through the
    // environment and ends the bus when the program ends. It passes on the program's exit status,
    // which is what the check below sees.
    auto r = run({"dbus-run-session", "--config-file=" + config, "--", binaryDir() + "/veldrin",
                  "trust", "sftp://n@h", "--fingerprint", kOther},
                 "", english());
    // One line of ours; dbus-daemon itself may add its own on standard error.
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("veldrin: No Secret Service (keyring) runs on the session bus; start one "
                         "with \u201cgnome-keyring-daemon --start --components=secrets\u201d"),
              std::string::npos)
        << r.err;
    // The first and the last occurrence being the same means that the prefix appears just once, so
    // there is a single message of the program even if dbus-daemon adds lines. expectFailure would
    // count those lines too.
    EXPECT_EQ(r.err.find("veldrin:"), r.err.rfind("veldrin:")) << r.err;
    // An absent keyring service must not be mistaken for a keyring without the item.
    EXPECT_EQ(r.err.find("No credentials are stored"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace veldrin::test
