#include "sftp-module/session/sftp/Client.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <type_traits>

#include "sftp-module/session/sftp/Wire.h"

namespace veldrin::sftp {

namespace detail {

// One reply as handed to the request it answers: its type, its fields after the id, and for DATA
// the data bytes (which the parser has already taken out).
struct Reply {
    uint8_t type;
    wire::Reader body;
    std::vector<uint8_t>* data;
};

// An outstanding request: completed exactly once, by a reply or by the channel's failure.
struct Pending {
    virtual ~Pending() = default;
    virtual void complete(Reply& reply) noexcept = 0;
    virtual void fail(std::exception_ptr error) noexcept = 0;
};

}  // namespace detail

namespace {

std::atomic<uint64_t> nextSerial{1};

template <class T, class Parse>
struct Typed final : detail::Pending {
    explicit Typed(Parse p)
        : state(std::make_shared<detail::FutureState<T>>()), parse(std::move(p)) {}
    ~Typed() override {
        // Every request is completed or failed before it is dropped; this is only a safety net.
        if (!state->isDone())
            state->setError(std::make_exception_ptr(ConnectionClosed("abgebrochen")));
    }

    void complete(detail::Reply& reply) noexcept override {
        std::exception_ptr error;
        try {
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

[[noreturn]] void unexpected(const detail::Reply& reply, const char* request) {
    throw ProtocolError("unerwartete SFTP-Antwort vom Typ " + std::to_string(reply.type) + " auf " +
                        request);
}

struct Status {
    uint32_t code;
    std::string message;
};

// Message and language tag are read when present: some servers send the code alone.
Status parseStatus(wire::Reader& r) {
    Status s{r.u32(), {}};
    if (!r.atEnd()) {
        s.message = r.string();
        if (!r.atEnd()) r.string();
    }
    return s;
}

// A request whose only answer is a STATUS: anything but OK fails it.
void expectOk(detail::Reply& reply, const char* request) {
    if (reply.type != wire::kStatus) unexpected(reply, request);
    Status s = parseStatus(reply.body);
    if (s.code != status::kOk) throw StatusError(s.code, std::move(s.message));
}

// A STATUS to a request that answers with a value: a refusal. OK carries no value and is as wrong
// as any other unexpected answer.
[[noreturn]] void refused(detail::Reply& reply, const char* request) {
    Status s = parseStatus(reply.body);
    if (s.code == status::kOk)
        throw ProtocolError(std::string("SFTP-Status OK ohne Ergebnis auf ") + request);
    throw StatusError(s.code, std::move(s.message));
}

std::vector<DirEntry> parseName(wire::Reader& r) {
    uint32_t count = r.u32();
    // An entry takes at least its two string lengths and the attribute flags.
    if (count > r.remaining() / 12) throw ProtocolError("SFTP-NAME: Anzahl passt nicht ins Paket");
    std::vector<DirEntry> entries;
    entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        DirEntry e;
        e.filename = r.string();
        e.longname = r.string();
        e.attrs = r.attrs();
        entries.push_back(std::move(e));
    }
    return entries;
}

std::string parseHandle(detail::Reply& reply, const char* request) {
    if (reply.type == wire::kHandle) return reply.body.string();
    if (reply.type == wire::kStatus) refused(reply, request);
    unexpected(reply, request);
}

// A request with a path and nothing else; the id is a placeholder filled in by submit().
std::vector<uint8_t> pathPacket(uint8_t type, const std::string& path) {
    return wire::Writer(type, 8 + path.size()).u32(0).string(path).finish();
}

}  // namespace

// --- Life cycle

std::shared_ptr<Client> Client::create(std::shared_ptr<Transport> transport) {
    if (!transport) throw std::invalid_argument("SFTP-Client ohne Transport");
    return std::make_shared<Client>(PassKey{}, std::move(transport));
}

Client::Client(PassKey, std::shared_ptr<Transport> transport)
    : transport_(std::move(transport)), serial_(nextSerial.fetch_add(1)) {}

Client::~Client() {
    failChannel(Failure::kClosed, "SFTP-Client beendet");
}

bool Client::isActive() const {
    std::lock_guard lock(mutex_);
    return state_ == State::kActive;
}

bool Client::hasOutstandingRequests() const {
    std::lock_guard lock(mutex_);
    return !pending_.empty() || initState_ != nullptr;
}

uint32_t Client::serverVersion() const {
    std::lock_guard lock(mutex_);
    return serverVersion_;
}

std::vector<std::pair<std::string, std::string>> Client::serverExtensions() const {
    std::lock_guard lock(mutex_);
    return serverExtensions_;
}

void Client::closed(const std::string& reason) {
    failChannel(Failure::kClosed, "SFTP-Kanal geschlossen: " + reason);
}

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
        if (state_ == State::kFailed || (onlyIn && state_ != *onlyIn)) return;
        state_ = State::kFailed;
        failure_ = kind;
        failureMessage_ = message;
        pending.swap(pending_);
        init.swap(initState_);
    }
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
        if (state_ != State::kNew) {
            state->setError(state_ == State::kFailed ? makeFailure(failure_, failureMessage_)
                                                     : std::make_exception_ptr(std::logic_error(
                                                           "SFTP-Handshake bereits begonnen")));
            return future;
        }
        state_ = State::kInitSent;
        initState_ = state;
    }
    try {
        transport_->send(wire::Writer(wire::kInit, 4).u32(wire::kProtocolVersion).finish());
    } catch (...) {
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
    version.get();
}

void Client::handleVersion(std::span<const uint8_t> body) {
    uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;
    try {
        wire::Reader r(body);
        version = r.u32();
        while (!r.atEnd()) {
            std::string name = r.string();
            extensions.emplace_back(std::move(name), r.string());
        }
    } catch (const ProtocolError& e) {
        return protocolFailure(std::string("VERSION: ") + e.what());
    }
    std::shared_ptr<detail::FutureState<void>> init;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::kFailed) return;
        if (state_ == State::kInitSent && version == wire::kProtocolVersion) {
            state_ = State::kActive;
            serverVersion_ = version;
            serverExtensions_ = std::move(extensions);
            init.swap(initState_);
        }
    }
    if (!init) {
        return protocolFailure(version == wire::kProtocolVersion
                                   ? std::string("unerwartetes VERSION")
                                   : "Serverversion " + std::to_string(version) +
                                         " nicht unterstuetzt");
    }
    init->setValue();
}

