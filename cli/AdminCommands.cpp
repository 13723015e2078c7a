// veldrin admin status|on|off and veldrin admin trash|delete|move|copy|rename|mkdir PATH...
// [--to TARGET]: file operations with administrator rights, through the agent. The agent asks
// the administrator's password in the desktop's dialog (polkit) for every request and hands the
// request to the admin daemon, which runs it as root; "on" and "off" register or remove that
// daemon (one dialog when the user is no administrator).
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>

#include "cli/AgentCommands.h"
#include "helper/agent/AdminBridge.h"
#include "helper/agent/FileSystemClient.h"
#include "helper/common/ExecLine.h"
#include "helper/common/RootOnly.h"
#include "platform/errors/Errno.h"
#include "platform/i18n/Texts.h"
#include "shared/HelperProtocol.h"

namespace veldrin::cli {
namespace {

// Keys into kTexts, which holds a German and an English text for each of them. A new key needs its
// entry there, and a caller passes one value for every {} in the text: three for Failed, two for
// Refused and Prompt.
enum class AdminMsg {
    Description,
    StatusDescription,
    OnDescription,
    OffDescription,
    TrashDescription,
    DeleteDescription,
    MoveDescription,
    CopyDescription,
    RenameDescription,
    MkdirDescription,
    PathsOption,
    ToOption,
    StatusOff,
    StatusOn,
    StatusWaiting,
    StatusNotFound,
    NeedsTarget,
    OnePath,
    SwitchedOff,
    Cancelled,
    NotAuthorized,
    Unreachable,
    Refused,
    Failed,
    Prompt,
    InstallFirst,
};

// clang-format off
constexpr i18n::Text<AdminMsg> kTexts[] = {
    {AdminMsg::Description, "Dateien mit Verwalterrechten bearbeiten (nach dem Passwortdialog)",
     "change files with administrator rights (after the password dialog)"},
    {AdminMsg::StatusDescription, "zeigen, ob die Verwalteraktionen eingeschaltet sind",
     "show whether the administrator operations are switched on"},
    {AdminMsg::OnDescription, "die Verwalteraktionen einschalten (einmal Verwalterpasswort)",
     "switch the administrator operations on (administrator password once)"},
    {AdminMsg::OffDescription, "die Verwalteraktionen ausschalten",
     "switch the administrator operations off"},
    {AdminMsg::TrashDescription, "Objekte in den eigenen Papierkorb legen",
     "move items into your trash"},
    {AdminMsg::DeleteDescription, "Objekte endgültig löschen", "delete items for good"},
    {AdminMsg::MoveDescription, "Objekte in den Ordner --to bewegen",
     "move items into the folder --to"},
    {AdminMsg::CopyDescription, "Objekte in den Ordner --to kopieren",
     "copy items into the folder --to"},
    {AdminMsg::RenameDescription, "ein Objekt in den Namen --to umbenennen",
     "rename an item to the name --to"},
    {AdminMsg::MkdirDescription,
     "einen Ordner anlegen: PFAD ist der neue Ordner, oder mit --to NAME der Ordner, in dem er "
     "entsteht",
     "create a folder: PATH is the new folder, or with --to NAME the folder it is created in"},
    {AdminMsg::PathsOption, "die Objekte", "the items"},
    {AdminMsg::ToOption, "Zielordner (move, copy) oder neuer Name (rename, mkdir)",
     "destination folder (move, copy) or new name (rename, mkdir)"},
    {AdminMsg::StatusOff, "Die Verwalteraktionen sind ausgeschaltet („veldrin admin on“ schaltet "
     "sie ein).",
     "The administrator operations are switched off (\u201Cveldrin admin on\u201D switches them "
     "on)."},
    {AdminMsg::StatusOn, "Die Verwalteraktionen sind eingeschaltet.",
     "The administrator operations are switched on."},
    {AdminMsg::StatusWaiting,
     "Die Verwalteraktionen warten auf die Freigabe eines Verwalters. Er kann sie einschalten "
     "mit: sudo {} --register-admin",
     "The administrator operations wait for an administrator's approval. An administrator can "
     "switch them on with: sudo {} --register-admin"},
    {AdminMsg::StatusNotFound, "Diese Installation hat keinen Verwalterdienst.",
     "This installation has no administrator service."},
    {AdminMsg::NeedsTarget, "„{}“ braucht --to.", "\u201C{}\u201D needs --to."},
    {AdminMsg::OnePath, "„{}“ nimmt genau einen Pfad.", "\u201C{}\u201D takes exactly one path."},
    {AdminMsg::SwitchedOff,
     "Die Verwalteraktionen sind nicht eingeschaltet („veldrin admin on“ schaltet sie ein).",
     "The administrator operations are not switched on (\u201Cveldrin admin on\u201D switches "
     "them on)."},
    {AdminMsg::Cancelled, "Im Dialog abgebrochen; nichts wurde geändert.",
     "Cancelled in the dialog; nothing was changed."},
    {AdminMsg::NotAuthorized,
     "Nicht erlaubt: das Verwalterpasswort fehlte oder war falsch; nichts wurde geändert.",
     "Not authorized: the administrator's password was missing or wrong; nothing was changed."},
    {AdminMsg::Unreachable,
     "Der Verwalterdienst ist nicht erreichbar (das Protokoll des Agenten nennt den Grund).",
     "The administrator service cannot be reached (the agent's log says why)."},
    {AdminMsg::Refused, "„{}“ abgelehnt: {}", "\u201C{}\u201D refused: {}"},
    {AdminMsg::Failed, "„{}“ gescheitert: {} ({})", "\u201C{}\u201D failed: {} ({})"},
    {AdminMsg::Prompt, "Veldrin: {} {}", "Veldrin: {} {}"},
    {AdminMsg::InstallFirst,
     "Die Verwalteraktionen lassen sich nur für ein installiertes Veldrin einschalten: {} darf "
     "nur root gehören und nur für root beschreibbar sein (scripts/install.sh installiert).",
     "The administrator operations can be switched on only for an installed Veldrin: {} must "
     "belong to root and be writable by root only (scripts/install.sh installs)."},
};
// clang-format on

std::string text(const Context& context, AdminMsg msg,
                 std::initializer_list<std::string_view> args = {}) {
    return i18n::translate(kTexts, msg, context.messages.language(), args);
}

// The helper beside this program.
std::string ownHelper() {
    // The link /proc/self/exe names the running program whatever the working directory or PATH, so
    // the helper of the same installation is found.
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "veldrin-helper").string();
}

// The status the agent reports, as one line. The helper that can be registered lies beside
// this program.
std::string statusLine(const Context& context, int64_t status) {
    // The agent's reply and the cast result of rootBridge() use the same numbers, so both paths
    // share this switch. 0 and any number not listed read as switched off.
    switch (status) {
        case 1:
            return text(context, AdminMsg::StatusOn);
        case 2:
            // The path lands in a sudo command line that the user is meant to copy, hence the
            // treatment as a shell word.
            return text(context, AdminMsg::StatusWaiting, {helper::shellWord(ownHelper())});
        case 3:
            return text(context, AdminMsg::StatusNotFound);
        default:
            return text(context, AdminMsg::StatusOff);
    }
}

// Root needs neither the agent nor a session bus (a root login over ssh has none): it reads and
// changes the registration itself, as the agent does for root.
agent::AdminBridge rootBridge() {
    return agent::AdminBridge(agent::FileSystemClient::ownBundleDirectory());
}

// Prints one status line. As root the value comes straight from the bridge, otherwise from the
// agent; if that call fails, withAgent throws and nothing is printed.
void status(Context& context) {
    int64_t value = 0;
    if (::geteuid() == 0) {
        context.out << statusLine(context, static_cast<int64_t>(rootBridge().status())) << "\n";
        return;
    }
    withAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("adminStatus")
            .onInterface(protocol::kAgentInterface)
            .storeResultsTo(value);
    });
    context.out << statusLine(context, value) << "\n";
}

