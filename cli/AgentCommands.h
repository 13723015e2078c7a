// veldrin mount URL | unmount MOUNTPOINT | blockers MOUNTPOINT | version | module on|off
//
// The commands that go through the helper's agent on the session bus (the agent is started by
// bus activation on the first call), and the user's switch of the file-system module.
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

// Runs `call` with a proxy of the agent; failures of the bus become one clear line (Failure).
void withAgent(const Context& context, const std::function<void(sdbus::IProxy&)>& call);

}  // namespace veldrin::cli