// --- Incoming packets

void Client::receive(const uint8_t* data, size_t size) {
    std::lock_guard receiving(receiveMutex_);
    try {
        while (size > 0 && !dead_.load(std::memory_order_acquire)) {
            switch (stage_) {
                case Stage::kLength: {
                    size_t n = std::min(size, 4 - headHave_);
                    std::memcpy(head_ + headHave_, data, n);
                    headHave_ += n;
                    data += n;
                    size -= n;
                    if (headHave_ < 4) break;
                    length_ = wire::loadU32(head_);
                    // Rejected before anything is allocated: the stream cannot be followed past a
                    // length we will not buffer.
                    if (length_ == 0 || length_ > kMaxPacketLength) {
                        protocolFailure("Paketlaenge " + std::to_string(length_) + " ungueltig");
                        return;
                    }
                    stage_ = Stage::kType;
                    break;
                }
                case Stage::kType:
                    type_ = *data++;
                    --size;
                    head_[4] = type_;
                    headHave_ = 5;
                    if (type_ == wire::kData && length_ >= 9) {
                        stage_ = Stage::kDataHeader;
                    } else {
                        startBody(length_ - 1);
                    }
                    break;
                case Stage::kDataHeader: {
                    size_t n = std::min(size, 13 - headHave_);
                    std::memcpy(head_ + headHave_, data, n);
                    headHave_ += n;
                    data += n;
                    size -= n;
                    if (headHave_ < 13) break;
                    uint32_t dataLength = wire::loadU32(head_ + 9);
                    if (dataLength == length_ - 9) {
                        dataId_ = wire::loadU32(head_ + 5);
                        data_ = std::vector<uint8_t>();
                        data_.reserve(dataLength);
                        want_ = dataLength;
                        stage_ = Stage::kData;
                        if (want_ == 0) finishData();
                    } else {
                        // Not the plain form: read the body as a whole and let the parser judge it.
                        body_.assign(head_ + 5, head_ + 13);
                        want_ = length_ - 9;
                        stage_ = Stage::kBody;
                        if (want_ == 0) finishBody();
                    }
                    break;
                }
                case Stage::kBody: {
                    size_t n = std::min(size, want_);
                    body_.insert(body_.end(), data, data + n);
                    data += n;
                    size -= n;
                    want_ -= n;
                    if (want_ == 0) finishBody();
                    break;
                }
                case Stage::kData: {
                    size_t n = std::min(size, want_);
                    data_.insert(data_.end(), data, data + n);
                    data += n;
                    size -= n;
                    want_ -= n;
                    if (want_ == 0) finishData();
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        protocolFailure(e.what());
    }
}

void Client::startBody(size_t size) {
    body_.clear();
    body_.reserve(size);
    want_ = size;
    stage_ = Stage::kBody;
    if (want_ == 0) finishBody();
}

void Client::finishBody() {
    stage_ = Stage::kLength;
    headHave_ = 0;
    handlePacket(type_, body_);
}

void Client::finishData() {
    stage_ = Stage::kLength;
    headHave_ = 0;
    std::unique_ptr<detail::Pending> pending = takePending(dataId_);
    if (!pending) return;
    detail::Reply reply{wire::kData, wire::Reader(), &data_};
    pending->complete(reply);
}

// The request that a reply with this id answers, taken out of the table. A reply that answers
// nothing outstanding (an id never sent, or answered already) means the server has lost track of
// the requests, so no later reply could be trusted to answer the request its id names: the channel
// is given up.
std::unique_ptr<detail::Pending> Client::takePending(uint32_t id) {
    std::string problem;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::kFailed) return nullptr;
        if (state_ == State::kActive) {
            auto node = pending_.extract(id);
            if (node) return std::move(node.mapped());
            problem = "Antwort auf unbekannte Anfrage " + std::to_string(id);
        } else {
            problem = "Antwort vor VERSION";
        }
    }
    protocolFailure(problem);
    return nullptr;
}

void Client::handlePacket(uint8_t type, std::span<const uint8_t> body) {
    switch (type) {
        case wire::kVersion:
            return handleVersion(body);
        case wire::kStatus:
        case wire::kHandle:
        case wire::kData:
        case wire::kName:
        case wire::kAttrs:
        case wire::kExtendedReply:
            break;
        default:
            return protocolFailure("unbekannter Pakettyp " + std::to_string(type));
    }
    if (body.size() < 4) return protocolFailure("Antwort ohne Kennung");
    std::unique_ptr<detail::Pending> pending = takePending(wire::loadU32(body.data()));
    if (!pending) return;
    detail::Reply reply{type, wire::Reader(body.subspan(4)), nullptr};
    std::vector<uint8_t> data;
    if (type == wire::kData) {
        try {
            auto bytes = reply.body.bytes();
            data.assign(bytes.begin(), bytes.end());
        } catch (...) {
            return pending->fail(std::current_exception());
        }
        reply.data = &data;
    }
    pending->complete(reply);
}

// --- Requests

std::exception_ptr Client::unusableLocked() const {
    if (state_ == State::kFailed) return makeFailure(failure_, failureMessage_);
    return std::make_exception_ptr(std::logic_error("SFTP-Kanal nicht initialisiert"));
}

std::exception_ptr Client::fileError(const RemoteFile& file) const {
    if (file.owner_ != serial_)
        return std::make_exception_ptr(
            std::logic_error("entfernte Datei gehoert zu einem anderen SFTP-Kanal"));
    if (!file.isActive())
        return std::make_exception_ptr(std::logic_error("entfernte Datei ist geschlossen"));
    return nullptr;
}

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
    Future<T> future(pending->state);
    uint32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::kActive) {
            pending->fail(unusableLocked());
            return future;
        }
        do {
            id = nextId_++;
        } while (pending_.contains(id));
        wire::storeU32(packet.data() + 5, id);
        pending_.emplace(id, std::move(pending));
    }
    sendPacket(std::move(packet), id);
    return future;
}

