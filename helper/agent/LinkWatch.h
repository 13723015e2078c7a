// Telling the user when a volume loses its server and when it is back.
//
// Each volume's module rewrites its record (platform/mounts/VolumeRecord) when its server goes
// or comes back. The agent watches the record folder (inotify, and a reading every 30 s besides)
// and compares each record with what it last told about that volume, kept beside the record as
// "<device>.told" (the serving pid and the state). So a change is told once: not again when the
// agent starts anew, and also when the agent was not running at the moment it happened (it reads
// every record when it starts). A volume whose first record says "connected" is not told about.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "helper/agent/Mounts.h"

namespace veldrin::agent {

struct LinkChange {
    std::string url;
    std::string mountPoint;
    bool offline = false;
    std::int64_t since = 0;
};

// Shows a change; returns the notification's id (to replace the "lost" notification by the
// "back" one), or none when it could not be shown.
using ShowChange =
    std::function<std::optional<std::uint32_t>(const LinkChange&, std::optional<std::uint32_t>)>;

class LinkWatch {
  public:
    LinkWatch(Mounts::Owner owner, ShowChange show);

    // Reads every record once and tells what changed since it was last told.
    void scan();

    // Watches the record folder on a thread of its own for the rest of the process: scan() at
    // once and after every change in the folder.
    static void startThread(Mounts::Owner owner, ShowChange show);

  private:
    Mounts::Owner owner_;
    ShowChange show_;
};

// A desktop notification (org.freedesktop.Notifications on the session bus) in the language of
// this process's locale. Waits at most a few seconds for the notification server.
std::optional<std::uint32_t> showDesktopNotification(const LinkChange& change,
                                                     std::optional<std::uint32_t> replaces);

}  // namespace veldrin::agent
