// The SFTP version 3 wire format: packet types, attribute flags, and a writer and a reader for
// packets. Every packet is uint32 length, byte type, then the type's fields; integers are big
// endian, strings are uint32 length and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sftp-module/session/sftp/Attributes.h"

namespace veldrin::sftp::wire {

inline constexpr uint32_t kProtocolVersion = 3;

enum PacketType : uint8_t {
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kReadPacket = 5,
    kWritePacket = 6,
    kLstat = 7,
    kFstat = 8,
    kSetstat = 9,
    kFsetstat = 10,
    kOpendir = 11,
    kReaddir = 12,
    kRemove = 13,
    kMkdir = 14,
    kRmdir = 15,
    kRealpath = 16,
    kStat = 17,
    kRename = 18,
    kReadlink = 19,
    kSymlink = 20,
    kStatus = 101,
    kHandle = 102,
    kData = 103,
    kName = 104,
    kAttrs = 105,
    kExtended = 200,
    kExtendedReply = 201,
};

// Attribute flags of the ATTRS record.
inline constexpr uint32_t kAttrSize = 0x00000001;
inline constexpr uint32_t kAttrUidGid = 0x00000002;
inline constexpr uint32_t kAttrPermissions = 0x00000004;
inline constexpr uint32_t kAttrAcModTime = 0x00000008;
inline constexpr uint32_t kAttrExtended = 0x80000000;

// Builds one packet. The length field is filled in by finish().
class Writer {
  public:
    // `reserve` is a hint for the bytes that follow the type (avoids regrowing for WRITE data).
    explicit Writer(uint8_t type, size_t reserve = 64);

    Writer& u8(uint8_t v);
    Writer& u32(uint32_t v);
    Writer& u64(uint64_t v);
    Writer& string(std::string_view s);
    Writer& string(const uint8_t* data, size_t size);
    Writer& attrs(const Attributes& a);

    // The complete packet, length included.
    std::vector<uint8_t> finish();  // moves the bytes out; the writer is empty afterwards

  private:
    std::vector<uint8_t> buf_;
};

// Reads the fields of one packet body. Every read checks the bytes left and throws ProtocolError
// when the body ends early, so a count or length taken from the wire can never read beyond it.
class Reader {
  public:
    Reader() = default;
    explicit Reader(std::span<const uint8_t> body)
        : p_(body.data()), end_(body.data() + body.size()) {}

    uint8_t u8();
    uint32_t u32();
    uint64_t u64();
    std::string string();
    std::span<const uint8_t> bytes();  // a string's bytes, without copying
    Attributes attrs();

    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    bool atEnd() const { return p_ == end_; }

  private:
    void need(size_t n) const;

    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
};

inline uint32_t loadU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void storeU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace veldrin::sftp::wire
