#include "helper/admin/AdminClient.h"

#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <memory>

#include "helper/agent/ReplyOnce.h"
#include "helper/shell/HelperLog.h"
#include "platform/errors/Errno.h"
#include "shared/AdminProtocol.h"
#include "shared/HelperProtocol.h"

namespace veldrin::admin {

AdminClient::AdminClient(sdbus::IConnection& systemBus) : bus_(systemBus), authority_(systemBus) {}

AdminClient::Asked AdminClient::askForAdmin() const {
    Asked asked;
    auto self = polkit::subjectOf(::getpid());
    if (!self) {
        asked.refused = err::kEAUTH;
        return asked;
    }
    // polkit shows its dialog with the action's own message: it takes texts for the dialog
    // (details) from root and the action's owner only.
    auto check = authority_.check(*self, protocol::kAdminAction, {}, true);
    if (check.status == polkit::kCanceled) {
        asked.refused = err::kECANCELED;
        return asked;
    }
    if (check.status != polkit::kSuccess) {
        if (!check.error.empty()) helper::agentLog().debug("polkit: %{public}s", check.error);
        helper::agentLog().error("Erlaubnis verweigert: %d", check.status);
        asked.refused = err::kEAUTH;
        return asked;
    }
    asked.form = polkit::externalForm(*self);
    asked.temporaryAuthorization = check.temporaryAuthorization;
    return asked;
}

void AdminClient::perform(const std::string& operation, const std::vector<std::string>& paths,
                          const std::optional<std::string>& target, const Reply& reply) {
    Asked asked = askForAdmin();
    if (asked.refused != 0) {
        reply(asked.refused, std::nullopt);
        return;
    }
    // After the one answer the right is given up, exactly once, whichever path answered.
    released_ = !asked.temporaryAuthorization;
    agent::ReplyOnce once(reply, [this, temporary = asked.temporaryAuthorization] {
        if (!temporary) return;
        auto error = authority_.revoke(*temporary);
        released_ = !error;
        if (error) helper::agentLog().error("Erlaubnis nicht aufgehoben: %{public}s", *error);
    });
    try {
        auto proxy = sdbus::createProxy(bus_, protocol::kAdminBusName, protocol::kAdminObjectPath);
        std::int32_t code = 0;
        std::vector<std::string> message;
        std::vector<std::uint8_t> form(asked.form.begin(), asked.form.end());
        std::vector<std::string> wireTarget;
        if (target) wireTarget.push_back(*target);
        // A file operation may take long (a large copy): no time limit of the bus applies.
        proxy->callMethod("perform")
            .onInterface(protocol::kAdminInterface)
            .withTimeout(std::chrono::hours(24))
            .withArguments(operation, paths, wireTarget, form)
            .storeResultsTo(code, message);
        once.send(code, protocol::unwrapOptional(message));
    } catch (const std::exception& e) {
        helper::agentLog().error("Verwalterdienst nicht erreichbar: %{public}s", e.what());
        once.send(err::kEHOSTUNREACH, std::nullopt);
    }
}

}  // namespace veldrin::admin