void Client::sendPacket(std::vector<uint8_t> packet, uint32_t id) {
    try {
        transport_->send(std::move(packet));
    } catch (...) {
        std::unique_ptr<detail::Pending> pending;
        {
            std::lock_guard lock(mutex_);
            auto node = pending_.extract(id);
            if (node) pending = std::move(node.mapped());
        }
        if (pending) pending->fail(std::current_exception());
    }
}

Future<Attributes> Client::statAsync(const std::string& path) {
    return submit<Attributes>(pathPacket(wire::kStat, path), [](detail::Reply& r) -> Attributes {
        if (r.type == wire::kAttrs) return r.body.attrs();
        if (r.type == wire::kStatus) refused(r, "STAT");
        unexpected(r, "STAT");
    });
}

Future<std::string> Client::realpathAsync(const std::string& path) {
    return submit<std::string>(pathPacket(wire::kRealpath, path),
                               [](detail::Reply& r) -> std::string {
                                   if (r.type == wire::kStatus) refused(r, "REALPATH");
                                   if (r.type != wire::kName) unexpected(r, "REALPATH");
                                   std::vector<DirEntry> names = parseName(r.body);
                                   std::string joined;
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
    return submit<std::shared_ptr<RemoteFile>>(
        std::move(packet), [serial = serial_](detail::Reply& r) {
            return std::shared_ptr<RemoteFile>(new RemoteFile(serial, parseHandle(r, "OPEN")));
        });
}

Future<std::vector<uint8_t>> Client::readAsync(const RemoteFile& file, uint64_t offset,
                                               uint32_t length) {
    if (auto error = fileError(file)) return failed<std::vector<uint8_t>>(error);
    length = std::min(length, kMaxReadLength);
    auto packet = wire::Writer(wire::kReadPacket, 20 + file.handle().size())
                      .u32(0)
                      .string(file.handle())
                      .u64(offset)
                      .u32(length)
                      .finish();
    return submit<std::vector<uint8_t>>(
        std::move(packet), [length](detail::Reply& r) -> std::vector<uint8_t> {
            if (r.type == wire::kData) {
                if (r.data->size() > length)
                    throw ProtocolError("SFTP-DATA laenger als angefordert (" +
                                        std::to_string(r.data->size()) + " > " +
                                        std::to_string(length) + ")");
                return std::move(*r.data);
            }
            if (r.type == wire::kStatus) {
                Status s = parseStatus(r.body);
                if (s.code == status::kEof) return {};
                if (s.code == status::kOk)
                    throw ProtocolError("SFTP-Status OK ohne Daten auf READ");
                throw StatusError(s.code, std::move(s.message));
            }
            unexpected(r, "READ");
        });
}

Future<void> Client::writeAsync(const RemoteFile& file, uint64_t offset, const uint8_t* data,
                                size_t size) {
    if (auto error = fileError(file)) return failed<void>(error);
    auto packet = wire::Writer(wire::kWritePacket, 24 + file.handle().size() + size)
                      .u32(0)
                      .string(file.handle())
                      .u64(offset)
                      .string(data, size)
                      .finish();
    return submit<void>(std::move(packet), [](detail::Reply& r) { expectOk(r, "WRITE"); });
}

Future<void> Client::closeAsync(RemoteFile& file) {
    if (file.owner_ != serial_) return failed<void>(fileError(file));
    // The file counts as closed from the moment its CLOSE is on its way.
    if (!file.active_.exchange(false, std::memory_order_acq_rel)) {
        auto done = std::make_shared<detail::FutureState<void>>();
        done->setValue();
        return Future<void>(std::move(done));
    }
    return closeHandleAsync(file.handle());
}

Future<void> Client::closeHandleAsync(const std::string& handle) {
    return submit<void>(pathPacket(wire::kClose, handle),
                        [](detail::Reply& r) { expectOk(r, "CLOSE"); });
}

Future<void> Client::mkdirAsync(const std::string& path, const Attributes& attrs) {
    auto packet =
        wire::Writer(wire::kMkdir, 32 + path.size()).u32(0).string(path).attrs(attrs).finish();
    return submit<void>(std::move(packet), [](detail::Reply& r) { expectOk(r, "MKDIR"); });
}

Future<void> Client::removeAsync(const std::string& path) {
    return submit<void>(pathPacket(wire::kRemove, path),
                        [](detail::Reply& r) { expectOk(r, "REMOVE"); });
}

Future<void> Client::rmdirAsync(const std::string& path) {
    return submit<void>(pathPacket(wire::kRmdir, path),
                        [](detail::Reply& r) { expectOk(r, "RMDIR"); });
}

Future<void> Client::renameAsync(const std::string& from, const std::string& to) {
    auto packet = wire::Writer(wire::kRename, 12 + from.size() + to.size())
                      .u32(0)
                      .string(from)
                      .string(to)
                      .finish();
    return submit<void>(std::move(packet), [](detail::Reply& r) { expectOk(r, "RENAME"); });
}

Future<void> Client::setstatAsync(const std::string& path, const Attributes& attrs) {
    auto packet =
        wire::Writer(wire::kSetstat, 32 + path.size()).u32(0).string(path).attrs(attrs).finish();
    return submit<void>(std::move(packet), [](detail::Reply& r) { expectOk(r, "SETSTAT"); });
}

Future<Attributes> Client::fstatAsync(const RemoteFile& file) {
    if (auto error = fileError(file)) return failed<Attributes>(error);
    return submit<Attributes>(pathPacket(wire::kFstat, file.handle()),
                              [](detail::Reply& r) -> Attributes {
                                  if (r.type == wire::kAttrs) return r.body.attrs();
                                  if (r.type == wire::kStatus) refused(r, "FSTAT");
                                  unexpected(r, "FSTAT");
                              });
}

Future<void> Client::fsetstatAsync(const RemoteFile& file, const Attributes& attrs) {
    if (auto error = fileError(file)) return failed<void>(error);
    auto packet = wire::Writer(wire::kFsetstat, 32 + file.handle().size())
                      .u32(0)
                      .string(file.handle())
                      .attrs(attrs)
                      .finish();
    return submit<void>(std::move(packet), [](detail::Reply& r) { expectOk(r, "FSETSTAT"); });
}

namespace {
constexpr const char* kStatvfsExtension = "statvfs@openssh.com";
}  // namespace

bool Client::offersStatvfs() const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, version] : serverExtensions_) {
        if (name == kStatvfsExtension && version == "2") return true;
    }
    return false;
}

