// The asking side of a privileged request, for the agent: send the request to the admin daemon
// on the system bus, naming the process polkit is to ask about (the subject, a process of this
// user in the user's login session, whose authentication agent shows the dialog) and the
// language of the dialog, and relay the daemon's answer exactly once. The daemon shows the
// dialog itself; nothing is obtained or kept here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/polkit/Authority.h"

namespace sdbus {
class IConnection;
}

namespace veldrin::admin {

class AdminClient {
  public:
    using Reply = std::function<void(err::Code, std::optional<std::string>)>;

    // Uses the system bus connection given, which must outlive the object.
    explicit AdminClient(sdbus::IConnection& systemBus);

    // One privileged request: sends it and replies exactly once with the daemon's answer, or
    // (65, none) when the daemon cannot be reached (logged "Verwalterdienst nicht erreichbar").
    // `language` is "de" for a German dialog, anything else for English. Blocks until the
    // daemon answers, which is after the user has answered the dialog.
    void perform(const std::string& operation, const std::vector<std::string>& paths,
                 const std::optional<std::string>& target, const polkit::Subject& subject,
                 const std::string& language, const Reply& reply);

  private:
    sdbus::IConnection& bus_;
};

}  // namespace veldrin::admin
