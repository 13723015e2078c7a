#include "helper/agent/AdminClient.h"

#include <sdbus-c++/sdbus-c++.h>

#include "helper/agent/ReplyOnce.h"
#include "helper/common/HelperLog.h"
#include "platform/errors/Errno.h"
#include "shared/AdminProtocol.h"
#include "shared/HelperProtocol.h"

namespace veldrin::admin {

AdminClient::AdminClient(sdbus::IConnection& systemBus) : bus_(systemBus) {}

void AdminClient::perform(const std::string& operation, const std::vector<std::string>& paths,
                          const std::optional<std::string>& target, const polkit::Subject& subject,
                          const std::string& language, const Reply& reply) {
    agent::ReplyOnce once(reply, [] {});
    try {
        auto proxy = sdbus::createProxy(bus_, protocol::kAdminBusName, protocol::kAdminObjectPath);
        std::int32_t code = 0;
        std::vector<std::string> message;
        auto form = polkit::externalForm(subject);
        std::vector<std::uint8_t> wireForm(form.begin(), form.end());
        std::vector<std::string> wireTarget;
        if (target) wireTarget.push_back(*target);
        // The dialog waits for the user and a file operation may take long (a large copy): no
        // time limit of the bus applies.
        proxy->callMethod("perform")
            .onInterface(protocol::kAdminInterface)
            .withTimeout(std::chrono::hours(24))
            .withArguments(operation, paths, wireTarget, wireForm, language)
            .storeResultsTo(code, message);
        once.send(err::fromWire(code), protocol::unwrapOptional(message));
    } catch (const std::exception& e) {
        helper::agentLog().error("Verwalterdienst nicht erreichbar: %{public}s", e.what());
        once.send(err::kEHOSTUNREACH, std::nullopt);
    }
}

}  // namespace veldrin::admin
