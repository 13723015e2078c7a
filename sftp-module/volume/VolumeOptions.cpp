#include "sftp-module/volume/VolumeOptions.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace veldrin::sftp {

namespace {

constexpr std::string_view kRequestTimeout = "request_timeout";
constexpr std::string_view kMaxEntries = "max_entries";
constexpr std::string_view kChannels = "channels";

bool isVolumeOption(std::string_view option) {
    auto name = option.substr(0, option.find('='));
    return name == kRequestTimeout || name == kMaxEntries || name == kChannels;
}

// A whole number from 1 to `most`.
std::optional<std::uint64_t> count(std::string_view text, std::uint64_t most) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first non-digit, so "60s" leaves `end` short of the text's end and is
    // refused. Empty text, a minus sign and a number beyond 64 bits set `error`.
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > most) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

SplitOptions splitMountOptions(const std::vector<std::string>& options) {
    SplitOptions split;
    for (const auto& list : options) {
        std::string_view rest = list;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view option = rest.substr(0, comma);
            // Drops the empty pieces of "ro,,max_entries=5" or a trailing comma.
            if (!option.empty()) {
                (isVolumeOption(option) ? split.volume : split.mount).emplace_back(option);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return split;
}

std::optional<ConnectionSettings> connectionSettings(const std::vector<std::string>& options,
                                                     std::string* invalid) {
    ConnectionSettings settings;
    for (const auto& option : options) {
        auto equals = option.find('=');
        std::string_view name = std::string_view(option).substr(0, equals);
        std::string_view value = equals == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(option).substr(equals + 1);
        std::optional<std::uint64_t> number;
        if (name == kRequestTimeout) {
            number = count(value, 24 * 60 * 60);
            if (number) settings.requestTimeout = std::chrono::seconds(*number);
        } else if (name == kMaxEntries) {
            number = count(value, 100'000'000);
            if (number) settings.maxListingEntries = static_cast<std::size_t>(*number);
        } else if (name == kChannels) {
            number = count(value, ConnectionSettings::kMaxChannels);
            if (number) settings.channels = static_cast<std::size_t>(*number);
        } else {
            continue;  // not the volume's
        }
        if (!number) {
            if (invalid) *invalid = option;
            return std::nullopt;
        }
    }
    return settings;
}

}  // namespace veldrin::sftp