// Switches the registration and then judges the result by the status that comes back, not by the
// call having returned. Root goes through its own bridge, everyone else through the agent.
void setEnabled(Context& context, bool on) {
    // The daemon runs as root from the helper: a build folder or any other place that someone
    // but root can change is refused before anyone is asked.
    if (on) {
        // The result, when there is one, is the path that breaks the rule, and the message names
        // it. Only switching on is checked, so an existing registration can be removed from a
        // build folder too.
        if (auto unsafe = helper::notRootOnly(ownHelper())) {
            throw Failure(text(context, AdminMsg::InstallFirst, {*unsafe}));
        }
    }
    int64_t value = 0;
    if (::geteuid() == 0) {
        value = static_cast<int64_t>(rootBridge().setEnabled(on));
    } else {
        // The reply comes only after the dialog has been answered, which can take longer than the
        // default timeout of a bus call; hence the ten minutes.
        withAgent(context, [&](sdbus::IProxy& proxy) {
            // An ordinary user's agent waits for the administrator's dialog.
            proxy.callMethod("setAdminEnabled")
                .onInterface(protocol::kAgentInterface)
                .withArguments(on)
                .withTimeout(std::chrono::minutes(10))
                .storeResultsTo(value);
        });
    }
    // "on" is reached only with 1 and "off" only with 0. If "on" ends in 2, waiting for approval,
    // the command fails, and its error text is the status line with the sudo command to run.
    const bool reached = on ? value == 1 : value == 0;
    if (!reached) throw Failure(statusLine(context, value));
    context.out << statusLine(context, value) << "\n";
}

