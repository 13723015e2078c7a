#include "cli/AgentCommands.h"

#include <sdbus-c++/sdbus-c++.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>

#include "helper/agent/ModuleSetting.h"
#include "platform/errors/Errno.h"
#include "shared/HelperProtocol.h"

namespace veldrin::cli {
namespace {

enum class AgentMsg {
    MountDescription,
    UnmountDescription,
    BlockersDescription,
    VersionDescription,
    ModuleDescription,
    MountPointOption,
    StateOption,
    InvalidURL,
    ModuleMissing,
    ModuleOff,
    MountFailed,
    NotAVolume,
    UnmountFailed,
    AgentUnreachable,
    AgentRefused,
    NoSessionBus,
    NotInstalled,
    Busy,
    ModuleSwitchedOn,
    ModuleSwitchedOff,
    ModuleSwitchFailed,
};

struct AgentText {
    AgentMsg msg;
    const char* german;
    const char* english;
};

// clang-format off
constexpr AgentText kAgentTexts[] = {
    {AgentMsg::MountDescription, "einen Server als Volume einhängen und den Einhängepunkt ausgeben",
     "mount a server as a volume and print the mount point"},
    {AgentMsg::UnmountDescription, "ein Volume von Veldrin aushängen",
     "unmount a Veldrin volume"},
    {AgentMsg::BlockersDescription, "die Programme nennen, die ein Volume belegen",
     "name the programs that keep a volume busy"},
    {AgentMsg::VersionDescription, "die Version des Helfers ausgeben",
     "print the helper's version"},
    {AgentMsg::ModuleDescription, "das Dateisystemmodul ein- oder ausschalten",
     "switch the file-system module on or off"},
    {AgentMsg::MountPointOption, "Einhängepunkt des Volumes", "mount point of the volume"},
    {AgentMsg::StateOption, "„on“ oder „off“", "\u201con\u201d or \u201coff\u201d"},
    {AgentMsg::InvalidURL,
     "„{}“ ist keine gültige Serveradresse (sftp://[Benutzer@]Host[:Port][/Pfad]).",
     "\u201c{}\u201d is not a valid server address (sftp://[user@]host[:port][/path])."},
    {AgentMsg::ModuleMissing, "Das Dateisystemmodul ist nicht installiert.",
     "The file-system module is not installed."},
    {AgentMsg::ModuleOff,
     "Das Dateisystemmodul ist ausgeschaltet oder FUSE ist nicht verfügbar (einschalten mit „veldrin module on“).",
     "The file-system module is switched off or FUSE is not available (switch it on with \u201cveldrin module on\u201d)."},
    {AgentMsg::MountFailed, "„{}“ konnte nicht eingehängt werden: {} ({})",
     "Could not mount \u201c{}\u201d: {} ({})"},
    {AgentMsg::NotAVolume, "„{}“ ist nicht der Einhängepunkt eines Volumes von Veldrin.",
     "\u201c{}\u201d is not the mount point of a Veldrin volume."},
    {AgentMsg::UnmountFailed, "„{}“ konnte nicht ausgehängt werden: {}",
     "Could not unmount \u201c{}\u201d: {}"},
    {AgentMsg::AgentUnreachable, "Der Veldrin-Helfer ist nicht erreichbar: {}",
     "The Veldrin helper cannot be reached: {}"},
    {AgentMsg::AgentRefused,
     "Der Veldrin-Helfer hat die Anfrage abgelehnt: er bedient nur die Programme seiner "
     "Installation, nicht {} ({}).",
     "The Veldrin helper refused the request: it serves only the programs of its installation, "
     "not {} ({})."},
    {AgentMsg::NoSessionBus,
     "Kein D-Bus-Sitzungsbus erreichbar (DBUS_SESSION_BUS_ADDRESS); in einer grafischen Sitzung "
     "gibt es ihn, sonst einen starten mit „dbus-run-session -- bash“.",
     "No D-Bus session bus can be reached (DBUS_SESSION_BUS_ADDRESS); a desktop session has one, "
     "otherwise start one with \u201cdbus-run-session -- bash\u201d."},
    {AgentMsg::NotInstalled,
     "Der Veldrin-Helfer ist nicht installiert (keine Aktivierungsdatei für den Sitzungsbus); "
     "bitte mit scripts/install.sh installieren.",
     "The Veldrin helper is not installed (no activation file for the session bus); please "
     "install with scripts/install.sh."},
    {AgentMsg::Busy, "„{}“ konnte nicht ausgehängt werden: „{}“ (PID {}) hat dort noch etwas offen.",
     "Could not unmount \u201c{}\u201d: \u201c{}\u201d (PID {}) still has something open there."},
    {AgentMsg::ModuleSwitchedOn, "Das Dateisystemmodul ist eingeschaltet.",
     "The file-system module is switched on."},
    {AgentMsg::ModuleSwitchedOff, "Das Dateisystemmodul ist ausgeschaltet.",
     "The file-system module is switched off."},
    {AgentMsg::ModuleSwitchFailed, "Die Einstellung konnte nicht gespeichert werden: {}",
     "The setting could not be stored: {}"},
};
// clang-format on

std::string text(const Context& context, AgentMsg msg,
                 std::initializer_list<std::string_view> args = {}) {
    std::string pattern;
    for (const auto& entry : kAgentTexts) {
        if (entry.msg == msg) {
            pattern =
                context.messages.language() == Language::English ? entry.english : entry.german;
        }
    }
    std::string out;
    auto next = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "{}") == 0 && next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// A call to the agent; failures of the bus become one clear line.
template <class F>
auto callAgent(const Context& context, F&& call) {
    std::unique_ptr<sdbus::IConnection> bus;
    try {
        bus = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error&) {
        throw Failure(text(context, AgentMsg::NoSessionBus));
    }
    try {
        auto proxy = sdbus::createProxy(*bus, protocol::kAgentBusName, protocol::kAgentObjectPath);
        return call(*proxy);
    } catch (const sdbus::Error& e) {
        if (e.getName() == "org.freedesktop.DBus.Error.AccessDenied") {
            std::error_code ec;
            auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
            throw Failure(
                text(context, AgentMsg::AgentRefused,
                     {self.string(), e.getMessage().empty() ? e.getName() : e.getMessage()}));
        }
        if (e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown") {
            throw Failure(text(context, AgentMsg::NotInstalled));
        }
        throw Failure(text(context, AgentMsg::AgentUnreachable,
                           {e.getMessage().empty() ? e.getName() : e.getMessage()}));
    }
}

// The form the mount table uses: absolute, without "." and "..", without a trailing "/".
std::string mountTableForm(const std::string& path) {
    std::string out = std::filesystem::absolute(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

void mount(Context& context, const std::string& given) {
    requireDeclaration(context);
    const std::string url = serverURL(context, given);
    std::vector<std::string> point, message;
    int32_t code = 0;
    callAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("mount")
            .onInterface(protocol::kAgentInterface)
            .withArguments(url)
            .withTimeout(std::chrono::minutes(5))
            .storeResultsTo(point, code, message);
    });
    auto mountPoint = protocol::unwrapOptional(point);
    if (code == 0 && mountPoint) {
        context.out << *mountPoint << "\n";
        return;
    }
    switch (code) {
        case err::kEINVAL:
            throw Failure(text(context, AgentMsg::InvalidURL, {url}));
        case -1:
            throw Failure(text(context, AgentMsg::ModuleMissing));
        case -2:
            throw Failure(text(context, AgentMsg::ModuleOff));
        default: {
            auto reason = protocol::unwrapOptional(message).value_or(err::describe(code));
            // The exit status is the code, as veldrin-sftp's (81: host key not trusted).
            throw Failure(text(context, AgentMsg::MountFailed, {url, reason, err::name(code)}),
                          code > 0 && code < 256 ? code : 1);
        }
    }
}

// The fields of a blocker line: pid, application, process, path.
std::vector<std::string> blockerFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = line.find('\x1f', start);
        fields.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fields;
}

void unmount(Context& context, const std::string& given) {
    requireDeclaration(context);
    std::string path = mountTableForm(given);
    std::vector<std::string> message;
    int32_t code = 0;
    callAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("unmount")
            .onInterface(protocol::kAgentInterface)
            .withArguments(path)
            .withTimeout(std::chrono::minutes(1))
            .storeResultsTo(code, message);
    });
    if (code == 0) return;
    if (code == err::kEPERM) throw Failure(text(context, AgentMsg::NotAVolume, {path}));
    if (code == err::kEBUSY) {
        // Name the program that keeps the volume busy, as the agent does for applications.
        std::vector<std::string> lines;
        try {
            callAgent(context, [&](sdbus::IProxy& proxy) {
                proxy.callMethod("blockers")
                    .onInterface(protocol::kAgentInterface)
                    .withArguments(path)
                    .withTimeout(std::chrono::minutes(1))
                    .storeResultsTo(lines);
            });
        } catch (const Failure&) {
        }
        for (const auto& line : lines) {
            auto fields = blockerFields(line);
            if (fields.size() == 4) {
                throw Failure(text(context, AgentMsg::Busy, {path, fields[1], fields[0]}));
            }
        }
    }
    auto reason = protocol::unwrapOptional(message).value_or(err::describe(code));
    throw Failure(text(context, AgentMsg::UnmountFailed, {path, reason}));
}