Future<FileSystemStatistics> Client::statvfsAsync(const std::string& path) {
    auto packet = wire::Writer(wire::kExtended, 32 + path.size())
                      .u32(0)
                      .string(kStatvfsExtension)
                      .string(path)
                      .finish();
    return submit<FileSystemStatistics>(std::move(packet),
                                        [](detail::Reply& r) -> FileSystemStatistics {
                                            if (r.type == wire::kStatus) refused(r, "STATVFS");
                                            if (r.type != wire::kExtendedReply)
                                                unexpected(r, "STATVFS");
                                            FileSystemStatistics st;
                                            st.blockSize = r.body.u64();
                                            st.fragmentSize = r.body.u64();
                                            st.blocks = r.body.u64();
                                            st.freeBlocks = r.body.u64();
                                            st.availableBlocks = r.body.u64();
                                            st.files = r.body.u64();
                                            st.freeFiles = r.body.u64();
                                            st.availableFiles = r.body.u64();
                                            st.fileSystemID = r.body.u64();
                                            st.flags = r.body.u64();
                                            st.nameMax = r.body.u64();
                                            return st;
                                        });
}

Future<std::string> Client::opendirAsync(const std::string& path) {
    return submit<std::string>(pathPacket(wire::kOpendir, path),
                               [](detail::Reply& r) { return parseHandle(r, "OPENDIR"); });
}

