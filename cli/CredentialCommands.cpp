// veldrin login URL [--password-stdin | --key FILE [--passphrase-stdin]] [--yes | --fingerprint FP]
// veldrin trust URL [--yes | --fingerprint SHA256:...]
// veldrin forget URL
//
// The credentials of a server live in the keyring item of its account key, in the form the
// file-system module reads: login stores a password or a private key and keeps the host-key
// fields; trust stores the fingerprint the server offered (or a given one) as the trusted one;
// forget deletes the item and takes the server off the list of volumes mounted at login.
//
// First contact works as with ssh: login fetches the server's host key (key exchange only); a
// key the account, another account of the server or ~/.ssh/known_hosts trusts counts as
// verified, otherwise the fingerprint is shown on a terminal and the user is asked whether to
// trust it (or --yes / --fingerprint trusts it). Then it logs in once with the credentials and
// stores them only when the server accepts them; a key that stays untrusted stores none (they
// are never sent to an unverified server). A trusted key that differs from the offered one is
// never replaced by login: that is reported loudly, as a possible attack. --no-check stores the
// credentials without contacting the server.
#include <strings.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "cli/AgentCommands.h"
#include "cli/Command.h"
#include "platform/errors/Errno.h"
#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/Authentication.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/session/HostKeyProbe.h"
#include "sftp-module/session/HostTrust.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/session/PrivateKeyContainer.h"
#include "sftp-module/session/Prompter.h"
#include "sftp-module/session/ResourceURL.h"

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
    std::string user;
    bool userStated = false;  // else ~/.ssh/config may name the user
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
    server.user = url->connectionUser();
    server.userStated = url->user.has_value();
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

// The key the server offers now, fetched with a key exchange alone, and judged against
// `accountKey` the way a connection judges it.
sftp::OfferedHostKey offeredHostKey(const Context& context, const Server& server,
                                    const std::optional<std::string>& accountKey) {
    auto offered = sftp::fetchHostKey(server.host, server.port, server.portStated, accountKey);
    if (!offered.fingerprint) {
        throw Failure(context.messages(Msg::ServerUnreachable, {server.address(), offered.error}),
                      err::kEHOSTUNREACH);
    }
    return offered;
}

std::string offeredKey(const Context& context, const Server& server) {
    return *offeredHostKey(context, server, std::nullopt).fingerprint;
}

// What one login with given credentials came to.
struct LoginCheck {
    err::Code code;        // none, kEAUTH (refused or more wanted), kEHOSTUNREACH, ...
    bool partial = false;  // the credentials were accepted as a chain's first step
    std::string wanted;    // what the server wanted beyond them, nobody answering
};