void blockers(Context& context, const std::string& given) {
    std::string path = mountTableForm(given);
    std::vector<std::string> lines;
    callAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("blockers")
            .onInterface(protocol::kAgentInterface)
            .withArguments(path)
            .withTimeout(std::chrono::minutes(1))
            .storeResultsTo(lines);
    });
    for (const auto& line : lines) {
        auto fields = blockerFields(line);
        if (fields.size() != 4) {
            context.out << line << "\n";
            continue;
        }
        // pid, application, process, path
        context.out << fields[0] << "\t" << fields[1];
        if (fields[2] != fields[1]) context.out << " (" << fields[2] << ")";
        context.out << "\t" << fields[3] << "\n";
    }
}

void version(Context& context) {
    std::string value;
    callAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("version").onInterface(protocol::kAgentInterface).storeResultsTo(value);
    });
    context.out << value << "\n";
}

void module(Context& context, const std::string& state) {
    std::string error;
    bool on = state == "on";
    if (!agent::ModuleSetting::setSwitchedOn(on, error)) {
        throw Failure(text(context, AgentMsg::ModuleSwitchFailed, {error}));
    }
    context.out << text(context, on ? AgentMsg::ModuleSwitchedOn : AgentMsg::ModuleSwitchedOff)
                << "\n";
}

}  // namespace

