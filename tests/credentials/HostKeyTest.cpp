#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "sftp-module/session/HostKeyCheck.h"
#include "sftp-module/session/PrivateKeyContainer.h"
#include "tests/credentials/Support.h"

namespace veldrin::sftp {
namespace {

using test::run;

struct PublicKey {
    SSHKey key;
    std::string keygenFingerprint;  // what `ssh-keygen -lf` shows
    std::string line;               // the .pub file
};

PublicKey makeKey(const test::ScratchDir& dir, const std::string& type) {
    std::string file = dir.file(type);
    auto made = run({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", file});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    auto listed = run({"ssh-keygen", "-lf", file + ".pub"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    auto start = listed.out.find(' ') + 1;
    PublicKey k;
    k.keygenFingerprint = listed.out.substr(start, listed.out.find(' ', start) - start);
    k.line = test::readFile(file + ".pub");
    ssh_key raw = nullptr;
    EXPECT_EQ(ssh_pki_import_pubkey_file((file + ".pub").c_str(), &raw), SSH_OK);
    k.key.reset(raw);
    return k;
}

std::string libsshFingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    EXPECT_EQ(ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length), 0);
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    std::string result = text;
    ssh_string_free_char(text);
    ssh_clean_pubkey_hash(&hash);
    return result;
}

TEST(HostKeyFingerprint, EqualsWhatOpenSSHShows) {
    test::ScratchDir dir;
    for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
        SCOPED_TRACE(type);
        PublicKey k = makeKey(dir, type);
        ASSERT_TRUE(k.key);
        std::string fp = HostKeyCheck::fingerprint(k.key.get());
        EXPECT_EQ(fp, k.keygenFingerprint);
        EXPECT_EQ(fp.size(), 50u);
        EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
        EXPECT_EQ(fp.find('='), std::string::npos);
        EXPECT_EQ(fp, libsshFingerprint(k.key.get()));
        // The .pub line with its comment gives the same text.
        std::string line = k.line.substr(0, k.line.find('\n'));
        EXPECT_EQ(HostKeyCheck::fingerprint(std::string_view(line)), fp);
    }
}

TEST(HostKeyFingerprint, MalformedLinesGiveTheLineItself) {
    for (const char* line : {"", "ssh-ed25519", "   ssh-ed25519   ", "ssh-ed25519 not*base64",
                             "ssh-ed25519 AAAA=A== c"}) {
        EXPECT_EQ(HostKeyCheck::fingerprint(std::string_view(line)), line);
    }
    // Empty pieces between several spaces are dropped.
    EXPECT_EQ(HostKeyCheck::fingerprint(std::string_view("x   aGVsbG8=")),
              HostKeyCheck::fingerprint(std::string_view("x aGVsbG8=")));
}

TEST(HostKeyValidation, OnlyTheExactTrustedFingerprintPasses) {
    test::ScratchDir dir;
    PublicKey k = makeKey(dir, "ed25519");
    PublicKey other = makeKey(dir, "ecdsa");
    const std::string fp = k.keygenFingerprint;
    std::string lower = fp;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string upper = fp;
    std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7,
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

    struct Case {
        std::string name;
        std::optional<std::string> trusted;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"exact", fp, true},
        {"nothing trusted", std::nullopt, false},
        {"with padding", fp + "=", false},
        {"lower case", lower, false},
        {"upper case", upper, false},
        {"without prefix", fp.substr(7), false},
        {"another key", other.keygenFingerprint, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostKeyCheck check(c.trusted);
        EXPECT_EQ(check.validate(k.key.get()), c.accepted);
        if (c.accepted) {
            EXPECT_FALSE(check.rejected);
            EXPECT_NO_THROW(check.require(k.key.get()));
        } else {
            EXPECT_EQ(check.rejected, fp);
            EXPECT_THROW(check.require(k.key.get()), UntrustedHostKey);
        }
        EXPECT_EQ(check.validateCertificate(k.key.get(), other.key.get()), c.accepted);
    }
    // The rejected fingerprint is the one of the key refused last.
    HostKeyCheck check(fp);
    EXPECT_FALSE(check.validate(other.key.get()));
    EXPECT_EQ(check.rejected, other.keygenFingerprint);
}

}  // namespace
}  // namespace veldrin::sftp
