// The veldrin command: one subcommand per task; each group of subcommands lives in its own file
// (CredentialCommands.cpp: login, trust, forget; AgentCommands.cpp: mount, unmount, blockers,
// version, module; TerminalCommand.cpp: terminal; AdminCommands.cpp: admin).
#include <iostream>

#include "cli/AgentCommands.h"
#include "cli/Command.h"

int main(int argc, char** argv) {
    using namespace veldrin::cli;
    Context context{Messages(languageFromEnvironment()), std::cin, std::cout, std::cerr};

    CLI::App app{context.messages(Msg::AppDescription), "veldrin"};
    app.require_subcommand(1);
    // Usage errors, like every other failure, are one line.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("veldrin: ") + e.what() + "\n";
    });
    app.set_version_flag("--version", std::string("veldrin ") + VELDRIN_VERSION,
                         context.messages(Msg::VersionOption));
    addCredentialCommands(app, context);
    addAgentCommands(app, context);
    addTerminalCommand(app, context);
    addAdminCommands(app, context);

    // The first word that is no option names the subcommand.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (!word.empty() && word.front() == '-') continue;
        auto known = app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == word; });
        if (known.empty()) {
            std::cerr << "veldrin: " << context.messages(Msg::UnknownSubcommand, {word}) << "\n";
            return 2;
        }
        break;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const Failure& f) {
        std::cout.flush();
        std::cerr << "veldrin: " << f.what() << std::endl;
        return f.exitCode();
    }
    return 0;
}
