// veldrin login URL [--password-stdin | --key FILE [--passphrase-stdin]] [--yes | --fingerprint FP]
// veldrin trust URL [--yes | --fingerprint SHA256:...]
// veldrin forget URL
//
// The credentials of a server live in the keyring item of its account key, in the form the
// file-system module reads: login stores a password or a private key and keeps the host-key
// fields; trust stores the fingerprint the server offered (or a given one) as the trusted one;
// forget deletes the item and takes the server off the list of volumes mounted at login.
//
// First contact works as with ssh: on a terminal, login asks for the password without echo and
// connects once (key exchange only); a server whose host key is not trusted yet is shown with
// its fingerprint and the user is asked whether to trust it. A trusted key that differs from the
// offered one is never replaced by login: that is reported loudly, as a possible attack.
#include <strings.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "cli/AgentCommands.h"
#include "cli/Command.h"
#include "platform/errors/Errno.h"
#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/HostKeyProbe.h"
#include "sftp-module/session/HostTrust.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/PrivateKeyContainer.h"
#include "sftp-module/volume/ResourceURL.h"

namespace veldrin::cli {
namespace {

using sftp::SFTPSecret;
namespace Keychain = sftp::Keychain;

// The server of a command: its URL, account key (user, else the local login name; host; port,
// else 22) and the host and port to connect to.
struct Server {
    std::string url;
    std::string account;
    std::string host;
    int port = 22;
    bool portStated = false;  // else ~/.ssh/config may name the port
    std::string address() const { return host + ":" + std::to_string(port); }
};

Server serverOf(const Context& context, const std::string& text) {
    Server server;
    server.url = serverURL(context, text);
    auto url = sftp::ResourceURL::parse(server.url);
    if (!url || !url->host) throw Failure(context.messages(Msg::InvalidURL, {text}));
    server.host = *url->host;
    server.port = url->connectionPort();
    server.portStated = url->port.has_value();
    server.account = sftp::accountKey(url->connectionUser(), server.host, server.port);
    return server;
}

[[noreturn]] void keyringFailure(const Context& context, keychain::Status status) {
    if (status == keychain::Status::Locked) throw Failure(context.messages(Msg::KeyringLocked));
    // Tell the user which part is missing and how to start it.
    switch (keychain::availability()) {
        case keychain::Availability::NoSessionBus:
            throw Failure(context.messages(Msg::NoSessionBus));
        case keychain::Availability::NoSecretService:
            throw Failure(context.messages(Msg::NoSecretService));
        case keychain::Availability::Available:
            break;
    }
    throw Failure(context.messages(Msg::KeyringError));
}

// The stored secret; none when there is no (readable) item. Fails on a locked keyring and when
// the keyring cannot be asked at all.
std::optional<SFTPSecret> readSecret(const Context& context, const std::string& account) {
    auto result = Keychain::readDetailed(account);
    if (result.locked) keyringFailure(context, keychain::Status::Locked);
    if (result.status == keychain::Status::Error) keyringFailure(context, result.status);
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

// The key the server offers now, fetched with a key exchange alone.
std::string offeredKey(const Context& context, const Server& server) {
    auto offered = sftp::fetchHostKey(server.host, server.port, server.portStated);
    if (!offered.fingerprint) {
        throw Failure(context.messages(Msg::ServerUnreachable, {server.address(), offered.error}),
                      err::kEHOSTUNREACH);
    }
    return *offered.fingerprint;
}

// The loud report of a trusted key that differs from the offered one.
void reportChangedKey(const Context& context, const Server& server, const std::string& trusted,
                      const std::string& offered) {
    context.err << context.messages(Msg::HostKeyChanged, {server.address(), trusted, offered})
                << "\n";
}

// Asks "trust it? [y/N]" on the terminal (or reads the answer from the input).
bool confirmed(Context& context) {
    context.out << context.messages(Msg::AskTrust) << std::flush;
    auto answer = readLine(context, "", false);
    return answer && Messages::isYes(*answer);
}

struct LoginOptions {
    std::string url;
    bool passwordStdin = false;
    std::string keyFile;
    bool passphraseStdin = false;
    bool yes = false;
    std::string fingerprint;
};

// True when the key text is an RSA key in the PEM format of older OpenSSH versions.
bool isOldPemKey(const std::string& text) {
    return text.find("-----BEGIN RSA PRIVATE KEY-----") != std::string::npos;
}

void login(Context& context, const LoginOptions& o) {
    const auto& m = context.messages;
    requireDeclaration(context);
    Server server = serverOf(context, o.url);
    const std::string& account = server.account;
    const bool terminal = interactive(context);
    if (!o.passwordStdin && o.keyFile.empty() && !terminal) {
        throw Failure(m(Msg::NeedPasswordOrKey));
    }
    if (!o.fingerprint.empty() && !isFingerprint(o.fingerprint)) {
        throw Failure(m(Msg::BadFingerprint, {o.fingerprint}));
    }

    SFTPSecret secret;
    if (!o.keyFile.empty()) {
        std::ifstream in(o.keyFile, std::ios::binary);
        if (!in) throw Failure(m(Msg::KeyFileUnreadable, {o.keyFile}));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw Failure(m(Msg::KeyFileUnreadable, {o.keyFile}));
        if (isOldPemKey(text)) {
            throw Failure(m(Msg::KeyUnusable, {o.keyFile, m(Msg::KeyOldPemFormat, {o.keyFile})}));
        }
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
    auto existing = readSecret(context, account);
    if (existing) {
        secret.hostKey = existing->hostKey;
        secret.offeredHostKey = existing->offeredHostKey;
    }

    // First contact: the server's key before the password, as ssh asks. Scripts without a
    // terminal connect only when they ask for trust (--yes, --fingerprint).
    std::optional<std::string> offered;
    bool trustNow = false;
    bool declined = false;
    if (terminal || o.yes || !o.fingerprint.empty()) {
        offered = offeredKey(context, server);
        if (secret.hostKey && *secret.hostKey != *offered) {
            reportChangedKey(context, server, *secret.hostKey, *offered);
            secret.offeredHostKey = offered;
        } else if (!secret.hostKey) {
            if (!o.fingerprint.empty()) {
                if (o.fingerprint != *offered) {
                    throw Failure(m(Msg::FingerprintMismatch, {*offered, o.fingerprint}),
                                  err::kENEEDAUTH);
                }
                trustNow = true;
            } else if (o.yes) {
                trustNow = true;
            } else {
                context.out << m(Msg::FirstContact, {server.address(), *offered}) << "\n";
                trustNow = confirmed(context);
                declined = !trustNow;
            }
            if (trustNow) {
                secret.hostKey = offered;
                secret.offeredHostKey.reset();
            } else {
                secret.offeredHostKey = offered;
            }
        }
    }

    if (o.passwordStdin || o.keyFile.empty()) {
        auto password = readLine(context, m(Msg::PasswordPrompt, {account}), true);
        if (!password) throw Failure(m(Msg::NoInput));
        secret.password = std::move(*password);
    }
    storeSecret(context, secret, account);
    context.out << m(Msg::Stored, {account}) << "\n";
    // Without a terminal (and without --yes or --fingerprint) the server was not asked for its
    // key: say so rather than leave the trust silently undone.
    if (!offered && !secret.hostKey) {
        context.err << m(Msg::NotTrustedYetNote, {server.address(), server.url}) << "\n";
    }
    if (trustNow) context.out << m(Msg::Trusted, {*offered, account}) << "\n";
    if (offered && secret.hostKey && *secret.hostKey != *offered) {
        throw Failure(m(Msg::HostKeyChangedKept, {server.url}), err::kENEEDAUTH);
    }
    if (declined) throw Failure(m(Msg::NotTrustedYet, {server.url}), err::kENEEDAUTH);
}

struct TrustOptions {
    std::string url;
    bool yes = false;
    std::string fingerprint;
};

void trust(Context& context, const TrustOptions& o) {
    const auto& m = context.messages;
    requireDeclaration(context);
    Server server = serverOf(context, o.url);
    const std::string& account = server.account;
    if (!o.fingerprint.empty() && !isFingerprint(o.fingerprint)) {
        throw Failure(m(Msg::BadFingerprint, {o.fingerprint}));
    }
    // No item yet: trusting first and logging in later keeps the trust.
    SFTPSecret secret = readSecret(context, account).value_or(SFTPSecret{});

    std::string fingerprint = o.fingerprint;
    if (fingerprint.empty()) {
        if (secret.offeredHostKey) {
            fingerprint = *secret.offeredHostKey;
        } else {
            // Nothing offered yet: ask the server itself.
            context.out << m(Msg::FetchingKey, {server.address()}) << "\n";
            fingerprint = offeredKey(context, server);
        }
        context.out << m(Msg::Offered, {account, fingerprint}) << "\n";
        if (secret.hostKey == fingerprint) {
            context.out << m(Msg::AlreadyTrusted) << "\n";
            return;
        }
        if (secret.hostKey) {
            reportChangedKey(context, server, *secret.hostKey, fingerprint);
            context.out << m(Msg::CurrentlyTrusted, {*secret.hostKey}) << "\n";
        }
        if (!o.yes && !confirmed(context)) throw Failure(m(Msg::Cancelled));
    }
    secret.hostKey = fingerprint;
    storeSecret(context, secret, account);
    // The user checked the key of this server: it counts for the server's other accounts too.
    sftp::rememberServerKey(server.host, server.port, fingerprint);
    context.out << m(Msg::Trusted, {fingerprint, account}) << "\n";
}

void forget(Context& context, const std::string& url) {
    const auto& m = context.messages;
    requireDeclaration(context);
    const Server server = serverOf(context, url);
    const std::string& account = server.account;
    // Forgetting a server's account also stops mounting its volumes at login: without the
    // credentials they could not be mounted anyway.
    const bool listed = forgetVolumes(context, account, [&](const std::string& text) {
        auto parsed = sftp::ResourceURL::parse(text);
        return parsed && parsed->host &&
               sftp::accountKey(parsed->connectionUser(), *parsed->host,
                                parsed->connectionPort()) == account;
    });
    auto status = Keychain::remove(account);
    if (status == keychain::Status::NotFound) {
        if (listed) return;
        throw Failure(m(Msg::NoEntry, {account}));
    }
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
    auto* loginYes = loginCmd->add_flag("--yes,-y", loginOptions->yes, m(Msg::YesOption));
    auto* loginFingerprint =
        loginCmd->add_option("--fingerprint", loginOptions->fingerprint, m(Msg::FingerprintOption));
    password->excludes(key);
    passphrase->needs(key);
    loginYes->excludes(loginFingerprint);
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
