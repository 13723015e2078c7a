// The veldrin command: one subcommand per task; each group of subcommands lives in its own file
// (CredentialCommands.cpp: login, trust, forget; AgentCommands.cpp: mount, unmount, blockers,
// version, module, window; TerminalCommand.cpp: terminal; AdminCommands.cpp: admin).
#include <algorithm>
#include <iostream>
#include <string>

#include "cli/AgentCommands.h"
#include "cli/Command.h"
#include "platform/log/Log.h"

namespace {

// The usage of the deepest subcommand given: an error line (unless empty), its usage line, its
// subcommands with their descriptions, and the pointer to its --help.
std::string usage(CLI::App& app, const veldrin::cli::Context& context, const std::string& error) {
    using veldrin::cli::Msg;
    CLI::App* at = &app;
    for (auto given = at->get_subcommands(); !given.empty(); given = at->get_subcommands()) {
        at = given.front();
    }
    std::string name = at->get_name();
    for (const CLI::App* parent = at->get_parent(); parent; parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
    }
    std::string out;
    if (!error.empty()) out += "veldrin: " + error + "\n";
    out += CLI::Formatter().make_usage(at, name);
    auto subcommands = at->get_subcommands([](const CLI::App*) { return true; });
    if (!subcommands.empty()) {
        std::size_t width = 0;
        for (const auto* sub : subcommands) width = std::max(width, sub->get_name().size());
        out += context.messages(Msg::Subcommands) + "\n";
        for (const auto* sub : subcommands) {
            out += "  " + sub->get_name() + std::string(width - sub->get_name().size() + 2, ' ') +
                   sub->get_description() + "\n";
        }
    }
    out += context.messages(Msg::SeeHelp, {name}) + "\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veldrin::cli;
    Context context{Messages(languageFromEnvironment()), std::cin, std::cout, std::cerr};
    // What the command says is its output and its one-line failure; the log lines of the parts it
    // runs (the login check's connection, say) go to the journal or the log file, not between
    // them on the terminal.
    veldrin::log::logToStateFile("veldrin.log");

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
    } catch (const CLI::RequiredError& e) {
        // `veldrin` alone, or a subcommand without what it needs: how to call it, and where
        // more is said.
        const bool alone = argc == 1;
        std::cerr << usage(app, context, alone ? std::string() : e.what());
        return 2;
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const Failure& f) {
        std::cout.flush();
        std::cerr << "veldrin: " << f.what() << std::endl;
        return f.exitCode();
    }
    return 0;
}
