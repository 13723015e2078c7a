#include "sftp-module/session/sftp/RangeRead.h"

#include <algorithm>
#include <cstring>

namespace veldrin::sftp {

ReadAnswer classifyAnswer(std::uint64_t at, std::uint32_t asked, std::size_t got,
                          std::optional<std::uint64_t> knownSize) {
    if (got >= asked) return ReadAnswer::kFull;
    if (got == 0) return ReadAnswer::kEnd;
    if (knownSize && at + got >= *knownSize) return ReadAnswer::kEnd;
    return ReadAnswer::kShort;
}

bool RangeRead::take(std::uint64_t at, std::uint32_t asked, std::span<const std::uint8_t> data) {
    const std::uint64_t from = position();
    // A gap before this answer: nothing of it can be taken yet.
    if (at > from) return false;
    const std::uint64_t answerEnd = at + data.size();
    const std::uint64_t rangeEnd = offset + length;
    if (answerEnd > from && from < rangeEnd) {
        const auto n = static_cast<std::size_t>(std::min(answerEnd, rangeEnd) - from);
        const std::size_t stored = std::min(n, space - copied);
        if (stored > 0) std::memcpy(out + copied, data.data() + (from - at), stored);
        copied += stored;
        received += n;
    }
    if (data.size() >= asked) return true;
    const auto size = (!data.empty() && knownSize) ? knownSize() : std::nullopt;
    switch (classifyAnswer(at, asked, data.size(), size)) {
        case ReadAnswer::kFull:
            return true;
        case ReadAnswer::kEnd:
            atEnd = true;
            return false;
        case ReadAnswer::kShort:
            break;
    }
    return false;
}

}  // namespace veldrin::sftp
