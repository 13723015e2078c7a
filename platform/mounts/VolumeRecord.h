// Which process serves which FUSE volume.
//
// The kernel's mount table says who mounted a FUSE volume (user_id= in its options) and what it
// calls itself (source and type, which the mounting process chooses freely), but not which
// process serves it. The module therefore records each volume it serves: one file per volume,
// named after the mount's device number ("0:52"), holding the serving process's id, in a folder
// private to the user. Only the user (and root) can write there, and a record counts only while
// its process is alive, runs the module's executable, belongs to the user and holds /dev/fuse
// open; a stale record of a device number used again by another mount therefore fails these
// checks.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <optional>
#include <string>

namespace veldrin::mounts {

// The calling user's record folder: /run/user/<uid>/veldrin-volumes when /run/user/<uid> is the
// user's private folder, else /tmp/veldrin-volumes-<uid>. Made when `create` and missing; none
// when it is not a private folder of the user (mode 0700, owned by the user, no symbolic link).
std::optional<std::string> recordDirectory(bool create);

// Whether the server of a volume is there, as its module last found it, and since when (seconds
// since 1970).
struct LinkState {
    bool offline = false;
    std::int64_t since = 0;
    bool operator==(const LinkState&) const = default;
};

// Records that `pid` serves the volume with this device number, and the state of its server (a
// second line); false when the record could not be written.
bool writeRecord(const std::string& device, pid_t pid, const LinkState& state = {});
// The state recorded for the device, if any.
std::optional<LinkState> recordedState(const std::string& device);
// Removes the record if it still names `pid`.
void eraseRecord(const std::string& device, pid_t pid);
// The process recorded for the device, if any.
std::optional<pid_t> recordedServer(const std::string& device);

// The device number ("major:minor") of the newest mount at the path with this file-system type
// ("fuse.veldrinsftp"), from the mount table.
std::optional<std::string> mountDevice(const std::string& mountPoint, const std::string& type);

// True when the process is alive, belongs to `uid`, runs the same file as `executable` and holds
// /dev/fuse open.
bool servesFuse(pid_t pid, uid_t uid, const std::string& executable);

}  // namespace veldrin::mounts
