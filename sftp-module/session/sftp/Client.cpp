// The SFTP client's life cycle, its handshake, and its requests: every request is registered
// under a fresh id before its packet leaves (submit), and its reply is decoded by the function it
// was submitted with (Replies.h). The blocking forms, the pipelined write and the pipelined read
// of a byte range are built from the asynchronous ones. The incoming side is in Replies.cpp, the
// directory listing in Listing.cpp.
#include "sftp-module/session/sftp/Client.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "sftp-module/session/sftp/Replies.h"
#include "sftp-module/session/sftp/Wire.h"

namespace veldrin::sftp {

namespace {

// Source of the serial each Client takes at construction. A RemoteFile carries its client's
// serial, and fileError() compares the two, so a handle from one channel is not sent over another.
// Counting starts at 1.
std::atomic<uint64_t> nextSerial{1};

// A request in flight whose reply decodes to a T. The base class hides T and the parser's type,
// which lets pending_ hold requests of different result types in one map.
template <class T, class Parse>
struct Typed final : detail::Pending {
    // The state is shared because the caller's future outlives this object, which is dropped once
    // the reply is handled.
    explicit Typed(Parse p)
        : state(std::make_shared<detail::FutureState<T>>()), parse(std::move(p)) {}
    ~Typed() override {
        // Every request is completed or failed before it is dropped; this is only a safety net.
        if (!state->isDone())
            state->setError(std::make_exception_ptr(ConnectionClosed("abgebrochen")));
    }

    // Runs the parser on the reply and turns whatever it throws into the future's error. The
    // method is noexcept, so a parser may throw freely, and the parsers below use that to report
    // refusals.
    void complete(detail::Reply& reply) noexcept override {
        std::exception_ptr error;
        try {
            // A void request still has to run its parser: that is where a refusing STATUS is
            // noticed. There is just no value to hand over.
            if constexpr (std::is_void_v<T>) {
                parse(reply);
                state->setValue();
            } else {
                state->setValue(parse(reply));
            }
            return;
        } catch (...) {
            error = std::current_exception();
        }
        // Handed over outside the catch block, so that this thread keeps no reference to it.
        state->setError(std::move(error));
    }
    void fail(std::exception_ptr error) noexcept override { state->setError(std::move(error)); }