void addAgentCommands(CLI::App& app, Context& context) {
    const auto& m = context.messages;

    auto mountUrl = std::make_shared<std::string>();
    auto* mountCmd = app.add_subcommand("mount", text(context, AgentMsg::MountDescription));
    mountCmd->add_option("url", *mountUrl, m(Msg::UrlOption))->required();
    mountCmd->callback([&context, mountUrl] { mount(context, *mountUrl); });

    auto unmountPath = std::make_shared<std::string>();
    auto* unmountCmd = app.add_subcommand("unmount", text(context, AgentMsg::UnmountDescription));
    unmountCmd->add_option("mountpoint", *unmountPath, text(context, AgentMsg::MountPointOption))
        ->required();
    unmountCmd->callback([&context, unmountPath] { unmount(context, *unmountPath); });

    auto blockersPath = std::make_shared<std::string>();
    auto* blockersCmd =
        app.add_subcommand("blockers", text(context, AgentMsg::BlockersDescription));
    blockersCmd->add_option("mountpoint", *blockersPath, text(context, AgentMsg::MountPointOption))
        ->required();
    blockersCmd->callback([&context, blockersPath] { blockers(context, *blockersPath); });

    auto* versionCmd = app.add_subcommand("version", text(context, AgentMsg::VersionDescription));
    versionCmd->callback([&context] { version(context); });

    auto moduleState = std::make_shared<std::string>();
    auto* moduleCmd = app.add_subcommand("module", text(context, AgentMsg::ModuleDescription));
    moduleCmd->add_option("state", *moduleState, text(context, AgentMsg::StateOption))
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    moduleCmd->callback([&context, moduleState] { module(context, *moduleState); });
}

}  // namespace veldrin::cli
