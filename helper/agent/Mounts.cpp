#include "helper/agent/Mounts.h"

#include <fstream>
#include <sstream>

namespace veldrin::agent::Mounts {

namespace {

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end > pos) fields.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return fields;
}

// FUSE volumes show as "fuse.<subtype>" (or "fuseblk.<subtype>"); the subtype is their type.
std::string typeName(std::string_view type) {
    for (std::string_view prefix : {"fuse.", "fuseblk."}) {
        if (type.size() > prefix.size() && type.substr(0, prefix.size()) == prefix) {
            return std::string(type.substr(prefix.size()));
        }
    }
    return std::string(type);
}

}  // namespace

std::string decode(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xff) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<Entry> parse(std::string_view mountinfo) {
    // id parent major:minor root mount-point options [optional fields...] - type source super
    std::vector<Entry> table;
    size_t pos = 0;
    while (pos < mountinfo.size()) {
        size_t end = mountinfo.find('\n', pos);
        if (end == std::string_view::npos) end = mountinfo.size();
        auto fields = splitSpaces(mountinfo.substr(pos, end - pos));
        pos = end + 1;
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 6 || dash + 2 >= fields.size()) continue;
        table.push_back(
            Entry{decode(fields[dash + 2]), decode(fields[4]), typeName(decode(fields[dash + 1]))});
    }
    return table;
}

std::vector<Entry> entries(const std::string& mountinfoPath) {
    std::ifstream in(mountinfoPath);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

std::vector<Entry> entries() {
    return entries("/proc/self/mountinfo");
}

std::optional<std::string> point(const std::string& source, const std::vector<Entry>& table) {
    for (const auto& entry : table) {
        if (entry.from == source) return entry.on;
    }
    return std::nullopt;
}

std::optional<std::string> point(const std::string& source) {
    return point(source, entries());
}

bool isSFTP(const std::string& path, const std::vector<Entry>& table) {
    for (const auto& entry : table) {
        if (entry.on == path && entry.type == kSFTPType) return true;
    }
    return false;
}

bool isSFTP(const std::string& path) {
    return isSFTP(path, entries());
}

bool isMountPoint(const std::string& path, const std::vector<Entry>& table) {
    for (const auto& entry : table) {
        if (entry.on == path) return true;
    }
    return false;
}

}  // namespace veldrin::agent::Mounts
