// The user's switch for the file-system module: a marker file under the user's configuration
// folder ($XDG_CONFIG_HOME/veldrin/module-disabled) says the module is switched off.
#pragma once

#include <string>

namespace veldrin::agent::ModuleSetting {

// Path of the marker file.
std::string markerPath();

// True unless the user switched the module off.
bool isSwitchedOn();

// Switches the module on (removes the marker) or off (creates it). On failure returns false and
// puts the system's reason into `error`.
bool setSwitchedOn(bool on, std::string& error);

}  // namespace veldrin::agent::ModuleSetting
