// Administrator authorization on polkit, the stand-in for the authorization services the system
// was designed against. It talks to polkit's authority directly over the system bus
// (org.freedesktop.PolicyKit1.Authority), so it needs nothing beyond the bus library the rest of
// the helper uses and no GLib main loop.
//
// An authorization here is about one process, the subject: its pid, its start time (which with
// the pid names one process for the life of the system) and its user. polkit shows the dialog
// for a subject through the authentication agent of the subject's session (or one registered
// for the process itself). Its portable "external form" is 32 bytes: those three plus random
// bytes, so that two forms never look alike; it names the subject, it proves nothing.
//
// Status values keep the numbering of the design's authorization services, so that log lines
// read the same: 0 success, and the negative codes below.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace veldrin::polkit {

inline constexpr int kSuccess = 0;
inline constexpr int kInvalidReference = -60002;       // the external form is unreadable
inline constexpr int kDenied = -60005;                 // the right is not held or was refused
inline constexpr int kCanceled = -60006;               // the user dismissed the dialog
inline constexpr int kInteractionNotAllowed = -60007;  // the right needs a dialog, none allowed
inline constexpr int kInternal = -60008;               // polkit could not be asked

inline constexpr std::size_t kExternalFormSize = 32;

struct Subject {
    pid_t pid = 0;
    std::uint64_t startTime = 0;  // clock ticks since boot, as in /proc/<pid>/stat
    uid_t uid = 0;

    bool operator==(const Subject&) const = default;
};

// The running process `pid` as a subject, read from /proc; none when it is gone.
std::optional<Subject> subjectOf(pid_t pid);

// True when every user id of the running process (real, effective, saved, file system) is `uid`.
bool wholyOwnedBy(pid_t pid, uid_t uid);

// True when the process belongs to a login session, where the user's authentication agent
// answers for it; a process started by the user's service manager or by bus activation does not.
bool inLoginSession(pid_t pid);

// The subject's 32-byte external form, with fresh random bytes.
std::array<std::uint8_t, kExternalFormSize> externalForm(const Subject& subject);
// The subject an external form names; none unless it is exactly 32 bytes long.
std::optional<Subject> fromExternalForm(const std::vector<std::uint8_t>& form);

// The outcome of a check: the status, and when polkit keeps the right it granted for a while
// (an action whose defaults say auth_admin_keep), the id of that temporary authorization.
struct Check {
    int status = kInternal;
    std::optional<std::string> temporaryAuthorization;
    std::string error;  // what went wrong, for kInternal
};

class Authority {
  public:
    // Uses the given system bus connection, which must outlive the object.
    explicit Authority(sdbus::IConnection& systemBus);
    ~Authority();
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;

    // Asks polkit whether the subject holds the action. With `allowInteraction` polkit may show
    // the user's authentication dialog and the call waits for the user up to `timeout`. polkit
    // takes `details` only from root: its rules see them, and "polkit.message" replaces the
    // action's message in the dialog (the authentication agent gets that message, not the
    // details). Never throws.
    Check check(const Subject& subject, const std::string& action,
                const std::map<std::string, std::string>& details, bool allowInteraction,
                std::chrono::seconds timeout = std::chrono::seconds(600)) const;

  private:
    std::unique_ptr<sdbus::IProxy> authority_;
};

}  // namespace veldrin::polkit
