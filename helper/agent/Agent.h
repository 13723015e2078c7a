// The per-user agent: serves the main app's requests on the session bus under the name
// "KX4TQ8WN2D.dev.veldrin.helper" (interface in shared/VeldrinHelperProtocol.xml).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent/Mounts.h"
#include "platform/errors/Errno.h"

namespace veldrin::agent {

// Name of the bundle's declaration of the executables that may call the agent.
inline constexpr const char* kClientsFileName = "dev.veldrin.helper.clients";

class Agent {
  public:
    using VersionReply = std::function<void(std::string)>;
    using MountReply =
        std::function<void(std::optional<std::string>, err::Code, std::optional<std::string>)>;
    using CodeReply = std::function<void(err::Code, std::optional<std::string>)>;
    using LinesReply = std::function<void(std::vector<std::string>)>;
    // (master descriptor; shell pid; error text; descriptor that gives the shell's wait status
    // when it ends). The receiver owns the descriptors.
    using TerminalReply = std::function<void(std::optional<int>, std::int32_t,
                                             std::optional<std::string>, std::optional<int>)>;

    // The agent of the bundle this executable belongs to.
    Agent();
    // The agent of the bundle whose executables lie in the given folder.
    explicit Agent(std::string bundleDirectory);

    // Publishes the service and serves it until the bus goes away; never returns.
    [[noreturn]] void run();

    // The requests. Each answers through its reply exactly once; mount, unmount and blockers
    // may answer later from another thread.
    void version(const VersionReply& reply) const;
    // `callerLocale` holds the caller's session settings ("LANG=...", "LC_ALL=...",
    // "SSH_AUTH_SOCK=..."); the module is started with them, so that its message is in the
    // caller's language and it reaches the caller's ssh-agent.
    void mount(const std::string& url, MountReply reply,
               std::vector<std::string> callerLocale = {}) const;
    void unmount(const std::string& path, CodeReply reply) const;
    void blockers(const std::string& path, LinesReply reply) const;
    // Starts the user's login shell on a new pseudo-terminal and hands over its master side and
    // the descriptor of its exit status; keeps nothing of the session. A shell that cannot be
    // executed is named in the error text, in the language of `callerLocale` (as for mount).
    void openTerminal(const std::string& directory, std::int64_t columns, std::int64_t rows,
                      const std::string& language, const TerminalReply& reply,
                      const std::vector<std::string>& callerLocale = {}) const;

    // Mounts the volumes of the user's list (Remembered) that are not mounted, once the keyring
    // is open: a locked keyring is waited for (up to kKeyringWait), since the credentials are in
    // it, and a server not reachable yet is tried again (kRemountRetries). Returns at once; the
    // waiting and the mounts happen on a thread of their own.
    void remountRemembered() const;
    static constexpr std::chrono::minutes kKeyringWait{15};
    // How often a volume whose server cannot be reached yet is tried again (5 s, 10 s, 20 s,
    // 40 s, then every 60 s).
    static constexpr int kRemountRetries = 8;

    // The version text for a build's version value: the value, or "0" when there is none.
    static std::string versionText(const char* value);

    // The message for an unmount that an application keeps from happening.
    static std::string busyMessage(const std::string& applicationName);

    // The locale settings (LC_ALL, LC_MESSAGES, LANG) in a process's environment, as
    // "NAME=value" entries; empty when it cannot be read.
    static std::vector<std::string> localeOf(pid_t pid);
    // What a module started for a caller takes from the caller's session: its locale settings
    // (localeOf), SSH_AUTH_SOCK, the user's ssh-agent, which an agent started by D-Bus
    // activation does not have itself, and the display the module's questions are shown on
    // (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR; a caller without DISPLAY or
    // WAYLAND_DISPLAY gets them empty).
    static std::vector<std::string> sessionEnvironmentOf(pid_t pid);

    const std::string& bundleDirectory() const { return bundleDirectory_; }

  private:
    Mounts::Owner volumeOwner() const;

    // Set at construction, then only read (by the bus thread; tasks take copies).
    const std::string bundleDirectory_;
};

}  // namespace veldrin::agent
