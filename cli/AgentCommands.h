// veldrin mount [--remember] URL | unmount [--forget] VOLUME | blockers VOLUME | version | module
// on|off | window
//
// The commands that go through the helper's agent on the session bus (the agent is started by
// bus activation on the first call), the user's switch of the file-system module, and the
// helper's status window. A VOLUME is its mount point, the URL it was mounted from, or the name
// of its server.
#pragma once

#include <functional>

#include "cli/Command.h"

namespace sdbus {
class IProxy;
}

namespace veldrin::cli {

void addAgentCommands(CLI::App& app, Context& context);
// veldrin terminal [DIR] (TerminalCommand.cpp).
void addTerminalCommand(CLI::App& app, Context& context);
// veldrin admin status|on|off|trash|delete|move|copy|rename|mkdir (AdminCommands.cpp).
void addAdminCommands(CLI::App& app, Context& context);

// Removes the URLs for which `same` holds from the user's list of volumes mounted at login and
// says so, naming `shown`; false when none was listed. Fails when the list cannot be written.
bool forgetVolumes(const Context& context, const std::string& shown,
                   const std::function<bool(const std::string&)>& same);

// Runs `call` with a proxy of the agent; failures of the bus become one clear line (Failure).
void withAgent(const Context& context, const std::function<void(sdbus::IProxy&)>& call);

}  // namespace veldrin::cli
