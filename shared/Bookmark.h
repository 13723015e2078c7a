// The bookmark the agent's fullAccess hands out: a small record that names a folder so that the
// receiver can find it again and check that it is still the same one.
//
// Wire form (the bytes of the reply), UTF-8 text, one field a line, each line ending in "\n":
//     veldrin-bookmark 1
//     path=/
//     device=<st_dev of the folder, decimal>
//     inode=<st_ino of the folder, decimal>
// A receiver resolves it by stat'ing the path and comparing device and inode numbers; when they
// differ (another file system is mounted there, or the folder was replaced) the bookmark is
// stale.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veldrin::bookmark {

inline constexpr const char* kHeader = "veldrin-bookmark 1";

struct Bookmark {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The bookmark of an existing path; none when it cannot be stat'ed.
inline std::optional<Bookmark> of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Bookmark{path, static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
}

inline std::vector<std::uint8_t> encode(const Bookmark& b) {
    std::string text = std::string(kHeader) + "\npath=" + b.path +
                       "\ndevice=" + std::to_string(b.device) +
                       "\ninode=" + std::to_string(b.inode) + "\n";
    return {text.begin(), text.end()};
}

// The record in the bytes; none unless they are exactly the wire form (a path without a line
// feed, both numbers decimal).
inline std::optional<Bookmark> decode(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) return std::nullopt;  // last line without its "\n"
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() != 4 || lines[0] != kHeader) return std::nullopt;
    auto field = [&](const std::string& line,
                     const std::string& name) -> std::optional<std::string> {
        if (line.rfind(name + "=", 0) != 0) return std::nullopt;
        return line.substr(name.size() + 1);
    };
    auto number = [](const std::optional<std::string>& s) -> std::optional<std::uint64_t> {
        if (!s || s->empty() || s->size() > 20) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : *s) {
            if (c < '0' || c > '9') return std::nullopt;
            std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (next / 10 != value) return std::nullopt;  // overflow
            value = next;
        }
        return value;
    };
    auto path = field(lines[1], "path");
    auto device = number(field(lines[2], "device"));
    auto inode = number(field(lines[3], "inode"));
    if (!path || path->empty() || !device || !inode) return std::nullopt;
    return Bookmark{*path, *device, *inode};
}

// True when the path still names the very folder the bookmark was made of.
inline bool resolves(const Bookmark& b) {
    auto now = of(b.path);
    return now && now->device == b.device && now->inode == b.inode;
}

}  // namespace veldrin::bookmark
