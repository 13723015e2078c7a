// Names and wire conventions of the agent's interface (VeldrinHelperProtocol.xml), for the agent
// and its clients.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veldrin::protocol {

// Well-known bus name of the agent on the session bus.
inline constexpr const char* kAgentBusName = "KX4TQ8WN2D.dev.veldrin.helper";
inline constexpr const char* kAgentObjectPath = "/dev/veldrin/helper";
inline constexpr const char* kAgentInterface = "dev.veldrin.helper.VeldrinHelperProtocol";

// The error a method answers when its service is not part of this build.
inline constexpr const char* kNotSupported = "org.freedesktop.DBus.Error.NotSupported";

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