// One login with the credentials in `secret` (its hostKey trusted), before they are stored. On a
// terminal, what the server asks beyond them (a one-time code) is asked there.
LoginCheck checkLogin(const Context& context, const Server& server, const SFTPSecret& secret) {
    sftp::Connection connection(server.host, server.port, server.user, server.userStated,
                                server.portStated);
    connection.useSecret(secret);
    connection.setPrompter(interactive(context) ? std::make_shared<sftp::TerminalPrompter>()
                                                : nullptr);
    LoginCheck check;
    try {
        connection.connect();
    } catch (const PosixError& e) {
        check.code = e.code();
        check.partial =
            !sftp::lastLoginRefusedPassword() && !sftp::lastLoginPartialMethods().empty();
        for (const auto& wanted : sftp::lastUnansweredLogin()) {
            check.wanted += (check.wanted.empty() ? "" : ", ") + wanted;
        }
    }
    connection.close();
    return check;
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
    bool noCheck = false;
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

    // A password from the input is read before anything else; one typed on the terminal is
    // asked for after the server's key, as ssh asks.
    auto readPassword = [&] {
        auto password = readLine(context, m(Msg::PasswordPrompt, {account}), true);
        if (!password) throw Failure(m(Msg::NoInput));
        secret.password = std::move(*password);
    };
    if (o.passwordStdin) readPassword();

    // --no-check: stored as given, without contacting the server; the first mount checks them.
    if (o.noCheck) {
        if (!o.passwordStdin && o.keyFile.empty()) readPassword();
        storeSecret(context, secret, account);
        context.out << m(Msg::Stored, {account}) << "\n";
        if (!secret.hostKey) {
            context.err << m(Msg::NotTrustedYetNote, {server.address(), server.url}) << "\n";
        }
        return;
    }

    // The server's key before the password, as ssh asks at first contact. It counts as verified
    // when the account trusts it, another account of the server does, or ~/.ssh/known_hosts
    // holds it; otherwise the user is asked on a terminal, or --yes or --fingerprint trusts it.
    const auto probe = offeredHostKey(context, server, secret.hostKey);
    const std::string offered = *probe.fingerprint;
    bool trusted = probe.verdict.origin.has_value();
    bool trustNow = false;
    const bool changed =
        !trusted && (probe.verdict.changed || (secret.hostKey && *secret.hostKey != offered));
    if (changed) {
        reportChangedKey(context, server, secret.hostKey.value_or(probe.verdict.detail), offered);
    } else if (trusted && *probe.verdict.origin == sftp::TrustOrigin::KnownHosts) {
        context.out << m(Msg::TrustedFromKnownHosts, {offered, probe.verdict.detail}) << "\n";
        trustNow = true;
    } else if (trusted && *probe.verdict.origin == sftp::TrustOrigin::Server) {
        trustNow = true;
    } else if (!trusted) {
        if (!o.fingerprint.empty()) {
            if (o.fingerprint != offered) {
                throw Failure(m(Msg::FingerprintMismatch, {offered, o.fingerprint}),
                              err::kENEEDAUTH);
            }
            trustNow = true;
        } else if (o.yes) {
            trustNow = true;
        } else if (terminal) {
            context.out << m(Msg::FirstContact, {server.address(), offered}) << "\n";
            trustNow = confirmed(context);
        }
        trusted = trustNow;
    }
    if (!trusted) {
        // Credentials are never sent to a server whose key is not trusted, so they cannot be
        // checked: nothing of them is stored. The offered key is kept for `veldrin trust`.
        SFTPSecret kept = existing.value_or(SFTPSecret{});
        kept.offeredHostKey = offered;
        storeSecret(context, kept, account);
        if (changed) throw Failure(m(Msg::HostKeyChangedKept, {server.url}), err::kENEEDAUTH);
        throw Failure(m(Msg::NotTrustedYet, {offered, server.address(), server.url}),
                      err::kENEEDAUTH);
    }
    secret.hostKey = offered;
    secret.offeredHostKey.reset();

    if (!o.passwordStdin && o.keyFile.empty()) readPassword();

    // Stored only once the server has accepted them.
    const LoginCheck check = checkLogin(context, server, secret);
    const err::Code code = check.code;
    if (code == err::kEHOSTUNREACH) {
        throw Failure(m(Msg::ServerUnreachable, {server.address(), err::describe(code)}), code);
    }
    if (code == err::kENEEDAUTH) {
        throw Failure(m(Msg::HostKeyChangedKept, {server.url}), code);
    }
    if (code == err::kEAUTH && check.partial && !check.wanted.empty()) {
        // Accepted as the first step of a chain; the server wants more at each login (a
        // one-time code, a password) that nobody here can answer: a mount asks for it.
        storeSecret(context, secret, account);
        context.out << m(Msg::Stored, {account}) << "\n";
        context.err << m(Msg::LoginWantsMore, {check.wanted}) << "\n";
    } else if (code) {
        const std::string refused =
            o.keyFile.empty() ? m(Msg::RefusedPassword) : m(Msg::RefusedKey);
        throw Failure(m(Msg::LoginRefused, {account, refused}), code);
    } else {
        storeSecret(context, secret, account);
        context.out << m(Msg::Checked, {account}) << "\n";
    }
    if (trustNow) {
        sftp::rememberServerKey(server.host, server.port, offered);
        context.out << m(Msg::Trusted, {offered, account}) << "\n";
    }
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
    auto* noCheck = loginCmd->add_flag("--no-check", loginOptions->noCheck, m(Msg::NoCheckOption));
    loginYes->excludes(loginFingerprint);
    noCheck->excludes(loginYes);
    noCheck->excludes(loginFingerprint);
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
