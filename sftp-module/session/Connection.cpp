#include "sftp-module/session/Connection.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/keychain/Store.h"
#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/Authentication.h"
#include "sftp-module/session/HostKeyCheck.h"
#include "sftp-module/session/HostTrust.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/session/PrivateKeyContainer.h"
#include "sftp-module/session/Prompter.h"
#include "sftp-module/session/SFTPSecret.h"
#include "sftp-module/session/SshChannelTransport.h"
#include "sftp-module/session/SshConfig.h"

namespace veldrin::sftp {

namespace {

using Clock = std::chrono::steady_clock;

// A failure of the set-up with the code it is reported with.
class SetupError : public std::runtime_error {
  public:
    SetupError(err::Code code, const std::string& what) : std::runtime_error(what), code_(code) {}
    err::Code code() const { return code_; }

  private:
    err::Code code_;
};

// A login that wanted an answer where the caller may not be asked (a remote step that found the
// session gone): the background retry asks instead.
class AnswerWanted : public PosixError {
  public:
    AnswerWanted() : PosixError(err::kEAUTH) {}
};

std::string sshError(ssh_session session) {
    const char* text = ssh_get_error(session);
    return text && *text ? text : "unbekannter SSH-Fehler";
}

void setOption(ssh_session session, ssh_options_e option, const void* value, const char* name) {
    if (ssh_options_set(session, option, value) != SSH_OK) {
        throw SetupError(err::kEHOSTUNREACH,
                         std::string("SSH-Option ") + name + ": " + sshError(session));
    }
}

}  // namespace

// The stored credentials, read from the secret before anything goes over the network.
struct Connection::Authentication {
    SSHKey key;  // the stored private key, when there is one
    std::optional<std::string> password;

    ~Authentication() {
        if (password) keychain::wipe(*password);
    }
};

// Owns a session until it is handed on.
struct Connection::SessionGuard {
    ssh_session session = nullptr;
    SessionGuard() = default;
    SessionGuard(SessionGuard&& other) noexcept : session(other.release()) {}
    SessionGuard& operator=(SessionGuard&&) = delete;
    ~SessionGuard() {
        if (session) {
            ssh_disconnect(session);
            ssh_free(session);
        }
    }
    ssh_session release() { return std::exchange(session, nullptr); }
};

// The code a failed set-up is reported with, and its text for the log. The set-up's own steps
// (SetupError) and the private key carry their code; a refused host key, the errors of the SFTP
// handshake (closed, no answer in time, not version 3) and everything else mean EHOSTUNREACH.
Connection::SetupFailure Connection::classifyFailure(const std::exception& failure) {
    if (const auto* setup = dynamic_cast<const SetupError*>(&failure)) {
        return {setup->code(), setup->what()};
    }
    if (const auto* key = dynamic_cast<const PrivateKeyError*>(&failure)) {
        return {key->code(), key->what()};
    }
    if (const auto* login = dynamic_cast<const AuthenticationError*>(&failure)) {
        return {login->code(), login->what()};
    }
    return {err::kEHOSTUNREACH, failure.what()};
}

Connection::Connection(std::string hostName, int portNumber, std::string userName, bool userStated,
                       bool portStated)
    : host(std::move(hostName)),
      port(portNumber),
      user(std::move(userName)),
      userStated_(userStated),
      portStated_(portStated),
      prompter_(processPrompter()) {}

void Connection::setPrompter(std::shared_ptr<Prompter> prompter) {
    std::lock_guard lock(mutex_);
    prompter_ = std::move(prompter);
}

void Connection::useSecret(const SFTPSecret& secret) {
    std::lock_guard lock(mutex_);
    given_ = std::make_shared<const SFTPSecret>(secret);
}

Connection::~Connection() {
    dropSession();
}

std::string Connection::account() const {
    return accountKey(user, host, port);
}

std::shared_ptr<Client> Connection::sftp() const {
    std::lock_guard lock(mutex_);
    return ssh_ ? ssh_->client : nullptr;
}

std::shared_ptr<Client> Connection::fileChannel() const {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        if (offlineSince_) return nullptr;
        session = ssh_;
    }
    // The choice takes each channel's own lock, outside the connection's.
    if (!session) return nullptr;
    auto client = session->forFile();
    return client && client->isActive() ? client : nullptr;
}

std::size_t Connection::activeChannels() const {
    std::lock_guard lock(mutex_);
    return ssh_ ? ssh_->active() : 0;
}