Future<std::optional<std::vector<DirEntry>>> Client::readdirAsync(const std::string& handle) {
    return submit<std::optional<std::vector<DirEntry>>>(
        pathPacket(wire::kReaddir, handle),
        [](detail::Reply& r) -> std::optional<std::vector<DirEntry>> {
            if (r.type == wire::kName) return parseName(r.body);
            if (r.type == wire::kStatus) {
                Status s = parseStatus(r.body);
                if (s.code == status::kEof) return std::nullopt;
                if (s.code == status::kOk)
                    throw ProtocolError("SFTP-Status OK ohne Eintraege auf READDIR");
                throw StatusError(s.code, std::move(s.message));
            }
            unexpected(r, "READDIR");
        });
}

// --- Blocking forms

Attributes Client::stat(const std::string& path) {
    return statAsync(path).get();
}

std::string Client::realpath(const std::string& path) {
    return realpathAsync(path).get();
}

std::shared_ptr<RemoteFile> Client::open(const std::string& path, uint32_t flags,
                                         const Attributes& attrs) {
    return openAsync(path, flags, attrs).get();
}

std::vector<uint8_t> Client::read(RemoteFile& file, uint64_t offset, uint32_t length) {
    return readAsync(file, offset, length).get();
}

void Client::write(RemoteFile& file, uint64_t offset, const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        size_t piece = std::min(size - sent, kMaxWriteChunk);
        writeAsync(file, offset + sent, data + sent, piece).get();
        sent += piece;
    }
}

