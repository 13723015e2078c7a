// veldrin login URL (--password-stdin | --key FILE [--passphrase-stdin])
// veldrin trust URL [--yes | --fingerprint SHA256:...]
// veldrin forget URL
//
// The credentials of a server live in the keyring item of its account key, in the form the
// file-system module reads: login stores a password or a private key and keeps the host-key
// fields; trust stores the fingerprint the server offered (or a given one) as the trusted one;
// forget deletes the item.
#include <strings.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "cli/Command.h"
#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/PrivateKeyContainer.h"
#include "sftp-module/volume/ResourceURL.h"

namespace veldrin::cli {
namespace {

using sftp::SFTPSecret;
namespace Keychain = sftp::Keychain;

// The account key of an sftp URL: user (else the local login name), host, port (else 22).
std::string accountOf(const Context& context, const std::string& text) {
    auto url = sftp::ResourceURL::parse(text);
    if (!url || !url->scheme || strcasecmp(url->scheme->c_str(), "sftp") != 0 || !url->host) {
        throw Failure(context.messages(Msg::InvalidURL, {text}));
    }
    return sftp::accountKey(url->connectionUser(), *url->host, url->connectionPort());
}

[[noreturn]] void keyringFailure(const Context& context, keychain::Status status) {
    throw Failure(context.messages(status == keychain::Status::Locked ? Msg::KeyringLocked
                                                                      : Msg::KeyringError));
}

// The stored secret; none when there is no (readable) item. Fails on a locked keyring.
std::optional<SFTPSecret> readSecret(const Context& context, const std::string& account) {
    auto result = Keychain::readDetailed(account);
    if (result.locked) keyringFailure(context, keychain::Status::Locked);
    return std::move(result.secret);
}

void storeSecret(const Context& context, const SFTPSecret& secret, const std::string& account) {
    auto status = Keychain::store(secret, account);
    if (status != keychain::Status::Success) keyringFailure(context, status);
}

Msg keyFailureText(sftp::KeyFailure failure) {
    switch (failure) {
        case sftp::KeyFailure::NotRecognised:
            return Msg::KeyNotRecognised;
        case sftp::KeyFailure::UnsupportedKeyType:
            return Msg::KeyUnsupportedType;
        case sftp::KeyFailure::UnsupportedCipher:
            return Msg::KeyUnsupportedCipher;
        case sftp::KeyFailure::TooManyKeys:
            return Msg::KeyTooManyKeys;
        case sftp::KeyFailure::Malformed:
            return Msg::KeyMalformed;
        case sftp::KeyFailure::WrongPassphrase:
            return Msg::KeyWrongPassphrase;
        case sftp::KeyFailure::NeedsPassphrase:
            return Msg::KeyNeedsPassphrase;
    }
    return Msg::KeyMalformed;
}

bool isFingerprint(const std::string& text) {
    if (text.size() != 50 || text.rfind("SHA256:", 0) != 0) return false;
    return std::all_of(text.begin() + 7, text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    });
}

struct LoginOptions {
    std::string url;
    bool passwordStdin = false;
    std::string keyFile;
    bool passphraseStdin = false;
};

void login(Context& context, const LoginOptions& o) {
    const auto& m = context.messages;
    std::string account = accountOf(context, o.url);
    if (!o.passwordStdin && o.keyFile.empty()) throw Failure(m(Msg::NeedPasswordOrKey));

    SFTPSecret secret;
    if (o.passwordStdin) {
        auto password = readLine(context, m(Msg::PasswordPrompt, {account}), true);
        if (!password) throw Failure(m(Msg::NoInput));
        secret.password = std::move(*password);
    } else {
        std::ifstream in(o.keyFile, std::ios::binary);
        if (!in) throw Failure(m(Msg::KeyFileUnreadable, {o.keyFile}));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw Failure(m(Msg::KeyFileUnreadable, {o.keyFile}));
        secret.privateKey = std::move(text);
        if (o.passphraseStdin) {
            auto passphrase = readLine(context, m(Msg::PassphrasePrompt, {account}), true);
            if (!passphrase) throw Failure(m(Msg::NoInput));
            secret.passphrase = std::move(*passphrase);
        }
        // Refuse a key the module could not use, with the reason, before storing it.
        try {
            sftp::loadPrivateKey(*secret.privateKey, secret.passphrase);
        } catch (const sftp::PrivateKeyError& e) {
            throw Failure(m(Msg::KeyUnusable, {o.keyFile, m(keyFailureText(e.failure()))}));
        }
    }
    if (auto existing = readSecret(context, account)) {
        secret.hostKey = existing->hostKey;
        secret.offeredHostKey = existing->offeredHostKey;
    }
    storeSecret(context, secret, account);
    context.out << m(Msg::Stored, {account}) << "\n";
}

struct TrustOptions {
    std::string url;
    bool yes = false;
    std::string fingerprint;
};

void trust(Context& context, const TrustOptions& o) {
    const auto& m = context.messages;
    std::string account = accountOf(context, o.url);
    if (!o.fingerprint.empty() && !isFingerprint(o.fingerprint)) {
        throw Failure(m(Msg::BadFingerprint, {o.fingerprint}));
    }
    auto secret = readSecret(context, account);
    if (!secret) throw Failure(m(Msg::NoEntry, {account}));

    std::string fingerprint = o.fingerprint;
    if (fingerprint.empty()) {
        if (!secret->offeredHostKey) throw Failure(m(Msg::NothingOffered, {account}));
        fingerprint = *secret->offeredHostKey;
        context.out << m(Msg::Offered, {account, fingerprint}) << "\n";
        if (secret->hostKey == fingerprint) {
            context.out << m(Msg::AlreadyTrusted) << "\n";
            return;
        }
        if (secret->hostKey) context.out << m(Msg::CurrentlyTrusted, {*secret->hostKey}) << "\n";
        if (!o.yes) {
            context.out << m(Msg::AskTrust) << std::flush;
            auto answer = readLine(context, "", false);
            if (!answer || !Messages::isYes(*answer)) throw Failure(m(Msg::Cancelled));
        }
    }
    secret->hostKey = fingerprint;
    storeSecret(context, *secret, account);
    context.out << m(Msg::Trusted, {fingerprint, account}) << "\n";
}

void forget(Context& context, const std::string& url) {
    const auto& m = context.messages;
    std::string account = accountOf(context, url);
    auto status = Keychain::remove(account);
    if (status == keychain::Status::NotFound) throw Failure(m(Msg::NoEntry, {account}));
    if (status != keychain::Status::Success) keyringFailure(context, status);
    context.out << m(Msg::Forgotten, {account}) << "\n";
}

}  // namespace

