// The agent's bridge to the admin daemon: the daemon's registration with the system, and the
// privileged file operations, each asked for with the administrator's dialog and sent to the
// daemon on the system bus.
//
// Registered means: the daemon's system bus activation file (naming this very helper), its bus
// policy and its polkit action lie in the system's folders (AdminRegistration::systemFiles).
// Only root writes there; an ordinary user's agent runs this helper's registration step through
// pkexec, which shows one administrator dialog.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"

namespace veldrin::agent {

// The daemon's status as the agent reports it.
enum class AdminStatus : std::int64_t {
    NotRegistered = 0,
    Enabled = 1,
    RequiresApproval = 2,  // switching on was asked for, the administrator's approval is missing
    NotFound = 3,          // this helper has no daemon to register (its files are not beside it)
};

// The registration files of the helper in `bundleDirectory` and where the system keeps them.
class AdminRegistration {
  public:
    struct Paths {
        std::string activation;  // the system bus starts the daemon through it
        std::string policy;      // who may own and call the daemon's name
        std::string action;      // polkit's administrator right
    };
    // The system's folders: the system bus reads activation files from
    // /usr/share/dbus-1/system-services and policies from /usr/share/dbus-1/system.d; polkitd
    // reads actions from /usr/share/polkit-1/actions. All three notice changes by themselves.
    static Paths systemFiles();
    // The bundle's copies of the policy and the action (the activation file is written for the
    // helper's own path); `activation` names the declaration of the daemon's callers.
    static Paths bundleFiles(const std::string& bundleDirectory);

    explicit AdminRegistration(std::string bundleDirectory);

    // The helper the activation file must start.
    std::string helper() const { return bundleDirectory_ + "/veldrin-helper"; }
    // The activation file's text for this helper.
    std::string activationText() const;

    // Whether the three files are in place and the activation file starts this helper.
    bool installed() const;
    // Whether the bundle holds everything a registration needs.
    bool available() const;
    // The daemon runs as root from the helper and reads the bundle's declarations: the first of
    // these (the helper, the bus policy, the polkit action, the declaration of its callers) or
    // of their folders up to "/" that someone other than root could change; none when only root
    // can change them all (see notRootOnly).
    std::optional<std::string> notRootOnly() const;

    // Writes (or removes) the three system files; needs root. Writing refuses, with a line that
    // names the path, when notRootOnly finds one. Each file is written to a
    // temporary name beside its place and renamed over it, so that the bus and polkitd never read
    // half a file. None on success, else what failed.
    std::optional<std::string> install() const;
    std::optional<std::string> remove() const;

  private:
    std::string bundleDirectory_;
};

class AdminBridge {
  public:
    using CodeReply = std::function<void(err::Code, std::optional<std::string>)>;

    // `requestsFile` records that switching on was asked for and not approved yet.
    explicit AdminBridge(std::string bundleDirectory,
                         std::string requestsFile = defaultRequestsFile());

    AdminStatus status() const;
    // Switches the daemon on or off (root directly, anyone else through pkexec) and returns the
    // status after the attempt. Blocks while the administrator's dialog is open.
    AdminStatus setEnabled(bool on);

    // One privileged request of the caller `callerPid`, whose dialog speaks `language` ("de" or
    // "en"). Answers (45, none) at once when the daemon is not enabled; otherwise sends the
    // request to the daemon from a task of the pool and relays its answer, exactly once. The
    // daemon asks polkit itself, with the dialog naming the operation and the paths; this
    // process obtains and keeps no right. The subject of the dialog is this process when it runs
    // in the user's login session, else the caller (this process then runs outside a session, as
    // a service of the user's service manager or started by the bus), so that the user's
    // authentication agent shows the dialog. The prompt is only logged: the daemon writes the
    // dialog's text from what it will do.
    void perform(const std::string& operation, const std::vector<std::string>& paths,
                 const std::optional<std::string>& target, const std::string& prompt,
                 pid_t callerPid, const std::string& language, CodeReply reply);

    // "$XDG_DATA_HOME/veldrin/admin-requested" (default ~/.local/share).
    static std::string defaultRequestsFile();

  private:
    void markRequested(bool requested) const;

    const AdminRegistration registration_;
    const std::string requestsFile_;
};

// The helper's registration step: "--register-admin" installs this helper's daemon in the
// system's folders, "--unregister-admin" removes it; both need root (the agent runs them through
// pkexec). Takes no paths from its arguments or environment. The exit status when the arguments
// ask for it, else none.
std::optional<int> runRegistrationStep(const std::vector<std::string>& arguments);

inline constexpr const char* kRegisterArgument = "--register-admin";
inline constexpr const char* kUnregisterArgument = "--unregister-admin";

}  // namespace veldrin::agent
