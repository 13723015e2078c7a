// The admin daemon ("veldrin-helper --admin"): serves the checked file operations as root on the
// system bus under "KX4TQ8WN2D.dev.veldrin.helper.admin" (shared/VeldrinAdminProtocol.xml).
// The bus starts it on demand; it ends itself after a while without requests, never in the
// middle of one.
//
// Every call is checked: the caller's executable must be one the bundle declares (the helper
// itself), and a request must carry the external form of an administrator authorization that
// names the calling process and that polkit confirms without a dialog. The user a request works
// for is the caller's user as the bus reports it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/polkit/Authority.h"

namespace veldrin::admin {

inline constexpr std::chrono::seconds kIdleExit{30};
// Overrides the idle time, in seconds, for tests that watch the daemon end and start again.
inline constexpr const char* kIdleSetting = "VELDRIN_ADMIN_IDLE_SECONDS";

struct Reply {
    std::int32_t code = 0;
    std::optional<std::string> message;
};

// True when the authorization bytes are a 32-byte external form that names exactly the calling
// process and polkit confirms, without interaction, that it holds the admin action. Logs why
// not, except for a form of the wrong size.
bool isAuthorized(const std::vector<std::uint8_t>& authorization, const polkit::Subject& caller,
                  const polkit::Authority& authority, const log::Logger& log);

// One request of a caller that passed the executable check: the authorization first, then the
// operation name and paths, then the operation itself for `uid`. Logs the outcome.
Reply perform(const std::string& operation, const std::vector<std::string>& paths,
              const std::optional<std::string>& target,
              const std::vector<std::uint8_t>& authorization,
              const std::optional<polkit::Subject>& caller, uid_t uid,
              const polkit::Authority& authority, const log::Logger& log);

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
