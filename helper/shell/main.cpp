// Entry of veldrin-helper: the mode is chosen from the whole argument list.
#include <cstdio>
#include <string>
#include <vector>

#include "helper/admin/AdminDaemon.h"
#include "helper/agent/AdminBridge.h"
#include "helper/agent/Agent.h"
#include "helper/common/HelperLog.h"
#include "helper/shell/AskDialog.h"
#include "helper/shell/Mode.h"
#include "helper/shell/StatusWindow.h"

int main(int argc, char** argv) {
    using veldrin::helper::Mode;
    std::vector<std::string> arguments(argv, argv + argc);
    if (auto status = veldrin::agent::runRegistrationStep(arguments)) return *status;
    switch (veldrin::helper::chooseMode(arguments)) {
        case Mode::Agent: {
            veldrin::helper::logAgentToFile();
            veldrin::agent::Agent agent;
            agent.run();  // does not return
        }
        case Mode::Admin: {
            veldrin::admin::AdminDaemon daemon;
            daemon.run();  // does not return
        }
        case Mode::Ask:
            // The question of a login, for the file-system module (it runs this itself).
            return veldrin::helper::runAskDialog(argc, argv);
        case Mode::Window:
            // Without a mode the helper shows its status window; --help and --version answer
            // instead, for a person trying it from a terminal.
            for (const auto& argument : arguments) {
                if (argument == "--help" || argument == "-h") {
                    std::printf(
                        "Usage: veldrin-helper --agent | --admin | --ask\n"
                        "The helper of Veldrin. Modes:\n"
                        "  --agent    the per-user agent on the session bus "
                        "(KX4TQ8WN2D.dev.veldrin.helper):\n"
                        "             mounts, unmounts and names blocking programs for "
                        "\"veldrin\"; the bus\n"
                        "             starts it on demand through its activation file, the "
                        "session at\n"
                        "             login (it mounts the remembered volumes and tells when a\n"
                        "             server goes and comes back)\n"
                        "  --admin    the privileged file-operation service on the system bus\n"
                        "             (KX4TQ8WN2D.dev.veldrin.helper.admin), run as root; the "
                        "bus\n"
                        "             starts it on demand\n"
                        "  --ask      the dialog in which veldrin-sftp asks for a password, a "
                        "passphrase\n"
                        "             or a server's questions (a request on standard input)\n"
                        "  (none)     the status window: registers the agent and shows whether it\n"
                        "             and the sftp module are ready\n"
                        "  --help     this text\n"
                        "  --version  the version\n");
                    return 0;
                }
                if (argument == "--version") {
                    std::printf("veldrin-helper %s\n", VELDRIN_VERSION);
                    return 0;
                }
            }
            return veldrin::helper::runStatusWindow(argc, argv);
    }
    return 2;
}