void Client::writePipelined(RemoteFile& file, uint64_t offset, const uint8_t* data, size_t size,
                            size_t window) {
    if (window == 0) window = 1;
    std::deque<Future<void>> inflight;
    std::exception_ptr firstError;
    // Takes the answer of the oldest piece; after a failure nothing more is sent, but every piece
    // already sent is still waited for.
    auto settleOldest = [&] {
        try {
            inflight.front().get();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
        inflight.pop_front();
    };
    size_t sent = 0;
    while (sent < size && !firstError) {
        if (inflight.size() >= window) {
            settleOldest();
            continue;
        }
        size_t piece = std::min(size - sent, kMaxWriteChunk);
        inflight.push_back(writeAsync(file, offset + sent, data + sent, piece));
        sent += piece;
    }
    while (!inflight.empty()) settleOldest();
    if (firstError) std::rethrow_exception(firstError);
}

void Client::close(RemoteFile& file) {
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

void Client::setstat(const std::string& path, const Attributes& attrs) {
    setstatAsync(path, attrs).get();
}

std::vector<DirEntry> Client::listDirectory(const std::string& path) {
    std::string handle = opendirAsync(realpath(path)).get();
    std::vector<DirEntry> entries;
    size_t nameBytes = 0;
    size_t emptyInARow = 0;
    // Several READDIRs go out together; their batches are joined in the order they were asked
    // for, which is the order the server read the directory in.
    std::deque<Future<std::optional<std::vector<DirEntry>>>> inflight;
    auto drain = [&] {
        for (auto& f : inflight) {
            try {
                f.get();
            } catch (...) {
                // Only the first error is reported.
            }
        }
        inflight.clear();
    };
    try {
        for (size_t i = 0; i < kReaddirWindow; ++i) inflight.push_back(readdirAsync(handle));
        while (!inflight.empty()) {
            auto batch = inflight.front().get();
            inflight.pop_front();
            if (!batch) break;  // end of the directory
            if (batch->empty()) {
                if (++emptyInARow >= kMaxEmptyBatches) {
                    throw ProtocolError("READDIR: " + std::to_string(emptyInARow) +
                                        " leere Antworten ohne Verzeichnisende");
                }
            } else {
                emptyInARow = 0;
            }
            for (const auto& e : *batch) nameBytes += e.filename.size() + e.longname.size();
            if (entries.size() + batch->size() > kMaxListingEntries ||
                nameBytes > kMaxListingNameBytes) {
                throw LimitError("Verzeichnisliste zu gross (ueber " +
                                 std::to_string(kMaxListingEntries) + " Eintraege oder " +
                                 std::to_string(kMaxListingNameBytes / (1024 * 1024)) +
                                 " MiB Namen)");
            }
            entries.insert(entries.end(), std::make_move_iterator(batch->begin()),
                           std::make_move_iterator(batch->end()));
            inflight.push_back(readdirAsync(handle));
        }
        drain();
    } catch (...) {
        drain();
        try {
            closeHandleAsync(handle).get();
        } catch (...) {
            // The listing's own error is the one that matters.
        }
        throw;
    }
    // The listing is complete; a CLOSE that fails now (the channel ending, say) does not undo it.
    try {
        closeHandleAsync(handle).get();
    } catch (const std::exception&) {
    }
    removeRepeatedNames(entries);
    return entries;
}

// A directory holds each name once; a server that sends a name twice in one listing (a broken or
// hostile one) must not make two items of it. The first entry stays, the order is kept.
void Client::removeRepeatedNames(std::vector<DirEntry>& entries) {
    if (entries.size() < 2) return;
    std::vector<uint32_t> order(entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return entries[a].filename < entries[b].filename;
    });
    std::vector<bool> repeated(entries.size(), false);
    bool any = false;
    for (size_t i = 1; i < order.size(); ++i) {
        if (entries[order[i]].filename == entries[order[i - 1]].filename) {
            repeated[order[i]] = true;
            any = true;
        }
    }
    if (!any) return;
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (repeated[i]) continue;
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.resize(kept);
}

}  // namespace veldrin::sftp
