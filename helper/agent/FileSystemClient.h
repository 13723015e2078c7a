// The file-system client: which modules are installed and enabled, mounting one volume through
// the module's executable, and unmounting.
//
// The module is installed when its executable, veldrin-sftp, lies beside the helper's own
// executable; it is enabled when FUSE is usable (/dev/fuse can be opened) and the user has not
// switched it off (ModuleSetting). A mount creates a fresh folder named after the volume under
// the user's runtime directory, runs
//     veldrin-sftp --report-fd 3 URL MOUNTPOINT
// and reads the one line the module reports on descriptor 3 before it detaches
// (shared/ModuleReport.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"

namespace veldrin::agent {

inline constexpr const char* kModuleBundleIdentifier = "dev.veldrin.helper.sftp";
inline constexpr const char* kModuleExecutableName = "veldrin-sftp";

struct InstalledModule {
    std::string bundleIdentifier;
    bool enabled = false;
    std::string executable;
};

// A failure reported by the client: a code of the system's numbering and a text for people.
struct FSError {
    err::Code code;
    std::string description;
};

struct MountCompletion {
    std::optional<std::string> mountPoint;
    std::optional<FSError> error;  // may be absent together with the mount point
};

struct UnmountCompletion {
    std::optional<FSError> error;
    std::optional<pid_t> dissenter;  // a process that keeps the volume busy
};

class FileSystemClient {
  public:
    // The client of the bundle whose executables lie in the given folder.
    explicit FileSystemClient(std::string bundleDirectory);

    // The folder of this process's own executable.
    static std::string ownBundleDirectory();

    // The installed modules, or none when the bundle folder cannot be read.
    std::optional<std::vector<InstalledModule>> installedModules() const;

    // Mounts one volume of the module for the URL. Blocks until the module reported; call it off
    // the bus thread. The module's first process is not waited for: the calling process ignores
    // SIGCHLD (as the agent does), so the kernel reaps it.
    // `environment` entries ("NAME=value") replace those of this process for the module.
    MountCompletion mountSingleVolume(const std::string& url, const std::string& volumeName,
                                      const InstalledModule& module,
                                      const std::vector<std::string>& environment = {}) const;

    // The folder that holds the mount points: "Veldrin" in the home folder, where file
    // managers show mounts; without a home folder of this user, "veldrin" inside
    // $XDG_RUNTIME_DIR, else inside /run/user/<uid>, else a private folder in /tmp. Created when
    // missing; refused when it is not a private folder of this user.
    static std::optional<std::string> volumesDirectory(std::string& error);
    static constexpr const char* kVolumesFolderName = "Veldrin";

    // Claims a new, empty folder for a volume: "<name>", or "<name>-2", "<name>-3", ... when the
    // name is taken. Characters a shell would split or expand (spaces, quotes, "$", "*", ...) and
    // "/" become "-", so that the path can be typed as it is printed. An empty folder a volume
    // left behind is taken again. The claim lasts until releaseMountPoint().
    static std::optional<std::string> makeMountPoint(const std::string& directory,
                                                     const std::string& name, int& linuxErrno);
    // The mount on a claimed folder has finished (mounted there, or failed).
    static void releaseMountPoint(const std::string& mountPoint);

    // True if /dev/fuse can be opened.
    static bool fuseUsable();

  private:
    std::string bundleDirectory_;
};

// Unmounts the volume at the path: umount2 without force as root, else "fusermount3 -u". On
// failure names the first process that keeps the volume busy. A successful unmount removes the
// mount-point folder when it lies in the volumes folder.
UnmountCompletion unmountVolume(const std::string& path);

}  // namespace veldrin::agent
