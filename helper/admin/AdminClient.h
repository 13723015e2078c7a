// The asking side of a privileged request, for the agent: obtain the administrator right for this
// very process from polkit (the user's authentication agent shows its dialog), send the request
// with the external form of that right to the admin daemon on the system bus, relay its answer
// exactly once, and give the right up again as soon as the answer is in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/polkit/Authority.h"

namespace sdbus {
class IConnection;
}

namespace veldrin::admin {

class AdminClient {
  public:
    using Reply = std::function<void(std::int32_t, std::optional<std::string>)>;

    // The result of asking: either the right with its external form, or the code to answer.
    struct Asked {
        std::int32_t refused = 0;  // 0 when granted, else 89 (cancelled) or 80 (denied, failed)
        std::array<std::uint8_t, polkit::kExternalFormSize> form{};
        std::optional<std::string> temporaryAuthorization;
    };

    // Uses the system bus connection given, which must outlive the object.
    explicit AdminClient(sdbus::IConnection& systemBus);

    // Asks polkit, with the user's dialog, whether this process may act as administrator.
    // Blocks until the user has answered. Logs "Erlaubnis verweigert: %d" when refused (not for
    // a cancelled dialog).
    Asked askForAdmin() const;

    // One privileged request: asks, sends it and replies exactly once with the daemon's answer,
    // (65, none) when the daemon cannot be reached, or the refusal of the dialog. Blocks.
    void perform(const std::string& operation, const std::vector<std::string>& paths,
                 const std::optional<std::string>& target, const Reply& reply);

    // Whether the right obtained by the last request could be given up. polkit revokes only for
    // a caller in a login session; when it could not, the right stays with this process until it
    // ends, and a caller that must not keep it ends the process (see the agent).
    bool released() const { return released_; }

  private:
    sdbus::IConnection& bus_;
    polkit::Authority authority_;
    bool released_ = true;
};

}  // namespace veldrin::admin
