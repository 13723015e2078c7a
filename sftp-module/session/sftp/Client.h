// Veldrin's SFTP version 3 client. It knows nothing of SSH: whoever owns the channel (a libssh
// channel in the module, pipes to sftp-server in tests) hands it the bytes that arrive through
// receive() and the end of the channel through closed(), and moves the packets it sends through a
// Transport.
//
// Every request carries a fresh id and the replies are matched by id, so any number of requests
// from any number of threads are outstanding on the one channel at once. The blocking forms wait
// without a time limit and without holding a lock; they wake with ConnectionClosed when the
// channel ends (closed()) and with ProtocolError when the server's input kills the channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sftp-module/session/sftp/Attributes.h"
#include "sftp-module/session/sftp/Errors.h"
#include "sftp-module/session/sftp/Future.h"
#include "sftp-module/session/sftp/RangeRead.h"

namespace veldrin::sftp {

namespace detail {
struct Pending;
struct Reply;
}  // namespace detail

// Moves the client's outgoing packets. Owned by whoever moves the bytes.
class Transport {
  public:
    virtual ~Transport() = default;
    // Hands one complete outgoing packet to the transport. MUST only enqueue: never block and never
    // call back into the Client, because it is called from any thread, including from inside
    // Client::receive() and while the Client's state is being changed.
    virtual void send(std::vector<uint8_t> packet) = 0;
};

// A file opened on the server: the server's handle. Active from the OPEN reply until its CLOSE was
// sent. The flag is not cleared when the channel dies; a request on the file then fails with the
// channel's error. A file belongs to the client that opened it and is refused by any other.
class RemoteFile {
  public:
    bool isActive() const { return active_.load(std::memory_order_acquire); }
    const std::string& handle() const { return handle_; }

  private:
    friend class Client;
    RemoteFile(uint64_t owner, std::string handle) : owner_(owner), handle_(std::move(handle)) {}

    const uint64_t owner_;
    const std::string handle_;
    std::atomic<bool> active_{true};
};

class Client : public std::enable_shared_from_this<Client> {
  public:
    // Largest READ length asked for; longer reads are cut to it (a READ may return less anyway).
    static constexpr uint32_t kMaxReadLength = 1024 * 1024;
    // readRange() asks in READs of this size, up to kReadWindow of them outstanding together:
    // OpenSSH answers at most 261,120 bytes per READ, so asking exactly that fills every answer,
    // and a read of 1 MiB goes out at once.
    static constexpr uint32_t kReadPiece = 261120;
    static constexpr size_t kReadWindow = 8;
    // READDIRs of one listing kept outstanding together. The server answers them in order, each
    // with the next batch; those sent after the end of the directory answer end of file.
    static constexpr size_t kReaddirWindow = 16;
    // Bounds of one listing, far above any real folder: entries, and bytes of names (file names
    // and long names together). A larger listing fails with LimitError instead of taking the
    // memory the server chooses.
    // The entry bound is a setting (setListingLimit); this is its default.
    static constexpr size_t kDefaultListingEntries = 2'000'000;
    static constexpr size_t kMaxListingNameBytes = 256 * 1024 * 1024;
    // READDIR answers in a row that bring no entry before a listing is given up (ProtocolError):
    // a server that never reports the end would otherwise keep it going for ever.
    static constexpr size_t kMaxEmptyBatches = 64;
    // Largest packet accepted from the server (length field), checked before anything is
    // allocated for it: a DATA of kMaxReadLength plus room for headers and large NAME replies.
    static constexpr uint32_t kMaxPacketLength = kMaxReadLength + 256 * 1024;

    static std::shared_ptr<Client> create(std::shared_ptr<Transport> transport);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Called by the transport owner.

    // Bytes from the server as they arrive, split anywhere. Calls are expected from one thread
    // (they are serialised in any case). Replies are completed from inside this call.
    void receive(const uint8_t* data, size_t size);
    // The channel ended. Fails every outstanding request with ConnectionClosed; inactive
    // afterwards.
    void closed(const std::string& reason);

    // True after a successful handshake until closed() ran or the server's input killed the
    // channel.
    bool isActive() const;
    // True while a request (or the handshake) waits for its answer.
    bool hasOutstandingRequests() const;
    // How many requests wait for their answer: how busy the channel is.
    size_t outstandingCount() const;
    // When the oldest request still waiting for its answer was handed to the transport.
    std::optional<std::chrono::steady_clock::time_point> oldestOutstanding() const;
    // The server left a request unanswered for too long: every waiting request fails with
    // TimeoutError, and so does every later one. The server answers in order, so nothing behind
    // the late request can come either.
    void timedOut(const std::string& reason);
    // The most entries one listing may have, "." and ".." not counted (listDirectory throws
    // LimitError beyond).
    void setListingLimit(size_t entries) { listingLimit_.store(entries); }
    size_t listingLimit() const { return listingLimit_.load(); }
    // The shortest time any request so far took from being queued to its answer: the link's
    // round trip plus the server's quickest work, an upper bound of the round trip that comes
    // close to it after a few requests. Absent before the first answer.
    std::optional<std::chrono::nanoseconds> quickestAnswer() const;
    // After the handshake: the version the server announced and its extension pairs.
    uint32_t serverVersion() const;
    std::vector<std::pair<std::string, std::string>> serverExtensions() const;