// The daemon takes absolute paths without ".", ".." and a trailing "/".
std::string standardForm(const std::string& path) {
    std::error_code ec;
    // A relative path is resolved here because the daemon does not share this program's working
    // directory. The cleaning works on the text alone and follows no symbolic link, so a path to a
    // link still names the link. In /home/x, "a/../b/" becomes "/home/x/b"; the length check in
    // the loop below keeps "/" itself from becoming empty.
    std::string out = std::filesystem::absolute(path, ec).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The values of one file operation as the command line fills them in. An empty `to` means that
// --to was not given.
struct Request {
    std::vector<std::string> paths;
    std::string to;
};

void perform(Context& context, const std::string& operation, const Request& given) {
    std::vector<std::string> paths;
    for (const auto& path : given.paths) paths.push_back(standardForm(path));
    std::vector<std::string> target;
    const bool single = operation == "rename" || operation == "mkdir";
    if (single && paths.size() != 1) throw Failure(text(context, AdminMsg::OnePath, {operation}));
    if (operation == "move" || operation == "copy") {
        if (given.to.empty()) throw Failure(text(context, AdminMsg::NeedsTarget, {operation}));
        target.push_back(standardForm(given.to));
    } else if (operation == "rename") {
        if (given.to.empty()) throw Failure(text(context, AdminMsg::NeedsTarget, {operation}));
        target.push_back(given.to);
    } else if (operation == "mkdir") {
        if (given.to.empty()) {
            // PATH is the new folder: its parent and its name.
            std::filesystem::path folder(paths.front());
            target.push_back(folder.filename().string());
            paths.front() = folder.parent_path().string();
        } else {
            target.push_back(given.to);
        }
    }
    std::string listed;
    for (const auto& path : paths) listed += (listed.empty() ? "" : ", ") + path;
    const std::string prompt = text(context, AdminMsg::Prompt, {operation, listed});

    int32_t wireCode = 0;
    std::vector<std::string> message;
    withAgent(context, [&](sdbus::IProxy& proxy) {
        // The dialog waits for the user, and a large copy takes its time.
        proxy.callMethod("adminPerform")
            .onInterface(protocol::kAgentInterface)
            .withArguments(operation, paths, target, prompt)
            .withTimeout(std::chrono::hours(24))
            .storeResultsTo(wireCode, message);
    });
    const err::Code code = err::fromWire(wireCode);
    if (!code) return;
    const err::Code exitCode = code;
    const auto reason = protocol::unwrapOptional(message);
    switch (code.value()) {
        case err::kENOTSUP.value():
            throw Failure(text(context, AdminMsg::SwitchedOff), exitCode);
        case err::kECANCELED.value():
            throw Failure(text(context, AdminMsg::Cancelled), exitCode);
        case err::kEAUTH.value():
            throw Failure(text(context, AdminMsg::NotAuthorized), exitCode);
        case err::kEHOSTUNREACH.value():
            throw Failure(text(context, AdminMsg::Unreachable), exitCode);
        case err::kEINVAL.value():
            throw Failure(
                text(context, AdminMsg::Refused, {operation, reason.value_or(err::describe(code))}),
                exitCode);
        default:
            throw Failure(text(context, AdminMsg::Failed,
                               {operation, reason.value_or(err::describe(code)), err::name(code)}),
                          exitCode);
    }
}

}  // namespace

// The callbacks keep a reference to the context and run while the command line is parsed, so the
// context has to live until parsing is over.
void addAdminCommands(CLI::App& app, Context& context) {
    auto* admin = app.add_subcommand("admin", text(context, AdminMsg::Description));
    // "veldrin admin" alone is an error: exactly one subcommand has to follow.
    admin->require_subcommand(1);
    admin->add_subcommand("status", text(context, AdminMsg::StatusDescription))
        ->callback([&context] { status(context); });
    admin->add_subcommand("on", text(context, AdminMsg::OnDescription))->callback([&context] {
        setEnabled(context, true);
    });
    admin->add_subcommand("off", text(context, AdminMsg::OffDescription))->callback([&context] {
        setEnabled(context, false);
    });

    // The first column is both the word on the command line and the operation name sent to the
    // agent, so renaming a command here changes the request too.
    const std::pair<const char*, AdminMsg> operations[] = {
        {"trash", AdminMsg::TrashDescription},   {"delete", AdminMsg::DeleteDescription},
        {"move", AdminMsg::MoveDescription},     {"copy", AdminMsg::CopyDescription},
        {"rename", AdminMsg::RenameDescription}, {"mkdir", AdminMsg::MkdirDescription},
    };
    for (const auto& [name, description] : operations) {
        // CLI11 writes the parsed values through references into this object after this function
        // has returned. The shared pointer in the callback keeps it alive until then, and a fresh
        // one per round keeps the operations' values apart.
        auto request = std::make_shared<Request>();
        auto* sub = admin->add_subcommand(name, text(context, description));
        sub->add_option("path", request->paths, text(context, AdminMsg::PathsOption))->required();
        sub->add_option("--to", request->to, text(context, AdminMsg::ToOption));
        // The name is copied into the callback because the table it comes from is local and gone
        // by the time the callback runs.
        sub->callback([&context, operation = std::string(name), request] {
            perform(context, operation, *request);
        });
    }
}

}  // namespace veldrin::cli
