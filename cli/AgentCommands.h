// veldrin mount URL | unmount MOUNTPOINT | blockers MOUNTPOINT | version | module on|off
//
// The commands that go through the helper's agent on the session bus (the agent is started by
// bus activation on the first call), and the user's switch of the file-system module.
#pragma once

#include "cli/Command.h"

namespace veldrin::cli {

void addAgentCommands(CLI::App& app, Context& context);

}  // namespace veldrin::cli
