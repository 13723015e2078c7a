#include "helper/shell/Mode.h"

#include <algorithm>

namespace veldrin::helper {

Mode chooseMode(const std::vector<std::string>& arguments) {
    auto has = [&](const char* literal) {
        return std::find(arguments.begin(), arguments.end(), literal) != arguments.end();
    };
    if (has("--agent")) return Mode::Agent;
    if (has("--admin")) return Mode::Admin;
    if (has("--ask")) return Mode::Ask;
    return Mode::Window;
}

}  // namespace veldrin::helper