std::shared_ptr<Client> Connection::Session::forFile() const {
    std::shared_ptr<Client> best;
    std::size_t bestLoad = 0;
    // Among equally busy channels (all idle, most often) each file gets the next one in turn.
    const std::size_t first = files.empty() ? 0 : turn.fetch_add(1) % files.size();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& c = files[(first + i) % files.size()];
        if (!c->isActive()) continue;
        const std::size_t load = c->outstandingCount();
        if (!best || load < bestLoad) {
            best = c;
            bestLoad = load;
        }
    }
    return best ? best : client;
}

void Connection::Session::shutdown(bool graceful) {
    for (auto& t : more) t->shutdown(graceful);
    transport->shutdown(graceful);
}

std::size_t Connection::Session::active() const {
    std::size_t n = client->isActive() ? 1 : 0;
    for (const auto& c : files) n += c->isActive() ? 1 : 0;
    return n;
}

void Connection::connect() {
    connectAttempt(true);
}

void Connection::connectAttempt(bool mayAsk) {
    std::promise<void> outcome;
    std::shared_future<void> attempt;
    bool mine = false;
    {
        std::lock_guard lock(mutex_);
        if (connecting_) {
            attempt = *connecting_;
        } else {
            attempt = outcome.get_future().share();
            connecting_ = attempt;
            mine = true;
        }
    }
    if (!mine) {
        attempt.get();  // rethrows the attempt's error
        return;
    }
    std::exception_ptr error;
    try {
        connectOnce(mayAsk);
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        connecting_.reset();
    }
    if (error) {
        outcome.set_exception(error);
        std::rethrow_exception(error);
    }
    outcome.set_value();
}