    // Handshake: sends INIT (version 3) and waits for VERSION at most `timeout`. Throws
    // ConnectionClosed, ProtocolError (also for a version other than 3) or TimeoutError; the last
    // leaves the client inactive.
    void init(std::chrono::milliseconds timeout);
    Future<void> initAsync();

    // Blocking remote operations, from any thread, concurrently. They throw StatusError, or the
    // error that ended the channel (ConnectionClosed, ProtocolError, TimeoutError). A request made
    // before the handshake completed throws std::logic_error, as does a RemoteFile of another
    // client or one that was closed.

    Attributes stat(const std::string& path);
    // The item itself: a symbolic link's own attributes, not its target's.
    Attributes lstat(const std::string& path);
    // The names of the NAME reply joined with "/".
    std::string realpath(const std::string& path);
    // OPENDIR, READDIR until end of file, CLOSE; the batches joined in order. A name that comes
    // again within the listing is kept once (its first entry). Beyond the bounds above, or beyond
    // `maxEntries` when that is lower, it throws LimitError; after kMaxEmptyBatches empty batches
    // in a row, ProtocolError.
    std::vector<DirEntry> listDirectory(const std::string& path,
                                        size_t maxEntries = static_cast<size_t>(-1));
    std::shared_ptr<RemoteFile> open(const std::string& path, uint32_t flags,
                                     const Attributes& attrs);
    // A read of a byte range into the caller's memory, and how far it got (RangeRead.h).
    using RangeRead = sftp::RangeRead;
    // Reads the range in rounds: the rest of the range as READs of kReadPiece bytes, up to
    // kReadWindow of them outstanding at once, the answers taken in offset order by
    // RangeRead::take(). An answer that ends the run (RangeRead.h: short, or the end of the file)
    // ends the round, and the next round asks again from there. Returns when the range is read or
    // the file ends; the first failing READ of a round fails the read, after every READ of the
    // round was answered.
    void readRange(RemoteFile& file, RangeRead& range);
    // CLOSE. The file is inactive from the moment the CLOSE is sent; closing an inactive file
    // sends nothing.
    void close(RemoteFile& file);
    void mkdir(const std::string& path, const Attributes& attrs);
    void remove(const std::string& path);
    void rmdir(const std::string& path);
    // The version 3 RENAME (id, old path, new path).
    void rename(const std::string& from, const std::string& to);

    // Asynchronous primitives, one request each. Errors, including those found before sending,
    // arrive through the future.

    Future<Attributes> statAsync(const std::string& path);
    Future<Attributes> lstatAsync(const std::string& path);
    // The target of a symbolic link, as stored on the server.
    Future<std::string> readlinkAsync(const std::string& path);
    // Makes `linkPath` a symbolic link to `target` (sent in the order the server expects).
    Future<void> symlinkAsync(const std::string& target, const std::string& linkPath);
    Future<std::string> realpathAsync(const std::string& path);
    Future<std::shared_ptr<RemoteFile>> openAsync(const std::string& path, uint32_t flags,
                                                  const Attributes& attrs);
    Future<std::vector<uint8_t>> readAsync(const RemoteFile& file, uint64_t offset,
                                           uint32_t length);
    // One WRITE of all `size` bytes (the caller keeps it within the server's packet limit; OpenSSH
    // takes up to 256 KiB per packet).
    Future<void> writeAsync(const RemoteFile& file, uint64_t offset, const uint8_t* data,
                            size_t size);
    Future<void> closeAsync(RemoteFile& file);
    Future<void> mkdirAsync(const std::string& path, const Attributes& attrs);
    Future<void> removeAsync(const std::string& path);
    Future<void> rmdirAsync(const std::string& path);
    Future<void> renameAsync(const std::string& from, const std::string& to);
    // The attribute flags name exactly the fields present in `attrs`.
    Future<void> setstatAsync(const std::string& path, const Attributes& attrs);
    // The same on an open file: they reach the file even after its name was removed or reused.
    Future<Attributes> fstatAsync(const RemoteFile& file);
    Future<void> fsetstatAsync(const RemoteFile& file, const Attributes& attrs);
    // The figures of the file system that holds `path` ("statvfs@openssh.com"). Only for a
    // server that announced the extension (offersStatvfs()).
    Future<FileSystemStatistics> statvfsAsync(const std::string& path);
    bool offersStatvfs() const;
    // Asks the server to put what was written to the file on its disk ("fsync@openssh.com").
    // Only for a server that announced the extension (offersFsync()).
    Future<void> fsyncAsync(const RemoteFile& file);
    bool offersFsync() const;
    // A rename that replaces an existing destination in one step, as rename(2) does
    // ("posix-rename@openssh.com"). Only for a server that announced it (offersPosixRename()).
    Future<void> posixRenameAsync(const std::string& from, const std::string& to);
    bool offersPosixRename() const;
    // SETSTAT of a symbolic link itself ("lsetstat@openssh.com"), for offersLsetstat() servers.
    Future<void> lsetstatAsync(const std::string& path, const Attributes& attrs);
    bool offersLsetstat() const;
    // Whether the server announced any of OpenSSH's extensions (and so speaks OpenSSH's dialect).
    bool offersOpenSSHExtensions() const;
    // Directory primitives on raw handles: one batch per READDIR, nullopt at end of file.
    Future<std::string> opendirAsync(const std::string& path);
    Future<std::optional<std::vector<DirEntry>>> readdirAsync(const std::string& handle);
    Future<void> closeHandleAsync(const std::string& handle);

