// Entry of veldrin-helper: the mode is chosen from the whole argument list.
#include <cstdio>
#include <string>
#include <vector>

#include "helper/agent/Agent.h"
#include "helper/shell/Mode.h"

int main(int argc, char** argv) {
    using veldrin::helper::Mode;
    std::vector<std::string> arguments(argv, argv + argc);
    switch (veldrin::helper::chooseMode(arguments)) {
        case Mode::Agent: {
            veldrin::agent::Agent agent;
            agent.run();  // does not return
        }
        case Mode::Admin:
            std::fprintf(stderr,
                         "veldrin-helper: the admin daemon is not available in this build\n");
            return 2;
        case Mode::Window:
            std::fprintf(stderr,
                         "veldrin-helper: the status window is not available in this build\n");
            return 2;
    }
    return 2;
}
