// System settings and permissions as the agent reports and changes them on Linux: the module's
// state, the default file manager of the user's desktop, whether the agent can read the user's
// files, a bookmark of "/", and opening the helper's status window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veldrin::agent::Settings {

// The desktop entry that makes the main app the file manager, and the identifier that names it
// across the agent's interface.
inline constexpr const char* kAppIdentifier = "dev.veldrin.app";
inline constexpr const char* kFolderType = "inode/directory";

struct ModuleStatus {
    bool installed = false;
    bool enabled = false;
};
// Installed: the module's executable lies in the bundle folder. Enabled: FUSE is usable and the
// user has not switched the module off.
ModuleStatus moduleStatus(const std::string& bundleDirectory);

// The user's mimeapps.list ($XDG_CONFIG_HOME, else ~/.config).
std::string mimeappsPath();

// The default application for folders as the identifier of its desktop entry (the entry's ID
// without ".desktop"); none when the file has no such default.
std::optional<std::string> fileViewer();

// Makes the main app the default for folders (on), or removes that default so that the desktop's
// own applies again (off). Every other line of the file stays as it is; the file is replaced in
// one step. True when the file holds the result.
bool setFileViewer(bool on);

// The text of a mimeapps.list with the folder default set to `desktopEntry`, or removed when none;
// every other line kept byte for byte.
std::string withFolderDefault(const std::string& text,
                              const std::optional<std::string>& desktopEntry);
// The first desktop entry named as default for folders in the text.
std::optional<std::string> folderDefault(const std::string& text);

// Whether the agent can read the user's files at all (see the comment at the probe).
bool hasFullDiskAccess();

// The bookmark of "/" in the form of shared/Bookmark.h; none when "/" cannot be stat'ed.
std::optional<std::vector<std::uint8_t>> fullAccess();

// Opens the helper's status window: starts `veldrin-helper` of the bundle without arguments, in
// its own session, not waited for. False when it could not be started.
bool openStatusWindow(const std::string& bundleDirectory);

}  // namespace veldrin::agent::Settings
