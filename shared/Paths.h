// Path and URL conventions every process of the product follows.
#pragma once

#include <string_view>

namespace veldrin::paths {

// Whether `path` is `base` itself or lies below it: "/a" covers "/a/x", never "/ab". Both are in
// the same form (no trailing "/").
inline bool isAtOrBelow(std::string_view path, std::string_view base) {
    if (path.substr(0, base.size()) != base) return false;
    // The root "/" is the one base that ends in "/": every absolute path lies below it.
    return path.size() == base.size() || path[base.size()] == '/' || base == "/";
}

// Whether a URL's scheme names SFTP; schemes compare without regard to case ("SFTP", "sFtP").
inline bool isSftpScheme(std::string_view scheme) {
    constexpr std::string_view kSftp = "sftp";
    if (scheme.size() != kSftp.size()) return false;
    for (std::size_t i = 0; i < kSftp.size(); ++i) {
        char c = scheme[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kSftp[i]) return false;
    }
    return true;
}

}  // namespace veldrin::paths
