// The admin daemon ("veldrin-helper --admin"): serves the checked file operations as root on the
// system bus under "KX4TQ8WN2D.dev.veldrin.helper.admin" (shared/VeldrinAdminProtocol.xml).
// The bus starts it on demand; it ends itself after a while without requests, never in the
// middle of one.
//
// Every call is checked: the caller's executable must be one the bundle declares (the helper
// itself). That keeps strangers out but proves little (any program of the user can be started
// from that executable with a library of its own preloaded). What protects a request is the
// administrator's dialog: for every request the daemon, as root, asks polkit itself, with the
// user's interaction, naming the operation, each path and the target, about a process of the
// caller's own user that the caller names (the subject). polkit keeps no right afterwards (the
// action's defaults are auth_admin), so each request has its own dialog, and the daemon does
// exactly what that dialog named. Requests that would be refused anyway are refused before the
// dialog. The user a request works for is the caller's user as the bus reports it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/log/Log.h"
#include "platform/polkit/Authority.h"

namespace veldrin::admin {

inline constexpr std::chrono::seconds kIdleExit{30};
// Overrides the idle time, in seconds, for tests that watch the daemon end and start again.
inline constexpr const char* kIdleSetting = "VELDRIN_ADMIN_IDLE_SECONDS";

struct Reply {
    err::Code code;
    std::optional<std::string> message;
};

// One request as it arrived.
struct Request {
    std::string operation;
    std::vector<std::string> paths;
    std::optional<std::string> target;
    std::vector<std::uint8_t> subject;  // the external form of the subject to ask about
    std::string language;               // "de": the dialog in German, else English
};

// Asks polkit, with the user's dialog, whether the subject may do what the details name.
using Ask = std::function<polkit::Check(const polkit::Subject&,
                                        const std::map<std::string, std::string>& details)>;

// The subject a request names, when it is a running process all of whose user ids are the
// caller's `uid`; none otherwise. polkit decides for root's processes without a dialog, so a
// subject of any other user than the caller (root included) is never asked about.
std::optional<polkit::Subject> subjectFor(const std::vector<std::uint8_t>& form, uid_t uid);

// The details polkit gets for a request: "operation", each path ("path", or "path 1",
// "path 2", ...), "target" when there is one, and "polkit.message", the dialog's text in the
// language, naming the same. Paths appear with their control characters escaped.
std::map<std::string, std::string> dialogDetails(const std::string& operation,
                                                 const std::vector<std::string>& paths,
                                                 const std::optional<std::string>& target,
                                                 const std::string& language);

// A path or name as one line of a log or a dialog: control characters (a newline would start a
// line of its own) as \n, \t or \xNN, a backslash doubled; for the dialog also "$(" as
// "\x24(", which polkit would replace by a detail.
std::string escaped(const std::string& text, bool forDialog = false);

// One request of a caller of user `uid` that passed the executable check: the subject first,
// then the operation name and paths, then the checks of the paths, then the dialog, then the
// operation itself for `uid`. Logs the outcome.
Reply perform(const Request& request, uid_t uid, const Ask& ask, const log::Logger& log);

class AdminDaemon {
  public:
    // The daemon of the bundle this executable belongs to.
    AdminDaemon();
    explicit AdminDaemon(std::string bundleDirectory);

    // Publishes the service on the system bus and serves it until it has been idle for the idle
    // time; never returns.
    [[noreturn]] void run();

  private:
    std::string bundleDirectory_;
};

}  // namespace veldrin::admin
