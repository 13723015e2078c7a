#include "helper/agent/Mounts.h"

#include <fstream>
#include <sstream>

#include "platform/mounts/VolumeRecord.h"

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

// The value of user_id= in a super-options field ("rw,user_id=1000,group_id=1000").
std::optional<unsigned> userID(std::string_view options) {
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t end = options.find(',', pos);
        if (end == std::string_view::npos) end = options.size();
        std::string_view option = options.substr(pos, end - pos);
        constexpr std::string_view key = "user_id=";
        if (option.substr(0, key.size()) == key && option.size() > key.size()) {
            unsigned long value = 0;
            for (char c : option.substr(key.size())) {
                if (c < '0' || c > '9' || value > 0xffffffffUL / 10) return std::nullopt;
                value = value * 10 + static_cast<unsigned long>(c - '0');
            }
            if (value > 0xffffffffUL) return std::nullopt;
            return static_cast<unsigned>(value);
        }
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace

bool isOwnVolume(const Entry& entry, const Owner& owner) {
    if (entry.kernelType != std::string("fuse.") + kSFTPType) return false;
    if (entry.userID != owner.uid) return false;
    auto server = mounts::recordedServer(entry.device);
    return server && mounts::servesFuse(*server, owner.uid, owner.moduleExecutable);
}

std::optional<std::string> ownPoint(const std::string& source, const std::vector<Entry>& table,
                                    const Owner& owner) {
    for (const auto& entry : table) {
        if (entry.from == source && isOwnVolume(entry, owner)) return entry.on;
    }
    return std::nullopt;
}

bool isOwnSFTP(const std::string& path, const std::vector<Entry>& table, const Owner& owner) {
    // The newest mount at a path is the one its users see.
    const Entry* top = nullptr;
    for (const auto& entry : table) {
        if (entry.on == path) top = &entry;
    }
    return top && isOwnVolume(*top, owner);
}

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
        Entry entry;
        entry.from = decode(fields[dash + 2]);
        entry.on = decode(fields[4]);
        entry.kernelType = decode(fields[dash + 1]);
        entry.type = typeName(entry.kernelType);
        entry.device = std::string(fields[2]);
        if (dash + 3 < fields.size()) entry.userID = userID(fields[dash + 3]);
        table.push_back(std::move(entry));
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
