// The SSH session of a volume, the pool of SFTP channels on it, and the remote files open on them.
//
// Every operation runs on the caller's thread (a task of the volume) and blocks it while it waits
// for the server. The connection's own state is guarded by a mutex that is held only for a few
// steps and never across a wait for the network, so operations of several tasks overlap and
// their requests are outstanding on the channels together.
//
// The pool (ConnectionSettings::channels, 1 to 8): the first channel carries the requests on
// names (stat, listings, rename, remove, mkdir, setstat; channel()); files are opened on the
// others, the least busy first, so that their READs and WRITEs never queue in front of a
// lookup. A file written far enough gets a handle on each of the other file channels as well
// (writeLanes()), so that its writes are not held to one channel's window. With one channel
// everything shares it. Each channel is its own SFTP session with its own handshake and its
// own receive window; all of them go with the SSH session.
//
// connect() does the blocking set-up (TCP, key exchange, host-key check, authentication, channel
// and subsystem) on the calling thread; only the finished session is handed to the shared I/O
// thread (IoLoop). Overlapping connect() calls share one attempt: a call that finds an attempt
// under way waits for it and gets its result (success, or the same error).
//
// Failures of connect() are PosixError with kEAUTH (missing or refused credentials, a key that
// is damaged, of an unsupported kind or not opened by its passphrase), kENEEDAUTH (the server's
// host key is not the trusted one) or kEHOSTUNREACH (everything else).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/errors/Errno.h"
#include "sftp-module/session/sftp/Client.h"

// libssh's session (ssh_session), passed between the steps of connect().
struct ssh_session_struct;