// One attempt, as OpenSSH's login goes: the secret, a new session with its options, the key
// exchange, the host key, the user's authentication, the SFTP channel; then the session is
// adopted. Nothing is sent to a server whose host key is not the trusted one.
void Connection::connectOnce(bool mayAsk) {
    dropSession();
    const std::string key = account();
    std::shared_ptr<const SFTPSecret> given;
    {
        std::lock_guard lock(mutex_);
        given = given_;
    }
    // A check of given credentials reads and writes nothing in the keychain.
    const bool checking = given != nullptr;
    SFTPSecret secret = checking ? *given : readSecret(key);
    HostKeyCheck check(secret.hostKey);
    const auto start = Clock::now();

    std::shared_ptr<Session> session;
    SetupFailure failure;
    bool answerWanted = false;
    LoginResult login;
    try {
        Authentication auth;
        authenticationFor(secret, auth);
        // The URL's host, as ~/.ssh/config and /etc/ssh/ssh_config see it (aliases, jump hosts,
        // identity files); the account stays the URL's.
        const SshTarget target = resolveSshTarget(host, port, portStated_, user, userStated_,
                                                  SshConfigFiles::standard());
        SessionGuard guard = newSession(target);
        exchangeKeys(guard.session);
        verifyHostKey(guard.session, check, secret, target, checking);
        login = authenticate(guard.session, auth, target, mayAsk, checking);
        std::size_t channels = 1;
        {
            std::lock_guard lock(mutex_);
            channels = settings_.channels;
        }
        session = openSftpChannel(guard, channels);
    } catch (const std::exception& e) {
        failure = classifyFailure(e);
        if (const auto* refused = dynamic_cast<const AuthenticationError*>(&e)) {
            answerWanted = !mayAsk && !refused->wanted().empty();
        }
    }

    if (!session) {
        if (check.rejected) {
            SFTPSecret updated = secret;
            updated.offeredHostKey = *check.rejected;
            if (!checking) Keychain::write(updated, key);
            moduleLog().notice("unbekannter Serverschluessel %{public}s", *check.rejected);
            throw PosixError(err::kENEEDAUTH);
        }
        moduleLog().error("Verbindung fehlgeschlagen: %{public}s", failure.description);
        if (answerWanted) {
            std::lock_guard lock(mutex_);
            if (prompter_) throw AnswerWanted();
        }
        throw PosixError(failure.code);
    }

    adopt(session);
    if (checking) {
        if (login.typedPassword) keychain::wipe(*login.typedPassword);
        keychain::wipe(login.keyPassphrase);
        moduleLog().notice("Zugangsdaten fuer %{public}s geprueft", key);
        return;
    }
    keepAnswers(secret, login);
    if (secret.hostKey) rememberServerKey(host, port, *secret.hostKey);
    if (secret.offeredHostKey) {
        SFTPSecret updated = secret;
        updated.offeredHostKey.reset();
        Keychain::write(updated, key);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    moduleLog().notice("verbunden mit %{public}s in %fs", key, seconds);
}

void Connection::dropSession() {
    // The files of the old session are forgotten without CLOSE; the old session is closed.
    std::shared_ptr<Session> old;
    {
        std::lock_guard lock(mutex_);
        handles_.clear();
        old = std::move(ssh_);
    }
    if (old) old->shutdown(true);
}

SFTPSecret Connection::readSecret(const std::string& key) {
    auto stored = Keychain::readDetailed(key);
    if (stored.secret) return std::move(*stored.secret);
    // No item at all: nothing stored yet. The user's agent, keys and known_hosts may still
    // serve; the first contact then creates the item with the offered key.
    if (stored.status == keychain::Status::NotFound && !stored.locked) return SFTPSecret{};
    moduleLog().error("kein Eintrag im Schluesselbund fuer %{public}s", key);
    if (stored.locked) {
        moduleLog().error(std::string(Keychain::kLockedLog) + ": %{public}s", key);
    }
    throw PosixError(err::kEAUTH);
}

void Connection::authenticationFor(const SFTPSecret& secret, Authentication& auth) {
    if (secret.privateKey && !secret.privateKey->empty()) {
        // Throws PrivateKeyError, whose kind decides between EAUTH and EHOSTUNREACH.
        auth.key = loadPrivateKey(*secret.privateKey, secret.passphrase);
    }
    // Also with a key: a server may want a password after it (a chain of methods).
    if (secret.password) auth.password = *secret.password;
}

Connection::SessionGuard Connection::newSession(const SshTarget& target) {
    SessionGuard guard;
    guard.session = ssh_new();
    if (!guard.session) throw SetupError(err::kEHOSTUNREACH, "ssh_new fehlgeschlagen");
    ssh_session s = guard.session;

    const unsigned int portValue = static_cast<unsigned int>(target.port);
    const bool no = false;
    const long timeout = target.connectTimeout.value_or(kTimeoutSeconds);
    const int yes = 1;
    setOption(s, SSH_OPTIONS_PROCESS_CONFIG, &no, "PROCESS_CONFIG");
    setOption(s, SSH_OPTIONS_HOST, target.host.c_str(), "HOST");
    setOption(s, SSH_OPTIONS_PORT, &portValue, "PORT");
    setOption(s, SSH_OPTIONS_USER, target.user.c_str(), "USER");
    if (target.proxyCommand) {
        setOption(s, SSH_OPTIONS_PROXYCOMMAND, target.proxyCommand->c_str(), "PROXYCOMMAND");
    }
    setOption(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "KNOWNHOSTS");
    setOption(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "GLOBAL_KNOWNHOSTS");
    setOption(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange, "KEY_EXCHANGE");
    setOption(s, SSH_OPTIONS_HOSTKEYS, kHostKeys, "HOSTKEYS");
    setOption(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers, "CIPHERS_C_S");
    setOption(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers, "CIPHERS_S_C");
    setOption(s, SSH_OPTIONS_HMAC_C_S, kMac, "HMAC_C_S");
    setOption(s, SSH_OPTIONS_HMAC_S_C, kMac, "HMAC_S_C");
    setOption(s, SSH_OPTIONS_COMPRESSION_C_S, "none", "COMPRESSION_C_S");
    setOption(s, SSH_OPTIONS_COMPRESSION_S_C, "none", "COMPRESSION_S_C");
    setOption(s, SSH_OPTIONS_TIMEOUT, &timeout, "TIMEOUT");
    setOption(s, SSH_OPTIONS_NODELAY, &yes, "NODELAY");
    setOption(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kPublicKeyTypes, "PUBLICKEY_ACCEPTED_TYPES");
    return guard;
}

void Connection::exchangeKeys(ssh_session session) {
    // TCP, version exchange and key exchange (bounded by the time-out).
    if (ssh_connect(session) != SSH_OK) {
        throw SetupError(err::kEHOSTUNREACH, "Verbindungsaufbau: " + sshError(session));
    }
}

void Connection::verifyHostKey(ssh_session session, HostKeyCheck& check, SFTPSecret& secret,
                               const SshTarget& target, bool checking) const {
    ssh_key serverKey = nullptr;
    if (ssh_get_server_publickey(session, &serverKey) != SSH_OK || !serverKey) {
        throw SetupError(err::kEHOSTUNREACH, "kein Serverschluessel: " + sshError(session));
    }
    const OfferedKey offered = describeHostKey(serverKey);
    ssh_key_free(serverKey);
    const TrustVerdict verdict =
        judgeHostKey(offered, secret.hostKey, host, port, target.host, target.port);
    if (!verdict.origin) {
        check.rejected = offered.fingerprint;
        if (verdict.changed) {
            moduleLog().error(
                "WARNUNG: DER SERVERSCHLUESSEL VON %{public}s HAT SICH GEAENDERT! Angeboten: "
                "%{public}s, bekannt: %{public}s. Jemand koennte die Verbindung abhoeren "
                "(Man-in-the-Middle), oder der Server hat einen neuen Schluessel. Verbindung "
                "abgelehnt.",
                account(), offered.fingerprint, secret.hostKey ? *secret.hostKey : verdict.detail);
        }
        throw UntrustedHostKey();
    }
    if (*verdict.origin == TrustOrigin::Account) return;
    // Verified by the user elsewhere: trusted for this account from now on.
    secret.hostKey = offered.fingerprint;
    if (!checking) Keychain::write(secret, account());
    if (*verdict.origin == TrustOrigin::KnownHosts) {
        moduleLog().notice(
            "Serverschluessel %{public}s fuer %{public}s aus known_hosts "
            "uebernommen (%{public}s)",
            offered.fingerprint, account(), verdict.detail);
    } else {
        moduleLog().notice(
            "Serverschluessel %{public}s fuer %{public}s von einem anderen Konto "
            "des Servers uebernommen",
            offered.fingerprint, account());
    }
}

void Connection::keepAnswers(SFTPSecret& secret, LoginResult& kept) const {
    bool changed = false;
    if (kept.rememberPassword && kept.typedPassword) {
        secret.password = *kept.typedPassword;
        changed = true;
    }
    if (kept.keyFile) {
        // Kept as `veldrin login --key FILE` keeps a key: the file's key with its passphrase.
        std::ifstream in(*kept.keyFile, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad() || text.empty()) {
            moduleLog().error("Schluesseldatei unlesbar: %{public}s", *kept.keyFile);
        } else {
            secret.privateKey = std::move(text);
            secret.passphrase = kept.keyPassphrase;
            changed = true;
        }
    }
    if (changed) {
        const auto status = Keychain::store(secret, account());
        if (status == keychain::Status::Success) {
            moduleLog().notice("Zugangsdaten fuer %{public}s im Schluesselbund gespeichert",
                               account());
        } else {
            moduleLog().error("Zugangsdaten fuer %{public}s nicht gespeichert", account());
        }
    }
    if (kept.typedPassword) keychain::wipe(*kept.typedPassword);
    keychain::wipe(kept.keyPassphrase);
}

LoginResult Connection::authenticate(ssh_session session, Authentication& auth,
                                     const SshTarget& target, bool mayAsk, bool checking) const {
    LoginCredentials credentials;
    credentials.storedKey = std::move(auth.key);
    credentials.storedPassword = auth.password;
    credentials.target = target;
    credentials.account = account();
    credentials.onlyStored = checking;
    std::shared_ptr<Prompter> prompter;
    if (mayAsk) {
        std::lock_guard lock(mutex_);
        prompter = prompter_;
    }
    credentials.prompter = prompter.get();
    LoginResult result = authenticateUser(session, credentials);
    if (credentials.storedPassword) keychain::wipe(*credentials.storedPassword);
    moduleLog().debug("angemeldet mit %{public}s", result.methods);
    return result;
}

namespace {

// A new session channel, opened in blocking mode (the subsystem is asked for once its callbacks
// are installed).
ssh_channel openSubsystemChannel(ssh_session s) {
    ssh_channel channel = ssh_channel_new(s);
    if (!channel) throw SetupError(err::kEHOSTUNREACH, "Kanal: " + sshError(s));
    if (ssh_channel_open_session(channel) != SSH_OK) {
        std::string why = sshError(s);
        ssh_channel_free(channel);
        throw SetupError(err::kEHOSTUNREACH, "Kanal abgelehnt: " + why);
    }
    return channel;
}

}  // namespace

std::shared_ptr<Connection::Session> Connection::openSftpChannel(SessionGuard& guard,
                                                                 std::size_t channels) {
    ssh_session s = guard.session;
    ssh_channel channel = openSubsystemChannel(s);
    auto session = std::make_shared<Session>();
    session->transport = std::make_shared<SshChannelTransport>(guard.release(), channel);
    session->client = Client::create(session->transport);
    const auto start = Clock::now();
    try {
        // Callbacks first, so that nothing the subsystem sends lands unseen.
        session->transport->attach(session->client);
        if (ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
            throw SetupError(err::kEHOSTUNREACH, "Subsystem sftp abgelehnt: " + sshError(s));
        }
        // The further channels, while the session is still this thread's. Only the first one is
        // needed: a server that allows fewer channels gets fewer.
        for (std::size_t i = 1; i < channels; ++i) {
            ssh_channel more = nullptr;
            try {
                more = openSubsystemChannel(s);
            } catch (const SetupError& e) {
                moduleLog().notice("nur %zu SFTP-Kanaele: %{public}s", i, e.what());
                break;
            }
            auto transport = session->transport->addChannel(more);
            auto client = Client::create(transport);
            transport->attach(client);
            session->more.push_back(transport);
            session->files.push_back(client);
            if (ssh_channel_request_subsystem(more, "sftp") != SSH_OK) {
                // Freed with the session; its client never becomes active and is never chosen.
                moduleLog().notice("nur %zu SFTP-Kanaele: %{public}s", i, sshError(s));
                session->more.pop_back();
                session->files.pop_back();
                break;
            }
        }
        session->transport->start();  // from here on the I/O thread drives the session
        for (const auto& t : session->more) t->start();
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::seconds(kTimeoutSeconds) - (Clock::now() - start));
        if (limit.count() <= 0) {
            throw SetupError(err::kEHOSTUNREACH, "SFTP-Kanal antwortet nicht");
        }
        // Every handshake at once: one round trip for all of them.
        std::vector<Future<void>> versions;
        for (const auto& c : session->files) versions.push_back(c->initAsync());
        session->client->init(limit);
        for (std::size_t i = 0; i < versions.size(); ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::seconds(kTimeoutSeconds) - (Clock::now() - start));
            try {
                if (left.count() <= 0 || versions[i].wait_for(left) != std::future_status::ready) {
                    throw TimeoutError("keine Antwort auf SFTP-INIT");
                }
                versions[i].get();
            } catch (const std::exception& e) {
                // Left out: an inactive channel is never chosen.
                session->files[i]->closed(e.what());
                moduleLog().notice("SFTP-Kanal %zu nicht bereit: %{public}s", i + 1, e.what());
            }
        }
    } catch (...) {
        session->shutdown(true);
        throw;
    }
    return session;
}