    std::shared_ptr<detail::FutureState<T>> state;
    Parse parse;
};

// A request with a path and nothing else; the id is a placeholder filled in by submit().
std::vector<uint8_t> pathPacket(uint8_t type, const std::string& path) {
    // The 8 covers four bytes for the id and four for the string's length; "/tmp" gives 12.
    // Requests that carry one handle in place of a path have the same layout and are built here
    // too.
    return wire::Writer(type, 8 + path.size()).u32(0).string(path).finish();
}

}  // namespace

// --- Life cycle

std::shared_ptr<Client> Client::create(std::shared_ptr<Transport> transport) {
    // Refused here because initAsync() and sendPacket() use transport_ without testing it.
    if (!transport) throw std::invalid_argument("SFTP-Client ohne Transport");
    return std::make_shared<Client>(PassKey{}, std::move(transport));
}

// The atomic fetch_add gives clients created at the same time on different threads different
// serials.
Client::Client(PassKey, std::shared_ptr<Transport> transport)
    : transport_(std::move(transport)), serial_(nextSerial.fetch_add(1)) {}

Client::~Client() {
    // Fails whatever is still outstanding, so that nobody waits on a future whose client is gone.
    // If the channel had failed before, this changes nothing and the earlier error stands.
    failChannel(Failure::kClosed, "SFTP-Client beendet");
}

bool Client::isActive() const {
    std::lock_guard lock(mutex_);
    // A snapshot: the channel may fail right after the lock is released. submit() therefore tests
    // the state again under the lock in which it registers the request.
    return state_ == State::kActive;
}

std::optional<std::chrono::nanoseconds> Client::quickestAnswer() const {
    const std::int64_t ns = quickestNs_.load(std::memory_order_relaxed);
    // The largest value stands for "no answer timed yet". Relaxed order is enough, since the
    // number stands alone and no other data is published through it.
    if (ns == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return std::chrono::nanoseconds(ns);
}

void Client::noteAnswerTime(std::chrono::steady_clock::duration took) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    std::int64_t seen = quickestNs_.load(std::memory_order_relaxed);
    // Keeps the minimum without a lock. A failed exchange reloads seen, and the comparison is made
    // afresh. With 900 stored and 700 to note, another thread may store 600 first; the exchange
    // fails, seen becomes 600, and the loop ends with 600 kept.
    while (ns < seen && !quickestNs_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

bool Client::hasOutstandingRequests() const {
    std::lock_guard lock(mutex_);
    // INIT carries no request id and so is not in pending_; its future waits in initState_ and has
    // to be asked for separately.
    return !pending_.empty() || initState_ != nullptr;
}

size_t Client::outstandingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

uint32_t Client::serverVersion() const {
    std::lock_guard lock(mutex_);
    return serverVersion_;
}

std::vector<std::pair<std::string, std::string>> Client::serverExtensions() const {
    std::lock_guard lock(mutex_);
    // Returned as a copy made under the lock, so the caller can go through it without holding
    // mutex_.
    return serverExtensions_;
}

std::optional<std::chrono::steady_clock::time_point> Client::oldestOutstanding() const {
    std::lock_guard lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> oldest;
    // The map has no order and ids can wrap round, so neither tells the age; each sent time is
    // compared. The result is empty when no request is waiting, and a handshake under way does not
    // count here.
    for (const auto& [id, pending] : pending_) {
        if (!oldest || pending->sent < *oldest) oldest = pending->sent;
    }
    return oldest;
}

void Client::timedOut(const std::string& reason) {
    // A timeout ends the whole channel, not just the request that was slow: the others fail with
    // the same TimeoutError.
    failChannel(Failure::kTimeout, reason);
}

void Client::closed(const std::string& reason) {
    failChannel(Failure::kClosed, "SFTP-Kanal geschlossen: " + reason);
}

// Builds a new exception object on each call, so every future failed by failChannel() gets one of
// its own. kClosed leaves the switch and shares the final return.
std::exception_ptr Client::makeFailure(Failure kind, const std::string& message) {
    switch (kind) {
        case Failure::kProtocol:
            return std::make_exception_ptr(ProtocolError(message));
        case Failure::kTimeout:
            return std::make_exception_ptr(TimeoutError(message));
        case Failure::kClosed:
            break;
    }
    return std::make_exception_ptr(ConnectionClosed(message));
}

// Ends the channel for good: every outstanding request (and a pending handshake) fails with the
// error, later requests fail with it too, and incoming bytes are ignored. The first failure wins.
void Client::failChannel(Failure kind, const std::string& message, std::optional<State> onlyIn) {
    std::unordered_map<uint32_t, std::unique_ptr<detail::Pending>> pending;
    std::shared_ptr<detail::FutureState<void>> init;
    {
        std::lock_guard lock(mutex_);
        // State and condition are tested under the same lock that changes the state, so nothing
        // can come between. init() passes kInitSent here: if the handshake has just been
        // completed, its late timeout leaves the channel alone.
        if (state_ == State::kFailed || (onlyIn && state_ != *onlyIn)) return;
        state_ = State::kFailed;
        failure_ = kind;
        failureMessage_ = message;
        // The requests are moved out and failed after the lock is released, so that a woken caller
        // does not run into a held mutex_. It also settles ownership: once pending_ is empty, a
        // concurrent sendPacket() finds no entry and cannot complete the same request again.
        pending.swap(pending_);
        init.swap(initState_);
    }
    // Set after the failure's kind and text are in place; the release order lets a thread that
    // reads the flag with acquire order see those as well.
    dead_.store(true, std::memory_order_release);
    if (init) init->setError(makeFailure(kind, message));
    for (auto& [id, p] : pending) p->fail(makeFailure(kind, message));
}

void Client::protocolFailure(const std::string& what) {
    failChannel(Failure::kProtocol, "SFTP-Protokollfehler: " + what);
}

// --- Handshake

Future<void> Client::initAsync() {
    auto state = std::make_shared<detail::FutureState<void>>();
    Future<void> future(state);
    {
        std::lock_guard lock(mutex_);
        // A client makes one handshake in its life. A second call gets its error through the
        // future: the original failure if the channel has failed, otherwise a logic_error. A
        // failed client cannot be started again.
        if (state_ != State::kNew) {
            state->setError(state_ == State::kFailed ? makeFailure(failure_, failureMessage_)
                                                     : std::make_exception_ptr(std::logic_error(
                                                           "SFTP-Handshake bereits begonnen")));
            return future;
        }
        // State and future are stored before INIT leaves, because VERSION may arrive on another
        // thread before send() has returned.
        state_ = State::kInitSent;
        initState_ = state;
    }
    try {
        // Sent outside the lock. The number in this packet is the protocol version; the handshake
        // has no id, which is why it does not go through submit().
        transport_->send(wire::Writer(wire::kInit, 4).u32(wire::kProtocolVersion).finish());
    } catch (...) {
        // Nothing is thrown to the caller: failChannel() puts the error into initState_, which is
        // the state behind the future returned below.
        failChannel(Failure::kClosed,
                    std::string("SFTP-Transport: ") + describeError(std::current_exception()));
    }
    return future;
}

void Client::init(std::chrono::milliseconds timeout) {
    Future<void> version = initAsync();
    if (version.wait_for(timeout) != std::future_status::ready) {
        // Only while still waiting: a VERSION that arrives just now keeps the channel.
        failChannel(Failure::kTimeout,
                    "keine Antwort auf SFTP-INIT nach " + std::to_string(timeout.count()) + " ms",
                    State::kInitSent);
    }
    // Rethrows the timeout just set or any other failure. If VERSION won the race against the
    // timeout, failChannel() did nothing and this takes the handshake's real result.
    version.get();
}

// --- Requests

std::exception_ptr Client::unusableLocked() const {
    // The caller must hold mutex_, which guards the state and the failure read here. Before and
    // during the handshake the answer is a logic_error, since no request may go out ahead of
    // VERSION.
    if (state_ == State::kFailed) return makeFailure(failure_, failureMessage_);
    return std::make_exception_ptr(std::logic_error("SFTP-Kanal nicht initialisiert"));
}

// Returns null when the file may be used. The owner is tested first, because a handle means
// something just to the server session that issued it; another session could know the same bytes
// as a different file.
std::exception_ptr Client::fileError(const RemoteFile& file) const {
    if (file.owner_ != serial_)
        return std::make_exception_ptr(
            std::logic_error("entfernte Datei gehoert zu einem anderen SFTP-Kanal"));
    if (!file.isActive())
        return std::make_exception_ptr(std::logic_error("entfernte Datei ist geschlossen"));
    return nullptr;
}

// Gives back a future that has already failed, so that callers of the asynchronous forms find
// local errors in the same place as the server's refusals.
template <class T>
Future<T> Client::failed(std::exception_ptr error) {
    auto state = std::make_shared<detail::FutureState<T>>();
    state->setError(std::move(error));
    return Future<T>(std::move(state));
}

// Registers the request under a fresh id (written into the packet) before the packet leaves, so
// that its reply always finds it. The packet is sent outside the lock.
template <class T, class Parse>
Future<T> Client::submit(std::vector<uint8_t> packet, Parse parse) {
    auto pending = std::make_unique<Typed<T, Parse>>(std::move(parse));
    // Taken before pending moves into the map; afterwards this function no longer has a hold on
    // the object.
    Future<T> future(pending->state);
    uint32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::kActive) {
            // Failing it under the lock is harmless to waiters, as the future has not been handed
            // out yet.
            pending->fail(unusableLocked());
            return future;
        }
        // Passes over ids that are still waiting once the counter has come round. If it returns to
        // 7 while 7 and 8 are outstanding, the request gets 9. Under an id in use, emplace() would
        // insert nothing and the new request would be lost.
        do {
            id = nextId_++;
        } while (pending_.contains(id));
        // Bytes 0 to 3 hold the packet's length and byte 4 its type, so the id occupies bytes 5 to
        // 8. Each packet given to submit() must therefore start its body with the u32(0)
        // placeholder.
        wire::storeU32(packet.data() + 5, id);
        pending->sent = std::chrono::steady_clock::now();
        pending_.emplace(id, std::move(pending));
    }
    // From here on only the id is used. The request belongs to pending_, and another thread may
    // already have answered or failed it.
    sendPacket(std::move(packet), id);
    return future;
}

// A send that throws fails this one request and leaves the channel's state as it is, unlike a
// failed INIT.
void Client::sendPacket(std::vector<uint8_t> packet, uint32_t id) {
    try {
        transport_->send(std::move(packet));
    } catch (...) {
        std::unique_ptr<detail::Pending> pending;
        {
            std::lock_guard lock(mutex_);
            // Whoever takes the entry out of the map completes it. If failChannel() emptied the
            // map in the meantime, the node is empty and nothing is left to do here.
            auto node = pending_.extract(id);
            if (node) pending = std::move(node.mapped());
        }
        if (pending) pending->fail(std::current_exception());
    }
}

// The parser has three ways out: the attributes, a refusal by the server, or a reply of the wrong
// kind. The last two leave by an exception, which Typed::complete() stores in the future.
Future<Attributes> Client::statAsync(const std::string& path) {
    return submit<Attributes>(pathPacket(wire::kStat, path), [](detail::Reply& r) -> Attributes {
        if (r.type == wire::kAttrs) return r.body.attrs();
        if (r.type == wire::kStatus) detail::refused(r, "STAT");
        detail::unexpected(r, "STAT");
    });
}

// Like statAsync(), but LSTAT describes a symbolic link itself where STAT follows it.
Future<Attributes> Client::lstatAsync(const std::string& path) {
    return submit<Attributes>(pathPacket(wire::kLstat, path), [](detail::Reply& r) -> Attributes {
        if (r.type == wire::kAttrs) return r.body.attrs();
        if (r.type == wire::kStatus) detail::refused(r, "LSTAT");
        detail::unexpected(r, "LSTAT");
    });
}

Future<std::string> Client::readlinkAsync(const std::string& path) {
    return submit<std::string>(pathPacket(wire::kReadlink, path),
                               [](detail::Reply& r) -> std::string {
                                   if (r.type == wire::kStatus) detail::refused(r, "READLINK");
                                   if (r.type != wire::kName) detail::unexpected(r, "READLINK");
                                   std::vector<DirEntry> names = detail::parseName(r.body);
                                   // A link has exactly one target. The test also protects front()
                                   // below from an empty list.
                                   if (names.size() != 1) detail::unexpected(r, "READLINK");
                                   return std::move(names.front().filename);
                               });
}

Future<void> Client::symlinkAsync(const std::string& target, const std::string& linkPath) {
    // The protocol draft puts the link's path first. OpenSSH's server has always read the two the
    // other way round (target first), and so do the servers that follow it; a server that
    // announces OpenSSH's extensions is taken to be one of them.
    const bool openssh = offersOpenSSHExtensions();
    // For a link "/a/l" pointing to "t", a server with OpenSSH's extensions is sent "t", "/a/l";
    // any other is sent "/a/l", "t". Swapping them for the wrong server would try to create the
    // link at the target's name.
    const std::string& first = openssh ? target : linkPath;
    const std::string& second = openssh ? linkPath : target;
    auto packet = wire::Writer(wire::kSymlink, 12 + target.size() + linkPath.size())
                      .u32(0)
                      .string(first)
                      .string(second)
                      .finish();
    return submit<void>(std::move(packet),
                        [](detail::Reply& r) { detail::expectOk(r, "SYMLINK"); });
}

Future<std::string> Client::realpathAsync(const std::string& path) {
    return submit<std::string>(pathPacket(wire::kRealpath, path),
                               [](detail::Reply& r) -> std::string {
                                   if (r.type == wire::kStatus) detail::refused(r, "REALPATH");
                                   if (r.type != wire::kName) detail::unexpected(r, "REALPATH");
                                   std::vector<DirEntry> names = detail::parseName(r.body);
                                   std::string joined;
                                   // The usual reply with one name is returned unchanged. Several
                                   // are joined, so "a" and "b" become "a/b", and an empty list
                                   // gives an empty string.
                                   for (size_t i = 0; i < names.size(); ++i) {
                                       if (i > 0) joined += '/';
                                       joined += names[i].filename;
                                   }
                                   return joined;
                               });
}

Future<std::shared_ptr<RemoteFile>> Client::openAsync(const std::string& path, uint32_t flags,
                                                      const Attributes& attrs) {
    auto packet = wire::Writer(wire::kOpen, 32 + path.size())
                      .u32(0)
                      .string(path)
                      .u32(flags)
                      .attrs(attrs)
                      .finish();
    // The serial is captured by value, so the parser needs no pointer to the client. It stamps the
    // new file with its owner for the later checks in fileError() and closeAsync().
    return submit<std::shared_ptr<RemoteFile>>(std::move(packet), [serial =
                                                                       serial_](detail::Reply& r) {
        return std::shared_ptr<RemoteFile>(new RemoteFile(serial, detail::parseHandle(r, "OPEN")));
    });
}

Future<std::vector<uint8_t>> Client::readAsync(const RemoteFile& file, uint64_t offset,
                                               uint32_t length) {
    if (auto error = fileError(file)) return failed<std::vector<uint8_t>>(error);
    // A longer request is shortened without an error, so the caller must go by the size of the
    // answer. The shortened length is also the one the parser is given.
    length = std::min(length, kMaxReadLength);
    // The 20 bytes are the id (4), the handle's length (4), the offset (8) and the read length
    // (4); the handle itself comes on top.
    auto packet = wire::Writer(wire::kReadPacket, 20 + file.handle().size())
                      .u32(0)
                      .string(file.handle())
                      .u64(offset)
                      .u32(length)
                      .finish();
    return submit<std::vector<uint8_t>>(
        std::move(packet), [length](detail::Reply& r) { return detail::parseData(r, length); });
}

Future<void> Client::writeAsync(const RemoteFile& file, uint64_t offset, const uint8_t* data,
                                size_t size) {
    if (auto error = fileError(file)) return failed<void>(error);
    // The data becomes part of the packet, so the caller's buffer may be reused as soon as this
    // method returns. The size is not cut here; write() and writePipelined() split at
    // kMaxWriteChunk before they call.
    auto packet = wire::Writer(wire::kWritePacket, 24 + file.handle().size() + size)
                      .u32(0)
                      .string(file.handle())
                      .u64(offset)
                      .string(data, size)
                      .finish();
    return submit<void>(std::move(packet), [](detail::Reply& r) { detail::expectOk(r, "WRITE"); });
}

Future<void> Client::closeAsync(RemoteFile& file) {
    // Tests just the owner, not the whole of fileError(): closing a closed file is no error here.
    if (file.owner_ != serial_) return failed<void>(fileError(file));
    // The file counts as closed from the moment its CLOSE is on its way.
    if (!file.active_.exchange(false, std::memory_order_acq_rel)) {
        auto done = std::make_shared<detail::FutureState<void>>();
        done->setValue();
        return Future<void>(std::move(done));
    }
    return closeHandleAsync(file.handle());
}

// Takes the bare handle, so it also serves directory handles from opendirAsync(), which have no
// RemoteFile.
Future<void> Client::closeHandleAsync(const std::string& handle) {
    return submit<void>(pathPacket(wire::kClose, handle),
                        [](detail::Reply& r) { detail::expectOk(r, "CLOSE"); });
}

Future<void> Client::mkdirAsync(const std::string& path, const Attributes& attrs) {
    auto packet =
        wire::Writer(wire::kMkdir, 32 + path.size()).u32(0).string(path).attrs(attrs).finish();
    return submit<void>(std::move(packet), [](detail::Reply& r) { detail::expectOk(r, "MKDIR"); });
}

Future<void> Client::removeAsync(const std::string& path) {
    return submit<void>(pathPacket(wire::kRemove, path),
                        [](detail::Reply& r) { detail::expectOk(r, "REMOVE"); });
}

Future<void> Client::rmdirAsync(const std::string& path) {
    return submit<void>(pathPacket(wire::kRmdir, path),
                        [](detail::Reply& r) { detail::expectOk(r, "RMDIR"); });
}

// Under protocol version 3 a server is expected to refuse when the new name exists;
// posixRenameAsync() is the form that replaces it.
Future<void> Client::renameAsync(const std::string& from, const std::string& to) {
    auto packet = wire::Writer(wire::kRename, 12 + from.size() + to.size())
                      .u32(0)
                      .string(from)
                      .string(to)
                      .finish();
    return submit<void>(std::move(packet), [](detail::Reply& r) { detail::expectOk(r, "RENAME"); });
}

Future<void> Client::setstatAsync(const std::string& path, const Attributes& attrs) {
    auto packet =
        wire::Writer(wire::kSetstat, 32 + path.size()).u32(0).string(path).attrs(attrs).finish();
    return submit<void>(std::move(packet),
                        [](detail::Reply& r) { detail::expectOk(r, "SETSTAT"); });
}

Future<Attributes> Client::fstatAsync(const RemoteFile& file) {
    if (auto error = fileError(file)) return failed<Attributes>(error);
    return submit<Attributes>(pathPacket(wire::kFstat, file.handle()),
                              [](detail::Reply& r) -> Attributes {
                                  if (r.type == wire::kAttrs) return r.body.attrs();
                                  if (r.type == wire::kStatus) detail::refused(r, "FSTAT");
                                  detail::unexpected(r, "FSTAT");
                              });
}

Future<void> Client::fsetstatAsync(const RemoteFile& file, const Attributes& attrs) {
    // The check comes before the packet is built, so a closed or foreign file costs no round trip.
    if (auto error = fileError(file)) return failed<void>(error);
    auto packet = wire::Writer(wire::kFsetstat, 32 + file.handle().size())
                      .u32(0)
                      .string(file.handle())
                      .attrs(attrs)
                      .finish();
    return submit<void>(std::move(packet),
                        [](detail::Reply& r) { detail::expectOk(r, "FSETSTAT"); });
}

namespace {
// Each name serves twice, in the search through the server's list and in the request itself, and
// both must be spelled alike.
constexpr const char* kStatvfsExtension = "statvfs@openssh.com";
constexpr const char* kFsyncExtension = "fsync@openssh.com";
constexpr const char* kPosixRenameExtension = "posix-rename@openssh.com";
constexpr const char* kLsetstatExtension = "lsetstat@openssh.com";
}  // namespace

bool Client::offersOpenSSHExtensions() const {
    std::lock_guard lock(mutex_);
    // Any extension with this ending counts, whatever its version. With an empty list the answer
    // is false, and symlinkAsync() then keeps to the draft's order.
    return std::any_of(serverExtensions_.begin(), serverExtensions_.end(),
                       [](const auto& e) { return e.first.ends_with("@openssh.com"); });
}

bool Client::offersPosixRename() const {
    return offersExtension(kPosixRenameExtension, "1");
}

bool Client::offersLsetstat() const {
    return offersExtension(kLsetstatExtension, "1");
}

// Does not ask whether the server offers the extension; callers find that out with
// offersPosixRename() first.
Future<void> Client::posixRenameAsync(const std::string& from, const std::string& to) {
    // The 40 bytes are the id (4), the extension name with its length (4 + 24) and the lengths of
    // the two paths (4 + 4).
    auto packet = wire::Writer(wire::kExtended, 40 + from.size() + to.size())
                      .u32(0)
                      .string(kPosixRenameExtension)
                      .string(from)
                      .string(to)
                      .finish();
    return submit<void>(std::move(packet),
                        [](detail::Reply& r) { detail::expectOk(r, "POSIX-RENAME"); });
}

Future<void> Client::lsetstatAsync(const std::string& path, const Attributes& attrs) {
    auto packet = wire::Writer(wire::kExtended, 64 + path.size())
                      .u32(0)
                      .string(kLsetstatExtension)
                      .string(path)
                      .attrs(attrs)
                      .finish();
    return submit<void>(std::move(packet),
                        [](detail::Reply& r) { detail::expectOk(r, "LSETSTAT"); });
}

bool Client::offersExtension(std::string_view name, std::string_view version) const {
    std::lock_guard lock(mutex_);
    for (const auto& [offered, offeredVersion] : serverExtensions_) {
        // Name and version must both match exactly, as text. A server that announced version "2"
        // of an extension wanted as "1" counts as not offering it, since another version may lay
        // out its request differently.
        if (offered == name && offeredVersion == version) return true;
    }
    return false;
}

bool Client::offersStatvfs() const {
    return offersExtension(kStatvfsExtension, "2");
}

bool Client::offersFsync() const {
    return offersExtension(kFsyncExtension, "1");
}

Future<void> Client::fsyncAsync(const RemoteFile& file) {
    // A closed file is refused, so a caller who wants the data flushed has to do this before
    // closeAsync().
    if (auto error = fileError(file)) return failed<void>(error);
    auto packet = wire::Writer(wire::kExtended, 32 + file.handle().size())
                      .u32(0)
                      .string(kFsyncExtension)
                      .string(file.handle())
                      .finish();
    return submit<void>(std::move(packet), [](detail::Reply& r) { detail::expectOk(r, "FSYNC"); });
}

Future<FileSystemStatistics> Client::statvfsAsync(const std::string& path) {
    auto packet = wire::Writer(wire::kExtended, 32 + path.size())
                      .u32(0)
                      .string(kStatvfsExtension)
                      .string(path)
                      .finish();
    return submit<FileSystemStatistics>(std::move(packet), detail::parseStatvfs);
}

Future<std::string> Client::opendirAsync(const std::string& path) {
    // The handle comes back as a plain string that owns nothing, so whoever opened the directory
    // has to pass it to closeHandleAsync().
    return submit<std::string>(pathPacket(wire::kOpendir, path),
                               [](detail::Reply& r) { return detail::parseHandle(r, "OPENDIR"); });
}

// One reply carries a batch, not necessarily the whole directory, so a listing repeats this call
// with the same handle.
Future<std::optional<std::vector<DirEntry>>> Client::readdirAsync(const std::string& handle) {
    return submit<std::optional<std::vector<DirEntry>>>(pathPacket(wire::kReaddir, handle),
                                                        detail::parseBatch);
}

// --- Blocking forms

Attributes Client::stat(const std::string& path) {
    // The blocking forms rethrow the future's error from get(). They set no time limit of their
    // own: without an answer, they return when timedOut(), closed() or another failure ends the
    // channel.
    return statAsync(path).get();
}

Attributes Client::lstat(const std::string& path) {
    return lstatAsync(path).get();
}

std::string Client::realpath(const std::string& path) {
    return realpathAsync(path).get();
}

std::shared_ptr<RemoteFile> Client::open(const std::string& path, uint32_t flags,
                                         const Attributes& attrs) {
    return openAsync(path, flags, attrs).get();
}

void Client::readRange(RemoteFile& file, RangeRead& range) {
    struct Piece {
        uint64_t offset;
        uint32_t length;
        Future<std::vector<uint8_t>> data;
    };
    std::vector<Piece> pieces;
    pieces.reserve(kReadWindow);
    while (!range.done()) {
        pieces.clear();
        for (uint64_t at = range.received; at < range.length && pieces.size() < kReadWindow;) {
            auto ask = static_cast<uint32_t>(std::min<uint64_t>(range.length - at, kReadPiece));
            pieces.push_back(
                Piece{range.offset + at, ask, readAsync(file, range.offset + at, ask)});
            at += ask;
        }
        // Every piece is taken, also after the round has ended, so that no answer arrives for a
        // read that is over; only the answers up to the end of the round count.
        std::exception_ptr error;
        bool roundEnded = false;
        for (auto& piece : pieces) {
            std::vector<uint8_t> data;
            try {
                data = piece.data.get();
            } catch (...) {
                if (!error) error = std::current_exception();
                continue;
            }
            if (roundEnded || error) continue;
            if (!range.take(piece.offset, piece.length, data)) roundEnded = true;
        }
        if (error) std::rethrow_exception(error);
    }
}

void Client::close(RemoteFile& file) {
    // Waits for the server's answer, so an error that it reports on closing reaches the caller. A
    // repeated close returns without asking the server.
    closeAsync(file).get();
}

void Client::mkdir(const std::string& path, const Attributes& attrs) {
    mkdirAsync(path, attrs).get();
}

void Client::remove(const std::string& path) {
    removeAsync(path).get();
}

void Client::rmdir(const std::string& path) {
    rmdirAsync(path).get();
}

void Client::rename(const std::string& from, const std::string& to) {
    renameAsync(from, to).get();
}

}  // namespace veldrin::sftp