namespace veldrin::sftp {

class SshChannelTransport;
class HostKeyCheck;
class Prompter;
struct SFTPSecret;
struct SshTarget;
struct LoginResult;

// An open remote file and the SFTP client (channel) it was opened on; requests on the file go
// to that client.
struct OpenFile {
    std::shared_ptr<Client> client;
    std::shared_ptr<RemoteFile> file;
};

// How a volume's connection behaves, from the volume's mount options.
struct ConnectionSettings {
    // How long a request may wait for the server's answer before the channel is given up.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
    // The most entries one folder listing may have.
    std::size_t maxListingEntries = Client::kDefaultListingEntries;
    // SFTP channels on the one SSH session.
    std::size_t channels = kDefaultChannels;
    static constexpr std::size_t kDefaultChannels = 4;
    static constexpr std::size_t kMaxChannels = 8;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Whether the server is there. Offline: it was found gone (it fell silent, or a connection
    // to it failed); remote steps then fail at once with EHOSTDOWN while the connection tries
    // again in the background, 1 s after the loss and then at growing intervals up to 30 s.
    enum class Link { Connected, Offline };
    using LinkListener = std::function<void(Link, std::chrono::system_clock::time_point since)>;
    static constexpr std::chrono::seconds kFirstRetry{1};
    static constexpr std::chrono::seconds kLongestRetry{30};

    // SSH protocol settings, fixed for every connection: OpenSSH's client defaults without the
    // weak ones. Never offered: "ssh-rsa" (SHA-1) signatures, DSA keys, CBC ciphers, SHA-1 MACs
    // and SHA-1 key exchanges. libssh adds the strict key-exchange signal (the defence against
    // prefix truncation) to every exchange on its own.
    static constexpr const char* kKeyExchange =
        "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
        "ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
        "diffie-hellman-group18-sha512";
    // Plain keys before certificates: a server with a host certificate then shows its plain
    // key, whose fingerprint is the one users compare and store.
    static constexpr const char* kHostKeys =
        "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
        "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,"
        "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
        "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
        "sk-ssh-ed25519-cert-v01@openssh.com,rsa-sha2-512-cert-v01@openssh.com,"
        "rsa-sha2-256-cert-v01@openssh.com";
    // AES-GCM first: with the processor's AES instructions it is the quickest.
    static constexpr const char* kCiphers =
        "aes256-gcm@openssh.com,aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,"
        "aes128-ctr,aes192-ctr,aes256-ctr";
    // For the CTR ciphers; chacha20-poly1305 and GCM carry their own.
    static constexpr const char* kMac =
        "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com";
    // The keys the client signs with: RSA keys with SHA-2 (current OpenSSH servers refuse SHA-1
    // "ssh-rsa" signatures), security keys and user certificates of each.
    static constexpr const char* kPublicKeyTypes =
        "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
        "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,"
        "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
        "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
        "sk-ssh-ed25519-cert-v01@openssh.com,sk-ecdsa-sha2-nistp256-cert-v01@openssh.com,"
        "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com";
    static constexpr long kTimeoutSeconds = 15;
    // How long close() waits for the server to answer the CLOSE of the open files.
    static constexpr std::chrono::seconds kCloseWait{3};

    // `userStated`/`portStated`: whether the URL gave the user and port itself; where it did
    // not, OpenSSH's client configuration for the host may give them.
    Connection(std::string host, int port, std::string user, bool userStated = true,
               bool portStated = true);
    // Drops the open files without CLOSE and closes the session.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string host;
    const int port;
    const std::string user;
    // user "@" host ":" port
    std::string account() const;

    // Who answers when the server asks for something the keychain does not hold (none: nobody,
    // and such a login fails with kEAUTH). Kept for reconnections.
    void setPrompter(std::shared_ptr<Prompter> prompter);

    // (Re-)opens session and channel; the prompter may be asked. Throws PosixError.
    void connect();
    // For a check of credentials before they are stored: connections use `secret` instead of
    // the account's keychain item, log in with its key and password alone (no ssh-agent, no key
    // files) and write nothing to the keychain. Its host key must be trusted by the secret's
    // hostKey, another account of the server or known_hosts, as for any connection. Set before
    // connect().
    void useSecret(const SFTPSecret& secret);
    // Closes every open remote file, then the session. Never fails, and returns within
    // kCloseWait plus a moment when the server does not answer.
    void close();

    // Before connect(): the settings every channel of this connection gets.
    void configure(const ConnectionSettings& settings);
    ConnectionSettings settings() const;
    // Told of every change of the link, from any thread, with no lock of the connection held.
    // Set once before connect().
    void setLinkListener(LinkListener listener);
    Link link() const;

    // The current SFTP channel for names, if any (it may have died since).
    std::shared_ptr<Client> sftp() const;
    // Channels of the current session that are active (tests, the log).
    std::size_t activeChannels() const;
    // The channel for names, for a remote step: the current one when it is active, otherwise a
    // fresh one from connect(). While offline, EHOSTDOWN at once; a server found gone, or a
    // connection that fails for want of the server, makes the connection offline. Throws
    // PosixError.
    std::shared_ptr<Client> channel();

    // ---- The path's open files ----
    // The table of one open file per path, bound to the session it was opened on: dropped with
    // the session on a reconnection or when the server is gone, closed by close() before the
    // session. The volume uses it only through its OpenFiles (sftp-module/volume/OpenFiles.h),
    // which decides when a path's file is opened, taken out, moved and closed.
    //
    // The open remote file for a path, opened on demand: read only (flags 0x1) or read and write
    // (0x3), never created. A writable entry serves reads too; asking for a writable file where a
    // read-only one is open closes the read-only one. Throws what connect() or the OPEN throws.
    OpenFile handle(const std::string& path, bool writable);
    // The path's file opened for appending (write and append flags): OpenSSH's server then
    // writes every WRITE at the end of the file as it is on the server, whatever the offset, so
    // that data another client appended meanwhile is not overwritten. Kept beside the path's own
    // file, and closed, taken out or moved with it. Throws what handle() throws.
    OpenFile appendHandle(const std::string& path);
    // Creates a new file exclusively (OPEN with read, write, create and exclusive flags, the STAT
    // right behind it) and keeps the handle as the path's open file, writable: the first writes
    // go to it, as POSIX promises for open(O_CREAT) even when `initial` permissions forbid
    // writing. Returns the new file's attributes. Throws what the OPEN throws; an existing name
    // is a StatusError from the server.
    Attributes createFile(const std::string& path, const Attributes& initial);
    // Takes the open file of a path out of the table without closing it: the caller owns it from
    // now on (a file that keeps its data after its name is removed). Absent when none is open.
    // The path's file for appending, if any, is closed: nobody else can reach a file without a
    // name, so its appends need no help from the server.
    std::optional<OpenFile> takeHandle(const std::string& path);
    // The path's writable file and, when the pool has several file channels, a handle of the
    // same file on each of the others (opened for writing only, never creating or truncating),
    // opened at the first call and kept, moved and closed with the path's file. The first is the
    // path's file. A handle that cannot be opened is left out (logged). Throws what handle()
    // throws.
    std::vector<OpenFile> writeLanes(const std::string& path);
    // The handles of the path's file that exist now (the path's file first), without opening
    // any: those an fsync goes to. Empty when none is open.
    std::vector<OpenFile> openLanes(const std::string& path) const;
    // Reads a byte range of an open file (Client::readRange), into `range`. When the file is
    // closed under the read because its path's read-only file gave way to a read-write one (see
    // handle()), the read goes on from where it got to with the file `current()` names, up to
    // kReadReopens times; any other failure is thrown.
    void readRange(OpenFile file, Client::RangeRead& range,
                   const std::function<OpenFile()>& current);
    static constexpr int kReadReopens = 3;
    // Closes and forgets the file of a path, if there is one. Never fails.
    void closeHandle(const std::string& path);
    // After a rename of `from` to `to`: the files of `from` and below move to the new paths.
    void renameHandle(const std::string& from, const std::string& to);

    // A file channel of the current session for requests that keep no file in the table
    // (files fetched ahead of their reader): the least busy one. Null without a session or
    // while offline; never connects.
    std::shared_ptr<Client> fileChannel() const;

    // Inspection (tests): number of open files, and whether the one of a path is writable.
    std::size_t handleCount() const;
    std::optional<bool> handleWritable(const std::string& path) const;

  private:
    // An SSH session and its channels. The first transport owns the session (the others are
    // its further channels, SshChannelTransport::addChannel); `client` is the channel for names.
    struct Session {
        std::shared_ptr<SshChannelTransport> transport;
        std::shared_ptr<Client> client;
        std::vector<std::shared_ptr<SshChannelTransport>> more;  // further channels
        std::vector<std::shared_ptr<Client>> files;              // their clients
        mutable std::atomic<std::size_t> turn{0};
        // The channel a file is opened on: the least busy active one of `files` (in turn among
        // equals), else `client`.
        std::shared_ptr<Client> forFile() const;
        // Ends every channel; the further ones first, then the one that owns the session.
        void shutdown(bool graceful);
        std::size_t active() const;
    };
    struct Entry {
        std::shared_ptr<RemoteFile> file;
        bool writable = false;
        std::shared_ptr<Session> session;  // the session the file was opened on
        std::shared_ptr<Client> client;    // and its channel
        // Handles of the same file on the session's other file channels (writeLanes()).
        std::vector<OpenFile> lanes;
        bool lanesOpened = false;
    };
    // Defined in Connection.cpp.
    struct Authentication;
    struct SessionGuard;
    struct SetupFailure {
        err::Code code;
        std::string description;
    };

    // connect(); `mayAsk`: whether the prompter may be asked. A remote step that finds the
    // session gone connects without asking, so that no caller waits on a question: a login that
    // wants an answer then throws AnswerWanted, and the background retry asks.
    void connectAttempt(bool mayAsk);
    // connect()'s attempt, and its steps in the order it takes them.
    void connectOnce(bool mayAsk);
    // What a login the user answered asked to keep (a typed password, a key file's passphrase)
    // goes into the account's keychain item.
    void keepAnswers(SFTPSecret& secret, LoginResult& kept) const;
    // The files of the current session are forgotten without CLOSE; the session is closed.
    void dropSession();
    // The account's stored secret; an empty one when there is no item; logs and throws EAUTH
    // when it cannot be read (a locked keyring, no Secret Service, data that does not decode).
    static SFTPSecret readSecret(const std::string& key);
    // The authentication method, from the secret, before anything goes over the network: the
    // private key is opened here (PrivateKeyError).
    static void authenticationFor(const SFTPSecret& secret, Authentication& auth);
    // A new libssh session with this connection's options, for the host, port and user that
    // the client configuration resolves the URL's to.
    static SessionGuard newSession(const SshTarget& target);
    // TCP, version exchange and key exchange, bounded by the time-out.
    static void exchangeKeys(ssh_session_struct* session);
    // The server's host key against the trusted one, another account's of the same server and
    // known_hosts (HostTrust.h); UntrustedHostKey when none trusts it. A key trusted from
    // elsewhere is stored as the account's hostKey in `secret` and the keychain.
    void verifyHostKey(ssh_session_struct* session, HostKeyCheck& check, SFTPSecret& secret,
                       const SshTarget& target, bool checking) const;
    // User authentication (Authentication.h); a refusal is EAUTH. Returns what the user asked
    // to keep.
    LoginResult authenticate(ssh_session_struct* session, Authentication& auth,
                             const SshTarget& target, bool mayAsk, bool checking) const;
    // The session channel, the "sftp" subsystem and the SFTP handshake; from here on the I/O
    // thread drives the session.
    static std::shared_ptr<Session> openSftpChannel(SessionGuard& guard, std::size_t channels);
    // Makes the new session the current one.
    void adopt(const std::shared_ptr<Session>& session);
    // The server is gone: drops the session, tells the listener and tries again in the
    // background until a connection succeeds or close() ran.
    void goOffline(const std::string& why);
    void retryInBackground();
    void announce(Link link, std::chrono::system_clock::time_point since);
    // The code and log text of a failed attempt.
    static SetupFailure classifyFailure(const std::exception& failure);

    // The current session, connecting when there is none, for a file to be opened on.
    std::shared_ptr<Session> sessionToOpenOn();
    // Whether the entry may be handed out for a request (`writable`: for writing). mutex_ held.
    bool usableLocked(const Entry& entry, bool writable) const;
    // Puts `fresh` into the table for `key` unless a usable entry is there (or `replace`);
    // closes the loser.
    OpenFile install(const std::string& key, Entry fresh, bool writable, bool replace);
    static void closeFile(const Entry& entry);
    // Closes without waiting: for entries taken out under the lock by a caller that must not wait.
    static void closeFileAsync(const Entry& entry);
    // The table key of a path's file for appending: below the path, under a name no path has,
    // so that moving or dropping everything at or below the path takes it along.
    static std::string appendKey(const std::string& path) { return path + "/\x01append"; }

    // Guards ssh_, handles_ and connecting_, and only them: each use is a few steps on these
    // fields. It is never held across a remote request, a wait for the network or a session's
    // shutdown; whatever those need is copied or moved out of the fields under the lock first.
    const bool userStated_;
    const bool portStated_;

    mutable std::mutex mutex_;
    std::shared_ptr<Prompter> prompter_;       // guarded by mutex_
    std::shared_ptr<const SFTPSecret> given_;  // guarded by mutex_; see useSecret()
    // The current session; ssh and sftp are present together. Replaced by connect(), taken by
    // close().
    std::shared_ptr<Session> ssh_;
    // The open remote file of each path, keyed by the path as the server spells it; an entry
    // names the session its file was opened on.
    std::map<std::string, Entry> handles_;
    // The attempt under way, shared by every connect() that comes while it runs.
    std::optional<std::shared_future<void>> connecting_;
    // Since when the server is gone; absent while it is there. The background retry runs while
    // it is set (close() clears it, which ends the retry); retrying_ while its thread runs.
    std::optional<std::chrono::system_clock::time_point> offlineSince_;
    bool retrying_ = false;
    ConnectionSettings settings_;

    // Guards listener_; held while it is called, so that a listener is never called after
    // setLinkListener() replaced it, and calls do not overlap.
    std::mutex listenerMutex_;
    LinkListener listener_;
};

}  // namespace veldrin::sftp
