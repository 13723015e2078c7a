#include "platform/mounts/MountTable.h"

#include <libmount/libmount.h>
#include <sys/sysmacros.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace veldrin::mounts {

namespace {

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
std::optional<unsigned> userID(const char* options) {
    char* value = nullptr;
    size_t size = 0;
    if (!options || mnt_optstr_get_option(options, "user_id", &value, &size) != 0 || size == 0) {
        return std::nullopt;
    }
    unsigned long number = 0;
    for (char c : std::string_view(value, size)) {
        if (c < '0' || c > '9' || number > 0xffffffffUL / 10) return std::nullopt;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number > 0xffffffffUL) return std::nullopt;
    return static_cast<unsigned>(number);
}

std::string text(const char* value) {
    return value ? value : "";
}

}  // namespace

std::vector<MountEntry> entries(const std::string& mountinfoPath) {
    // libmount reads its debug setting from the environment on first use; do that once, before
    // threads race for it.
    static std::once_flag debugSetting;
    std::call_once(debugSetting, [] { mnt_init_debug(0); });
    std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(mnt_new_table(),
                                                                    &mnt_unref_table);
    std::unique_ptr<libmnt_iter, decltype(&mnt_free_iter)> it(mnt_new_iter(MNT_ITER_FORWARD),
                                                              &mnt_free_iter);
    // Lines libmount cannot read are left out (its default); a file it cannot open gives nothing.
    if (!table || !it || mnt_table_parse_file(table.get(), mountinfoPath.c_str()) != 0) return {};
    std::vector<MountEntry> result;
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table.get(), it.get(), &fs) == 0) {
        MountEntry entry;
        entry.from = text(mnt_fs_get_source(fs));
        entry.on = text(mnt_fs_get_target(fs));
        entry.kernelType = text(mnt_fs_get_fstype(fs));
        entry.type = typeName(entry.kernelType);
        const dev_t device = mnt_fs_get_devno(fs);
        entry.device = std::to_string(major(device)) + ":" + std::to_string(minor(device));
        entry.userID = userID(mnt_fs_get_fs_options(fs));
        result.push_back(std::move(entry));
    }
    return result;
}

std::vector<MountEntry> entries() {
    return entries("/proc/self/mountinfo");
}

std::optional<MountEntry> topMountAt(const std::string& path) {
    std::optional<MountEntry> top;
    for (auto& entry : entries()) {
        if (entry.on == path) top = std::move(entry);
    }
    return top;
}

}  // namespace veldrin::mounts
