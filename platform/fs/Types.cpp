#include "platform/fs/Types.h"

#include <cstdio>

#include "platform/errors/Errno.h"
#include "platform/fs/Reply.h"
#include "platform/log/Log.h"

namespace veldrin::fs {

std::string Error::description() const {
    return err::describe(code_);
}

Error errorForPOSIXError(err::Code code) {
    return Error(code);
}

std::string UUID::uuidString() const {
    // 32 hex digits, 4 hyphens and the terminating NUL make 37.
    char out[37];
    const auto& b = bytes_;
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

FileName FileName::fromString(std::string_view text) {
    return fromBytes(text);
}

FileName FileName::fromBytes(std::string_view bytes) {
    FileName n;
    n.bytes_.assign(bytes.data(), bytes.size());
    return n;
}

namespace {
// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop below, which reads up to p[i + len - 1]. A lone E2 as the last
        // byte needs 3 bytes and is refused here.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // C0 AF decodes to 0x2F, which fits in one byte, so the two-byte form is overlong.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000))
            return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}
}  // namespace

std::optional<std::string> FileName::string() const {
    // An empty name passes and yields an empty string, not nullopt.
    if (!isValidUTF8(bytes_)) return std::nullopt;
    return bytes_;
}

namespace detail {
void reportReplyViolation(const std::string& operation, bool calledTwice) {
    static const log::Logger logger("dev.veldrin.fs", "host");
    if (calledTwice) {
        logger.error("zweite Antwort auf %{public}s verworfen", operation);
    } else {
        logger.error("keine Antwort auf %{public}s", operation);
    }
}
}  // namespace detail

}  // namespace veldrin::fs
