// Names and wire conventions of the agent's interface (VeldrinHelperProtocol.xml), for the agent
// and its clients.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/Errno.h"

namespace veldrin::protocol {

// Well-known bus name of the agent on the session bus.
inline constexpr const char* kAgentBusName = "KX4TQ8WN2D.dev.veldrin.helper";
inline constexpr const char* kAgentObjectPath = "/dev/veldrin/helper";
inline constexpr const char* kAgentInterface = "dev.veldrin.helper.VeldrinHelperProtocol";

// Codes of a mount answer besides 0 (mounted) and the system's error codes.
inline constexpr err::Code kMountModuleMissing{-1};      // no module installed
inline constexpr err::Code kMountModuleSwitchedOff{-2};  // switched off, or no FUSE

// One process that keeps a volume busy, as a line of the blockers answer: the four fields
// joined by U+001F (unit separator), which no process name or path in practice contains.
inline constexpr char kBlockerFieldSeparator = '\x1f';

struct BlockerLine {
    std::string pid;          // decimal
    std::string application;  // the owning application, or the process name
    std::string process;      // the process's own name
    std::string path;         // the working directory or open file on the volume
};

inline std::string joinBlockerLine(const BlockerLine& line) {
    const char separator = kBlockerFieldSeparator;
    return line.pid + separator + line.application + separator + line.process + separator +
           line.path;
}

// The fields of a line; none unless it has exactly four.
inline std::optional<BlockerLine> splitBlockerLine(std::string_view text) {
    std::vector<std::string> fields;
    for (;;) {
        auto end = text.find(kBlockerFieldSeparator);
        fields.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (fields.size() != 4) return std::nullopt;
    return BlockerLine{fields[0], fields[1], fields[2], fields[3]};
}

// An optional value travels as an array with no element (absent) or one element (present).
template <class T>
std::vector<T> wrapOptional(const std::optional<T>& value) {
    if (!value) return {};
    return {*value};
}

template <class T>
std::optional<T> unwrapOptional(const std::vector<T>& wire) {
    if (wire.empty()) return std::nullopt;
    if (wire.size() > 1) throw std::invalid_argument("optional value with more than one element");
    return wire.front();
}

}  // namespace veldrin::protocol