void Connection::adopt(const std::shared_ptr<Session>& session) {
    std::shared_ptr<Session> replaced;
    {
        std::lock_guard lock(mutex_);
        session->transport->setRequestDeadline(settings_.requestTimeout);
        session->client->setListingLimit(settings_.maxListingEntries);
        for (const auto& t : session->more) t->setRequestDeadline(settings_.requestTimeout);
        for (const auto& c : session->files) c->setListingLimit(settings_.maxListingEntries);
        replaced = std::exchange(ssh_, session);
        // Files opened on another session in the meantime are not valid on this one.
        for (auto it = handles_.begin(); it != handles_.end();) {
            it = it->second.session == session ? std::next(it) : handles_.erase(it);
        }
    }
    if (replaced) replaced->shutdown(true);
}

void Connection::goOffline(const std::string& why) {
    const auto now = std::chrono::system_clock::now();
    bool startRetry = false;
    std::shared_ptr<Session> dropped;
    {
        std::lock_guard lock(mutex_);
        if (offlineSince_) return;
        offlineSince_ = now;
        dropped = std::move(ssh_);
        handles_.clear();
        startRetry = !std::exchange(retrying_, true);
    }
    moduleLog().error("Verbindung zu %{public}s verloren: %{public}s", account(), why);
    if (dropped) dropped->shutdown(false);
    announce(Link::Offline, now);
    if (startRetry) retryInBackground();
}