void addCredentialCommands(CLI::App& app, Context& context) {
    const auto& m = context.messages;

    auto loginOptions = std::make_shared<LoginOptions>();
    auto* loginCmd = app.add_subcommand("login", m(Msg::LoginDescription));
    loginCmd->add_option("url", loginOptions->url, m(Msg::UrlOption))->required();
    auto* password = loginCmd->add_flag("--password-stdin", loginOptions->passwordStdin,
                                        m(Msg::PasswordStdinOption));
    auto* key = loginCmd->add_option("--key", loginOptions->keyFile, m(Msg::KeyOption));
    auto* passphrase = loginCmd->add_flag("--passphrase-stdin", loginOptions->passphraseStdin,
                                          m(Msg::PassphraseStdinOption));
    password->excludes(key);
    passphrase->needs(key);
    loginCmd->callback([&context, loginOptions] { login(context, *loginOptions); });

    auto trustOptions = std::make_shared<TrustOptions>();
    auto* trustCmd = app.add_subcommand("trust", m(Msg::TrustDescription));
    trustCmd->add_option("url", trustOptions->url, m(Msg::UrlOption))->required();
    auto* yes = trustCmd->add_flag("--yes,-y", trustOptions->yes, m(Msg::YesOption));
    auto* fingerprint =
        trustCmd->add_option("--fingerprint", trustOptions->fingerprint, m(Msg::FingerprintOption));
    yes->excludes(fingerprint);
    trustCmd->callback([&context, trustOptions] { trust(context, *trustOptions); });

    auto forgetUrl = std::make_shared<std::string>();
    auto* forgetCmd = app.add_subcommand("forget", m(Msg::ForgetDescription));
    forgetCmd->add_option("url", *forgetUrl, m(Msg::UrlOption))->required();
    forgetCmd->callback([&context, forgetUrl] { forget(context, *forgetUrl); });
}

}  // namespace veldrin::cli
