// The SSH session of a volume, the SFTP channel on it, and the remote files open on that channel.
//
// Every operation runs on the caller's thread (a task of the volume) and blocks it while it waits
// for the server. The connection's own state is guarded by a mutex that is held only for a few
// steps and never across a wait for the network, so operations of several tasks overlap and
// their requests are outstanding on the one channel together.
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

#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sftp-module/session/sftp/Client.h"

namespace veldrin::sftp {

class SshChannelTransport;
class HostKeyCheck;
struct SFTPSecret;

// An open remote file and the SFTP client (channel) it was opened on; requests on the file go
// to that client.
struct OpenFile {
    std::shared_ptr<Client> client;
    std::shared_ptr<RemoteFile> file;
};

class Connection {
  public:
    // SSH protocol settings, fixed for every connection.
    static constexpr const char* kKeyExchange =
        "ecdh-sha2-nistp384,ecdh-sha2-nistp256,ecdh-sha2-nistp521,curve25519-sha256,"
        "curve25519-sha256@libssh.org";
    static constexpr const char* kHostKeys =
        "ssh-ed25519,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521";
    static constexpr const char* kCiphers = "aes256-gcm@openssh.com,aes128-gcm@openssh.com";
    // Never used with the GCM ciphers; libssh wants one.
    static constexpr const char* kMac = "hmac-sha2-256-etm@openssh.com";
    // RSA keys sign with SHA-2 (current OpenSSH servers refuse SHA-1 "ssh-rsa" signatures).
    static constexpr const char* kPublicKeyTypes = "ssh-ed25519,rsa-sha2-512,rsa-sha2-256";
    static constexpr long kTimeoutSeconds = 15;
    // How long close() waits for the server to answer the CLOSE of the open files.
    static constexpr std::chrono::seconds kCloseWait{3};

    Connection(std::string host, int port, std::string user);
    // Drops the open files without CLOSE and closes the session.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string host;
    const int port;
    const std::string user;
    // user "@" host ":" port
    std::string account() const;

    // (Re-)opens session and channel. Throws PosixError.
    void connect();
    // Closes every open remote file, then the session. Never fails, and returns within
    // kCloseWait plus a moment when the server does not answer.
    void close();

    // The current SFTP channel, if any (it may have died since).
    std::shared_ptr<Client> sftp() const;
    // The channel for a remote step: the current one when it is active, otherwise a fresh one
    // from connect(). Throws PosixError.
    std::shared_ptr<Client> channel();

    // The open remote file for a path, opened on demand: read only (flags 0x1) or read and write
    // (0x3), never created. A writable entry serves reads too. Throws what connect() or the OPEN
    // throws.
    OpenFile handle(const std::string& path, bool writable);
    // Creates a new file exclusively (OPEN with read, write, create and exclusive flags, the STAT
    // right behind it) and keeps the handle as the path's open file, writable: the first writes
    // go to it, as POSIX promises for open(O_CREAT) even when `initial` permissions forbid
    // writing. Returns the new file's attributes. Throws what the OPEN throws; an existing name
    // is a StatusError from the server.
    Attributes createFile(const std::string& path, const Attributes& initial);
    // Takes the open file of a path out of the table without closing it: the caller owns it from
    // now on (a file that keeps its data after its name is removed). Absent when none is open.
    std::optional<OpenFile> takeHandle(const std::string& path);
    // Closes and forgets the file of a path, if there is one. Never fails.
    void closeHandle(const std::string& path);
    // After a rename of `from` to `to`: the files of `from` and below move to the new paths.
    void renameHandle(const std::string& from, const std::string& to);

    // Inspection (tests): number of open files, and whether the one of a path is writable.
    std::size_t handleCount() const;
    std::optional<bool> handleWritable(const std::string& path) const;

  private:
    struct Session {
        std::shared_ptr<SshChannelTransport> transport;
        std::shared_ptr<Client> client;
    };
    struct Entry {
        std::shared_ptr<RemoteFile> file;
        bool writable = false;
        std::shared_ptr<Session> session;  // the channel the file was opened on
    };

    void connectOnce();
    // Puts `fresh` into the table for `key` unless a usable entry is there (or `replace`);
    // closes the loser.
    OpenFile install(const std::string& key, Entry fresh, bool writable, bool replace);
    std::shared_ptr<Session> openSession(const SFTPSecret& secret, HostKeyCheck& check);
    static void closeFile(const Entry& entry);

    mutable std::mutex mutex_;
    std::shared_ptr<Session> ssh_;          // ssh and sftp: present together
    std::map<std::string, Entry> handles_;  // keyed by the path as the server spells it
    std::optional<std::shared_future<void>> connecting_;
};

}  // namespace veldrin::sftp
