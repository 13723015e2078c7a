// The helper's three modes, chosen from the whole argument list.
#pragma once

#include <string>
#include <vector>

namespace veldrin::helper {

enum class Mode { Agent, Admin, Ask, Window };

// "--agent" anywhere in the list selects the agent, else "--admin" anywhere the admin daemon,
// else "--ask" the question dialog of a login, else the status window. Only whole arguments match;
// the program path takes part like any other argument.
Mode chooseMode(const std::vector<std::string>& arguments);

}  // namespace veldrin::helper
