/*
 * Turns field values into the bytes of a packet and back. The Writer appends fields to one buffer
 * behind a gap of four bytes, and finish() puts the length there and gives the buffer away, so it
 * comes last. The Reader walks a pointer through a body it does not own, each read checking the
 * bytes left before it advances. Neither side marks its fields, so they must be read in the order
 * they were written.
 */
#include "sftp-module/session/sftp/Wire.h"

#include <cstring>

#include "sftp-module/session/sftp/Errors.h"

namespace veldrin::sftp::wire {

Writer::Writer(uint8_t type, size_t reserve) {
    buf_.reserve(5 + reserve);
    buf_.resize(4);  // length, filled in by finish()
    buf_.push_back(type);
}

Writer& Writer::u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
}

Writer& Writer::u32(uint32_t v) {
    size_t at = buf_.size();
    buf_.resize(at + 4);
    storeU32(buf_.data() + at, v);
    return *this;
}

Writer& Writer::u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v));
}

Writer& Writer::string(std::string_view s) {
    return string(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Writer& Writer::string(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) throw std::length_error("SFTP-Zeichenkette zu lang");
    u32(static_cast<uint32_t>(size));
    if (size > 0) buf_.insert(buf_.end(), data, data + size);
    return *this;
}

Writer& Writer::attrs(const Attributes& a) {
    // The flags go out first and tell the reader which fields follow; the fields below must keep
    // this order, the same as in Reader::attrs.
    uint32_t flags = 0;
    if (a.size) flags |= kAttrSize;
    if (a.uidGid) flags |= kAttrUidGid;
    if (a.permissions) flags |= kAttrPermissions;
    if (a.times) flags |= kAttrAcModTime;
    if (!a.extended.empty()) flags |= kAttrExtended;
    u32(flags);
    if (a.size) u64(*a.size);
    if (a.uidGid) u32(a.uidGid->first).u32(a.uidGid->second);
    if (a.permissions) u32(*a.permissions);
    if (a.times) u32(a.times->first).u32(a.times->second);
    if (!a.extended.empty()) {
        u32(static_cast<uint32_t>(a.extended.size()));
        for (const auto& [type, data] : a.extended) string(type).string(data);
    }
    return *this;
}

std::vector<uint8_t> Writer::finish() {
    // The length does not count its own four bytes: a buffer of 13 bytes stores 9.
    storeU32(buf_.data(), static_cast<uint32_t>(buf_.size() - 4));
    return std::move(buf_);
}

// Compares counts instead of advancing p_ by n, so a huge length from the wire cannot form a
// pointer past the end.
void Reader::need(size_t n) const {
    if (remaining() < n) throw ProtocolError("SFTP-Paket zu kurz");
}

uint8_t Reader::u8() {
    need(1);
    return *p_++;
}

uint32_t Reader::u32() {
    need(4);
    uint32_t v = loadU32(p_);
    p_ += 4;
    return v;
}

uint64_t Reader::u64() {
    // The high half is read in its own statement, as the operands of | have no fixed order.
    uint64_t hi = u32();
    return (hi << 32) | u32();
}

std::span<const uint8_t> Reader::bytes() {
    uint32_t n = u32();
    need(n);
    // A view into the body, valid only as long as the packet's buffer; string() makes a copy.
    std::span<const uint8_t> s(p_, n);
    p_ += n;
    return s;
}

std::string Reader::string() {
    auto b = bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Attributes Reader::attrs() {
    Attributes a;
    uint32_t flags = u32();
    // Without knowing a flag we would not know the length of its field, nor where the record ends.
    if (flags & ~(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended))
        throw ProtocolError("unbekannte Attribut-Flags im SFTP-Paket");
    if (flags & kAttrSize) a.size = u64();
    if (flags & kAttrUidGid) {
        uint32_t uid = u32();
        a.uidGid = std::pair{uid, u32()};
    }
    if (flags & kAttrPermissions) a.permissions = u32();
    if (flags & kAttrAcModTime) {
        uint32_t atime = u32();
        a.times = std::pair{atime, u32()};
    }
    if (flags & kAttrExtended) {
        uint32_t count = u32();
        // Each pair takes at least its two length fields: a count beyond that cannot be honest.
        if (count > remaining() / 8) throw ProtocolError("SFTP-Attribute: Anzahl zu gross");
        // Bounded by the check above: 20 bytes left allow 20 / 8 = 2 pairs.
        a.extended.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            std::string type = string();
            a.extended.emplace_back(std::move(type), string());
        }
    }
    return a;
}

}  // namespace veldrin::sftp::wire
