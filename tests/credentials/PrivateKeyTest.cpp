#include <gtest/gtest.h>

#include <optional>

#include "platform/errors/Errno.h"
#include "sftp-module/session/HostKeyCheck.h"
#include "sftp-module/session/PrivateKeyContainer.h"
#include "tests/credentials/Support.h"

namespace veldrin::sftp {
namespace {

using test::run;

// Keys made by OpenSSH's own ssh-keygen, once for all tests of this file.
class PrivateKeys : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { dir = new test::ScratchDir(); }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // Generates a key file and returns its text.
    static std::string make(const std::string& name, const std::vector<std::string>& options,
                            const std::string& passphrase = "") {
        std::vector<std::string> argv{"ssh-keygen", "-q",       "-f", dir->file(name),
                                      "-N",         passphrase, "-C", "test"};
        argv.insert(argv.end(), options.begin(), options.end());
        auto r = run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return test::readFile(dir->file(name));
    }
    static std::string keygenFingerprint(const std::string& name) {
        auto r = run({"ssh-keygen", "-l", "-E", "sha256", "-f", dir->file(name + ".pub")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        auto start = r.out.find(' ') + 1;
        return r.out.substr(start, r.out.find(' ', start) - start);
    }

    static test::ScratchDir* dir;
};

test::ScratchDir* PrivateKeys::dir = nullptr;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

std::string body(const std::string& pem) {
    std::string text = replaceAll(pem, "\n", "");
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const std::string end = "-----END OPENSSH PRIVATE KEY-----";
    return text.substr(begin.size(), text.size() - begin.size() - end.size());
}

std::string pem(const std::string& container) {
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + encodeBase64(container) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
}

// The same container with its key count set to two and the public key listed twice.
std::string withTwoKeys(const std::string& keyText) {
    std::string c = decodeBase64(body(keyText)).value();
    std::size_t pos = 15;  // magic
    auto len = [&](std::size_t at) {
        return (std::size_t(static_cast<unsigned char>(c[at])) << 24) |
               (std::size_t(static_cast<unsigned char>(c[at + 1])) << 16) |
               (std::size_t(static_cast<unsigned char>(c[at + 2])) << 8) |
               std::size_t(static_cast<unsigned char>(c[at + 3]));
    };
    for (int i = 0; i < 3; ++i) pos += 4 + len(pos);  // cipher, kdf, kdf options
    c[pos + 3] = 2;
    std::size_t keyStart = pos + 4;
    std::string publicKey = c.substr(keyStart, 4 + len(keyStart));
    c.insert(keyStart, publicKey);
    return pem(c);
}

TEST_F(PrivateKeys, ContainerHeader) {
    struct Case {
        std::string name;
        std::string text;
        std::string type, cipher, kdf;
    };
    const std::vector<Case> cases{
        {"ed25519", make("h_ed", {"-t", "ed25519"}), "ssh-ed25519", "none", "none"},
        {"ed25519 encrypted", make("h_ed_enc", {"-t", "ed25519"}, "pw"), "ssh-ed25519",
         "aes256-ctr", "bcrypt"},
        {"rsa aes128-ctr", make("h_rsa", {"-t", "rsa", "-b", "2048", "-Z", "aes128-ctr"}, "pw"),
         "ssh-rsa", "aes128-ctr", "bcrypt"},
        {"ecdsa", make("h_ec", {"-t", "ecdsa"}), "ecdsa-sha2-nistp256", "none", "none"},
    };
    for (const auto& c : cases) {
        auto header = PrivateKeyContainer::parse(c.text);
        EXPECT_EQ(header.keyType, c.type) << c.name;
        EXPECT_EQ(header.cipher, c.cipher) << c.name;
        EXPECT_EQ(header.kdf, c.kdf) << c.name;
        EXPECT_EQ(header.keyCount, 1u) << c.name;
        EXPECT_EQ(header.isEncrypted(), c.cipher != "none") << c.name;
    }
}

TEST_F(PrivateKeys, LoadingAndFailureClassification) {
    const std::string ed = make("ed", {"-t", "ed25519"});
    const std::string edEnc = make("ed_enc", {"-t", "ed25519"}, "geheim ü");
    const std::string rsa = make("rsa", {"-t", "rsa", "-b", "2048"});
    const std::string rsaEnc =
        make("rsa_enc", {"-t", "rsa", "-b", "2048", "-Z", "aes128-ctr"}, "pw");
    const std::string ecdsa = make("ecdsa", {"-t", "ecdsa", "-b", "384"});
    const std::string ecdsa521 = make("ecdsa521", {"-t", "ecdsa", "-b", "521"}, "pw");
    const std::string dsa = make("dsa", {"-t", "dsa"});
    const std::string gcm = make("gcm", {"-t", "ed25519", "-Z", "aes256-gcm@openssh.com"}, "pw");
    const std::string chacha =
        make("chacha", {"-t", "ed25519", "-Z", "chacha20-poly1305@openssh.com"}, "pw");
    const std::string pemRsa = make("pemrsa", {"-t", "rsa", "-b", "2048", "-m", "PEM"});

    // A recognised container whose private part is cut short.
    std::string truncatedContainer = decodeBase64(body(ed)).value();
    truncatedContainer.resize(truncatedContainer.size() - 40);

    using F = KeyFailure;
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> passphrase;
        std::optional<F> failure;  // none: loads
        std::string keyFile;       // for loaded keys: the file whose public key must match
    };
    const std::vector<Case> cases{
        {"ed25519", ed, std::nullopt, std::nullopt, "ed"},
        {"ed25519, passphrase given anyway", ed, "unused", std::nullopt, "ed"},
        {"ed25519 with white space around", "\n  " + ed + "\n\n ", std::nullopt, std::nullopt,
         "ed"},
        {"ed25519 encrypted", edEnc, "geheim ü", std::nullopt, "ed_enc"},
        {"ed25519 encrypted, wrong passphrase", edEnc, "falsch", F::WrongPassphrase, ""},
        {"ed25519 encrypted, no passphrase", edEnc, std::nullopt, F::NeedsPassphrase, ""},
        {"ed25519 encrypted, empty passphrase", edEnc, "", F::NeedsPassphrase, ""},
        {"rsa", rsa, std::nullopt, std::nullopt, "rsa"},
        {"rsa aes128-ctr", rsaEnc, "pw", std::nullopt, "rsa_enc"},
        {"ecdsa nistp384", ecdsa, std::nullopt, std::nullopt, "ecdsa"},
        {"ecdsa nistp521 encrypted", ecdsa521, "pw", std::nullopt, "ecdsa521"},
        {"dsa", dsa, std::nullopt, F::UnsupportedKeyType, ""},
        {"aes256-gcm cipher", gcm, "pw", F::UnsupportedCipher, ""},
        {"chacha20-poly1305 cipher", chacha, "pw", F::UnsupportedCipher, ""},
        {"two keys", withTwoKeys(ed), std::nullopt, F::TooManyKeys, ""},
        {"damaged private part", pem(truncatedContainer), std::nullopt, F::Malformed, ""},
        {"CR LF line ends", replaceAll(ed, "\n", "\r\n"), std::nullopt, F::NotRecognised, ""},
        {"PEM RSA key", pemRsa, std::nullopt, F::NotRecognised, ""},
        {"garbage", "hello world", std::nullopt, F::NotRecognised, ""},
        {"empty", "", std::nullopt, F::NotRecognised, ""},
        {"no end marker", ed.substr(0, ed.size() - 10), std::nullopt, F::NotRecognised, ""},
        {"body not base64",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn!!\n-----END OPENSSH PRIVATE KEY-----",
         std::nullopt, F::NotRecognised, ""},
        {"line of spaces inside body", replaceAll(ed, "KEY-----\n", "KEY-----\n \n"), std::nullopt,
         F::NotRecognised, ""},
        {"not a container", pem("openssh-key-v2 and more"), std::nullopt, F::NotRecognised, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.failure) {
            SSHKey key;
            ASSERT_NO_THROW(key = loadPrivateKey(c.text, c.passphrase));
            ASSERT_TRUE(key);
            EXPECT_TRUE(ssh_key_is_private(key.get()));
            EXPECT_EQ(HostKeyCheck::fingerprint(key.get()), keygenFingerprint(c.keyFile));
            continue;
        }
        try {
            loadPrivateKey(c.text, c.passphrase);
            ADD_FAILURE() << "loaded";
        } catch (const PrivateKeyError& e) {
            EXPECT_EQ(failureName(e.failure()), std::string(failureName(*c.failure))) << e.what();
        }
    }
}

TEST(PrivateKeyFailures, ErrorCodesOfTheConnection) {
    using F = KeyFailure;
    EXPECT_EQ(errorCode(F::NotRecognised), err::kEHOSTUNREACH);
    EXPECT_EQ(errorCode(F::NeedsPassphrase), err::kEHOSTUNREACH);
    for (F f : {F::UnsupportedKeyType, F::UnsupportedCipher, F::TooManyKeys, F::Malformed,
                F::WrongPassphrase}) {
        EXPECT_EQ(errorCode(f), err::kEAUTH) << failureName(f);
    }
    PrivateKeyError e(F::WrongPassphrase, "x");
    EXPECT_EQ(e.code(), err::kEAUTH);
}

TEST(Base64, StrictStandardAlphabet) {
    EXPECT_EQ(decodeBase64("aGVsbG8=").value(), "hello");
    EXPECT_EQ(decodeBase64("aGk=").value(), "hi");
    EXPECT_EQ(decodeBase64("").value(), "");
    for (const char* bad :
         {"aGVsbG8", "aGVs bG8=", "aGVsbG8=\r", "aG=k", "aGk-", "a===", "====", "aGVsbG8=aGk="}) {
        EXPECT_FALSE(decodeBase64(bad)) << bad;
    }
    EXPECT_EQ(encodeBase64("hello"), "aGVsbG8=");
}

}  // namespace
}  // namespace veldrin::sftp