void Connection::retryInBackground() {
    // The thread holds the connection only while it tries; a connection that is gone (or closed)
    // ends it.
    std::weak_ptr<Connection> weak = weak_from_this();
    if (weak.expired()) {
        // Not shared (a connection of a test on the stack): the next remote step tries instead.
        std::lock_guard lock(mutex_);
        offlineSince_.reset();
        retrying_ = false;
        return;
    }
    std::thread([weak] {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
        // The user is asked (when the login wants an answer) once per loss of the server: a
        // question cancelled or left unanswered is not put again at every retry.
        bool mayAsk = true;
        for (;;) {
            std::this_thread::sleep_for(wait);
            auto self = weak.lock();
            if (!self) return;
            {
                // close() ends the offline state and with it the retries.
                std::lock_guard lock(self->mutex_);
                if (!self->offlineSince_) {
                    self->retrying_ = false;
                    return;
                }
            }
            try {
                self->connectAttempt(mayAsk);
            } catch (const PosixError& e) {
                if (e.code() == err::kEAUTH) mayAsk = false;
                wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestRetry);
                continue;
            } catch (...) {
                wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestRetry);
                continue;
            }
            bool wasOffline = false;
            {
                std::lock_guard lock(self->mutex_);
                wasOffline = self->offlineSince_.has_value();
                self->offlineSince_.reset();
                self->retrying_ = false;
            }
            if (wasOffline) {
                moduleLog().notice("wieder verbunden mit %{public}s", self->account());
                self->announce(Link::Connected, std::chrono::system_clock::now());
            }
            return;
        }
    }).detach();
}