  private:
    struct PassKey {};

  public:
    Client(PassKey, std::shared_ptr<Transport> transport);

  private:
    enum class State { kNew, kInitSent, kActive, kFailed };
    // Why the channel was given up. Each waiting request gets its own exception object made from
    // it: an exception_ptr shared by several threads has its count changed inside the
    // uninstrumented C++ run time, where ThreadSanitizer cannot see the synchronisation.
    enum class Failure { kClosed, kProtocol, kTimeout };
    static std::exception_ptr makeFailure(Failure kind, const std::string& message);
    enum class Stage : uint8_t { kLength, kType, kDataHeader, kBody, kData };

    template <class T, class Parse>
    Future<T> submit(std::vector<uint8_t> packet, Parse parse);
    template <class T>
    Future<T> failed(std::exception_ptr error);
    std::exception_ptr fileError(const RemoteFile& file) const;
    bool offersExtension(std::string_view name, std::string_view version) const;
    std::exception_ptr unusableLocked() const;
    void sendPacket(std::vector<uint8_t> packet, uint32_t id);
    static void removeRepeatedNames(std::vector<DirEntry>& entries);

    // `onlyIn`: fail only if the channel is in that state (checked under the same lock).
    void failChannel(Failure kind, const std::string& message,
                     std::optional<State> onlyIn = std::nullopt);
    void protocolFailure(const std::string& what);
    std::unique_ptr<detail::Pending> takePending(uint32_t id);
    void noteAnswerTime(std::chrono::steady_clock::duration took);
    void handleVersion(std::span<const uint8_t> body);
    void handlePacket(uint8_t type, std::span<const uint8_t> body);
    void startBody(size_t size);
    void finishBody();
    void finishData();

    // Set at construction; the transport is safe to call from any thread (Transport::send).
    const std::shared_ptr<Transport> transport_;
    const uint64_t serial_;

    // Guards the fields from state_ to serverExtensions_: the request ids, the outstanding
    // requests and the channel state. Never held while a caller waits, nor while Transport::send
    // runs, nor while a request is completed or failed (they are taken out of pending_ first).
    mutable std::mutex mutex_;
    State state_ = State::kNew;
    Failure failure_ = Failure::kClosed;
    std::string failureMessage_;
    uint32_t nextId_ = 1;
    std::unordered_map<uint32_t, std::unique_ptr<detail::Pending>> pending_;
    std::shared_ptr<detail::FutureState<void>> initState_;
    uint32_t serverVersion_ = 0;
    std::vector<std::pair<std::string, std::string>> serverExtensions_;

    // Incoming byte stream: a packet at a time. DATA bodies go straight into the vector that the
    // READ returns (one copy from the transport's buffer); every other body into body_, whose
    // capacity is kept between packets.
    //
    // receiveMutex_ guards the parser's fields below (stage_ to data_): receive() holds it for
    // the whole call, so concurrent callers take turns. Replies are completed under it; that is
    // safe because completing a request only decodes the reply and sets its future, and never
    // calls receive() again.
    std::mutex receiveMutex_;
    // Set once when the channel is given up (failChannel), read by receive() without a lock.
    std::atomic<bool> dead_{false};
    std::atomic<size_t> listingLimit_{kDefaultListingEntries};
    // quickestAnswer() in nanoseconds; the maximum until the first answer.
    std::atomic<std::int64_t> quickestNs_{std::numeric_limits<std::int64_t>::max()};
    Stage stage_ = Stage::kLength;
    uint8_t head_[13] = {};
    size_t headHave_ = 0;
    uint32_t length_ = 0;
    uint8_t type_ = 0;
    size_t want_ = 0;
    uint32_t dataId_ = 0;
    std::vector<uint8_t> body_;
    std::vector<uint8_t> data_;
};

}  // namespace veldrin::sftp
