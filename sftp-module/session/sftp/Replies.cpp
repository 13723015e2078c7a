// The incoming side of the SFTP client: the packet parser that follows the server's byte stream,
// the matching of each reply to its outstanding request, and the decoding of the reply packets'
// fields.
#include "sftp-module/session/sftp/Replies.h"

#include <algorithm>
#include <cstring>

#include "sftp-module/session/sftp/Client.h"
#include "sftp-module/session/sftp/Wire.h"

namespace veldrin::sftp {

namespace detail {

// Declared [[noreturn]], which is why parseHandle, parseData and parseBatch may end in a call to
// it without returning a value.
void unexpected(const Reply& reply, const char* request) {
    throw ProtocolError("unerwartete SFTP-Antwort vom Typ " + std::to_string(reply.type) + " auf " +
                        request);
}

// A body that ends after the code gives an empty message. Once a message begins it must be whole,
// as must a language tag after it: a cut string throws ProtocolError from the Reader. The tag is
// read and dropped.
Status parseStatus(wire::Reader& r) {
    Status s{r.u32(), {}};
    if (!r.atEnd()) {
        s.message = r.string();
        if (!r.atEnd()) r.string();
    }
    return s;
}

// Two kinds of failure leave here: ProtocolError for a reply that makes no sense, StatusError with
// the server's own code and message for a request it turned down.
void expectOk(Reply& reply, const char* request) {
    if (reply.type != wire::kStatus) unexpected(reply, request);
    Status s = parseStatus(reply.body);
    if (s.code != status::kOk) throw StatusError(s.code, std::move(s.message));
}

// Reads the body as a STATUS without looking at the type, so the caller must have checked for
// kStatus first.
void refused(Reply& reply, const char* request) {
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
    // The check above bounds this allocation: with 40 bytes left, 40 / 12 = 3, so a claimed count
    // of 4 throws before anything is reserved. A count of 0 passes and gives an empty vector,
    // which parseBatch hands on as a batch, not as the end.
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

std::string parseHandle(Reply& reply, const char* request) {
    if (reply.type == wire::kHandle) return reply.body.string();
    if (reply.type == wire::kStatus) refused(reply, request);
    unexpected(reply, request);
}

// The reads follow the order of the fields on the wire, eleven uint64 or 88 bytes; moving one
// would shift the values after it. A shorter body throws from the Reader.
FileSystemStatistics parseStatvfs(Reply& r) {
    if (r.type == wire::kStatus) refused(r, "STATVFS");
    if (r.type != wire::kExtendedReply) unexpected(r, "STATVFS");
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
}

std::vector<uint8_t> parseData(Reply& r, uint32_t length) {
    if (r.type == wire::kData) {
        if (r.data->size() > length)
            throw ProtocolError("SFTP-DATA laenger als angefordert (" +
                                std::to_string(r.data->size()) + " > " + std::to_string(length) +
                                ")");
        // Moves the bytes out of the buffer the parser lent, so a reply can be decoded once only.
        // Fewer bytes than asked for are passed on as they are; the caller has to deal with a
        // short read.
        return std::move(*r.data);
    }
    if (r.type == wire::kStatus) {
        Status s = parseStatus(r.body);
        if (s.code == status::kEof) return {};
        if (s.code == status::kOk) throw ProtocolError("SFTP-Status OK ohne Daten auf READ");
        throw StatusError(s.code, std::move(s.message));
    }
    unexpected(r, "READ");
}

// An engaged but empty result means the server sent a NAME without entries; only EOF gives
// nullopt. listDirectory relies on the difference: it goes on asking after the first and stops at
// the second.
std::optional<std::vector<DirEntry>> parseBatch(Reply& r) {
    if (r.type == wire::kName) return parseName(r.body);
    if (r.type == wire::kStatus) {
        Status s = parseStatus(r.body);
        if (s.code == status::kEof) return std::nullopt;
        if (s.code == status::kOk) throw ProtocolError("SFTP-Status OK ohne Eintraege auf READDIR");
        throw StatusError(s.code, std::move(s.message));
    }
    unexpected(r, "READDIR");
}

}  // namespace detail

// --- Incoming packets

void Client::receive(const uint8_t* data, size_t size) {
    // Held for the whole chunk, so requests are completed under it too. mutex_ is taken inside it,
    // in takePending and handleVersion; the opposite order could deadlock.
    std::lock_guard receiving(receiveMutex_);
    try {
        while (size > 0 && !dead_.load(std::memory_order_acquire)) {
            switch (stage_) {
                case Stage::kLength: {
                    // Chunks end anywhere in a packet, so the progress is kept in members between
                    // calls. If 3 length bytes came last time, headHave_ is 3 and just 1 more is
                    // taken now.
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
                    // Kept in head_ so that its offsets are those of the packet: length at 0, type
                    // at 4, id at 5, data length at 9.
                    head_[4] = type_;
                    headHave_ = 5;
                    // 9 is type, id and data length (1 + 4 + 4). A shorter DATA packet has no full
                    // header, and waiting for one would eat into the next packet, so it goes the
                    // way of an ordinary body.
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
                    // The plain form: the data fills the rest of the packet exactly, as with
                    // length_ 109 and dataLength 100. Such data is collected straight into data_,
                    // without the copy out of body_ that handlePacket makes.
                    if (dataLength == length_ - 9) {
                        dataId_ = wire::loadU32(head_ + 5);
                        // A new vector, since parseData may have moved the last one's storage
                        // away.
                        data_ = std::vector<uint8_t>();
                        data_.reserve(dataLength);
                        want_ = dataLength;
                        stage_ = Stage::kData;
                        // The loop runs only while bytes are left, so without this an empty DATA
                        // reply would wait for the next packet to arrive before it completes its
                        // request.
                        if (want_ == 0) finishData();
                    } else {
                        // Not the plain form: read the body as a whole and let the parser judge it.
                        body_.assign(head_ + 5, head_ + 13);
                        // body_ already has the 8 bytes of id and data length. For length_ 20 the
                        // body is 19 bytes, of which 11 are still to come.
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
        // An allocation that fails, for instance, leaves the parser in the middle of a packet, so
        // the whole channel fails and not one request.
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

// The stage is reset before the packet is handled, so the parser already expects a new length
// whatever the handling does. The Reader given to the request points into body_, which the next
// packet overwrites: what the request keeps must be copied out during complete().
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
    // The Reader is empty here; a DATA reply is decoded through the data pointer alone.
    detail::Reply reply{wire::kData, wire::Reader(), &data_};
    pending->complete(reply);
}

// The request that a reply with this id answers, taken out of the table. A reply that answers
// nothing outstanding (an id never sent, or answered already) means the server has lost track of
// the requests, so no later reply could be trusted to answer the request its id names: the channel
// is given up.
std::unique_ptr<detail::Pending> Client::takePending(uint32_t id) {
    // Filled in under the lock but reported after it is released: protocolFailure is called
    // without mutex_ held.
    std::string problem;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::kFailed) return nullptr;
        if (state_ == State::kActive) {
            // Taking the node out under the lock makes the caller its sole owner, and a second
            // reply with the same id finds nothing.
            auto node = pending_.extract(id);
            if (node) {
                noteAnswerTime(std::chrono::steady_clock::now() - node.mapped()->sent);
                return std::move(node.mapped());
            }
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
    // DATA comes this way when its inner length did not match the packet. With 100 bytes present
    // and 90 claimed, the first 90 are delivered; with 110 claimed, bytes() throws.
    if (type == wire::kData) {
        try {
            auto bytes = reply.body.bytes();
            data.assign(bytes.begin(), bytes.end());
        } catch (...) {
            // The packet's borders are still known, so only this request fails. It has left the
            // table already and must be failed here.
            return pending->fail(std::current_exception());
        }
        reply.data = &data;
    }
    pending->complete(reply);
}

void Client::handleVersion(std::span<const uint8_t> body) {
    uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;
    try {
        wire::Reader r(body);
        version = r.u32();
        while (!r.atEnd()) {
            // Read in its own statement: the order in which call arguments are evaluated is not
            // fixed, and two reads in one call could swap name and value.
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
            // Leaves initState_ null, so the future is fulfilled once. A wrong version or a
            // VERSION at the wrong time leaves init null instead and ends in the failure below.
            init.swap(initState_);
        }
    }
    if (!init) {
        return protocolFailure(version == wire::kProtocolVersion
                                   ? std::string("unerwartetes VERSION")
                                   : "Serverversion " + std::to_string(version) +
                                         " nicht unterstuetzt");
    }
    // Done after mutex_ is released, so that whatever this wakes does not run under the lock.
    init->setValue();
}

}  // namespace veldrin::sftp