void Connection::close() {
    std::map<std::string, Entry> files;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        files.swap(handles_);
        session = std::move(ssh_);
        // A closed connection is not offline: its next remote step connects again.
        offlineSince_.reset();
    }
    // Every CLOSE goes out at once and all are awaited together, for kCloseWait at most: a server
    // that does not answer (frozen, or the link gone silent) must not hold the caller for ever.
    const auto deadline = Clock::now() + kCloseWait;
    std::vector<Future<void>> closing;
    closing.reserve(files.size());
    for (const auto& [path, entry] : files) {
        closing.push_back(entry.client->closeAsync(*entry.file));
        for (const auto& lane : entry.lanes) {
            closing.push_back(lane.client->closeAsync(*lane.file));
        }
    }
    bool answered = true;
    for (auto& f : closing) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero() || f.wait_for(left) != std::future_status::ready) {
            answered = false;
            break;
        }
        try {
            f.get();
        } catch (...) {
            // A file that cannot be closed is gone with its channel anyway.
        }
    }
    if (!answered) {
        moduleLog().error("Server antwortet nicht beim Schliessen; Verbindung wird getrennt");
    }
    // Without answers the session is dropped without the closing handshake, which would wait
    // for the same silent server again.
    if (session) session->shutdown(answered);
}

void Connection::configure(const ConnectionSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

ConnectionSettings Connection::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void Connection::setLinkListener(LinkListener listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

Connection::Link Connection::link() const {
    std::lock_guard lock(mutex_);
    return offlineSince_ ? Link::Offline : Link::Connected;
}

void Connection::announce(Link link, std::chrono::system_clock::time_point since) {
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_(link, since);
}

std::shared_ptr<Client> Connection::channel() {
    bool silent = false;
    {
        std::lock_guard lock(mutex_);
        if (ssh_ && ssh_->client->isActive()) return ssh_->client;
        if (offlineSince_) throw PosixError(err::kEHOSTDOWN);
        silent = ssh_ && ssh_->transport->foundSilent();
    }
    if (silent) {
        // Found gone while answers were awaited: no new attempt in the caller's time.
        goOffline("Server antwortet nicht");
        throw PosixError(err::kEHOSTDOWN);
    }
    try {
        connectAttempt(false);
    } catch (const AnswerWanted&) {
        // The login wants the user's answer: asked in the background, while remote steps fail
        // at once instead of waiting on the question.
        goOffline("Anmeldung wartet auf eine Antwort des Benutzers");
        throw PosixError(err::kEHOSTDOWN);
    } catch (const PosixError& e) {
        // The server cannot be reached; refused credentials or an untrusted key are answers of a
        // server that is there.
        if (e.code() == err::kEHOSTUNREACH) goOffline(e.what());
        throw;
    }
    std::lock_guard lock(mutex_);
    // A close() right after the connect leaves nothing to use.
    if (!ssh_) throw PosixError(err::kENOTCONN);
    return ssh_->client;
}

}  // namespace veldrin::sftp
