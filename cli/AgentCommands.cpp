#include "cli/AgentCommands.h"

#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>

#include "helper/agent/Remembered.h"
#include "helper/common/ModuleSetting.h"
#include "platform/errors/Errno.h"
#include "platform/mounts/MountTable.h"
#include "platform/mounts/VolumeRecord.h"
#include "sftp-module/session/ResourceURL.h"
#include "shared/HelperProtocol.h"

namespace veldrin::cli {
namespace {

// A call to the agent; failures of the bus become one clear line.
template <class F>
auto callAgent(const Context& context, F&& call) {
    // Declared outside the try blocks because the proxy made in the second one refers to it and
    // must be destroyed first. Connecting has a block of its own so that a missing session bus
    // gets its own message and is not taken for an agent that fails to answer.
    std::unique_ptr<sdbus::IConnection> bus;
    try {
        bus = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error&) {
        throw Failure(context.messages(Msg::NoSessionBus));
    }
    try {
        auto proxy = sdbus::createProxy(*bus, protocol::kAgentBusName, protocol::kAgentObjectPath);
        return call(*proxy);
    } catch (const sdbus::Error& e) {
        // The message names this program's own path, since the refusal concerns the program that
        // made the call.
        if (e.getName() == "org.freedesktop.DBus.Error.AccessDenied") {
            std::error_code ec;
            auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
            throw Failure(context.messages(
                Msg::AgentRefused,
                {self.string(), e.getMessage().empty() ? e.getName() : e.getMessage()}));
        }
        // The bus gives this error when nobody owns the agent's name and it knows no service file
        // to start one from, which is why it is read as not installed.
        if (e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown") {
            throw Failure(context.messages(Msg::NotInstalled));
        }
        // Whatever else can go wrong on the bus ends here, a timeout included. Some errors carry
        // no message, and then their name is shown.
        throw Failure(context.messages(Msg::AgentUnreachable,
                                       {e.getMessage().empty() ? e.getName() : e.getMessage()}));
    }
}

// The form the mount table uses: absolute, without "." and "..", without a trailing "/".
std::string mountTableForm(const std::string& path) {
    std::string out = std::filesystem::absolute(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Whether two URL texts name the same server folder (below).
bool sameResource(const std::string& a, const std::string& b);

void mount(Context& context, const std::string& given, bool remember) {
    requireDeclaration(context);
    const std::string url = serverURL(context, given);
    std::vector<std::string> point, message;
    int32_t wireCode = 0;
    callAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("mount")
            .onInterface(protocol::kAgentInterface)
            .withArguments(url)
            .withTimeout(std::chrono::minutes(5))
            .storeResultsTo(point, wireCode, message);
    });
    const err::Code code = err::fromWire(wireCode);
    auto mountPoint = protocol::unwrapOptional(point);
    if (!code && mountPoint) {
        if (remember) {
            if (int e = agent::Remembered::add(url); e != 0) {
                throw Failure(context.messages(Msg::ListFailed,
                                               {agent::Remembered::path(), std::strerror(e)}));
            }
        }
        context.out << *mountPoint << "\n";
        return;
    }
    switch (code.value()) {
        case err::kEINVAL.value():
            throw Failure(context.messages(Msg::InvalidURL, {url}));
        case protocol::kMountModuleMissing.value():
            throw Failure(context.messages(Msg::ModuleMissing));
        case protocol::kMountModuleSwitchedOff.value():
            throw Failure(context.messages(Msg::ModuleOff));
        default: {
            auto reason = protocol::unwrapOptional(message).value_or(err::describe(code));
            // The exit status is the code, as veldrin-sftp's (81: host key not trusted).
            throw Failure(context.messages(Msg::MountFailed, {url, reason, err::name(code)}), code);
        }
    }
}

// The agent's list of the processes that keep the volume at the path busy.
std::vector<std::string> blockerLines(const Context& context, const std::string& path) {
    std::vector<std::string> lines;
    callAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("blockers")
            .onInterface(protocol::kAgentInterface)
            .withArguments(path)
            .withTimeout(std::chrono::minutes(1))
            .storeResultsTo(lines);
    });
    return lines;
}

// The calling user's Veldrin volumes in the mount table.
std::vector<mounts::MountEntry> ownVolumes() {
    std::vector<mounts::MountEntry> volumes;
    for (auto& entry : mounts::entries()) {
        // The table lists the mounts of all users, so the type and the owner both have to match.
        // An entry without a user is left out.
        if (entry.kernelType == "fuse.veldrinsftp" && entry.userID && *entry.userID == ::getuid())
            volumes.push_back(std::move(entry));
    }
    return volumes;
}

std::string lowered(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char for bytes above 0x7F.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether two URL texts name the same server folder: the same user, host (in any case), port and
// path, a default port or a trailing "/" written or not.
bool sameResource(const std::string& a, const std::string& b) {
    auto x = sftp::ResourceURL::parse(a), y = sftp::ResourceURL::parse(b);
    // A text that does not parse or has no host equals nothing, not even itself; volumePath has
    // already compared the plain texts by then.
    if (!x || !y || !x->host || !y->host) return false;
    // Strips every trailing "/", so "/srv/" equals "/srv", and "/" equals an empty path.
    auto folder = [](std::string path) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        return path;
    };
    // Only the host is compared without regard to case; in user names and paths on the server,
    // case can matter.
    return x->connectionUser() == y->connectionUser() && lowered(*x->host) == lowered(*y->host) &&
           x->connectionPort() == y->connectionPort() && folder(x->path) == folder(y->path);
}

// The mount point that `unmount` and `blockers` mean: the argument is a mount point (any existing
// path, or one with a "/"), a URL as it was mounted, or the name of the server of exactly one
// volume.
std::string volumePath(const Context& context, const std::string& given) {
    std::error_code ec;
    const bool url = given.find("://") != std::string::npos;
    // A "/" settles it before exists() is asked, so a path below a volume whose server no longer
    // answers is not touched here. Without a "/", an existing file or folder in the working
    // directory wins over a server of the same name.
    if (!url && (given.find('/') != std::string::npos || std::filesystem::exists(given, ec))) {
        return mountTableForm(given);
    }
    auto volumes = ownVolumes();
    std::vector<std::string> points;
    if (url) {
        // The text as mounted first, then the same server folder written another way.
        for (const auto& v : volumes) {
            // An exact match returns at once, so it is never ambiguous, even if other volumes name
            // the same folder in another spelling.
            if (v.from == given) return v.on;
        }
        for (const auto& v : volumes) {
            if (sameResource(v.from, given)) points.push_back(v.on);
        }
    } else {
        for (const auto& v : volumes) {
            auto parsed = sftp::ResourceURL::parse(v.from);
            if (parsed && parsed->host && lowered(*parsed->host) == lowered(given))
                points.push_back(v.on);
        }
    }
    // Only a single hit is acted on. With two volumes from one server the command lists both mount
    // points and stops, so that it does not unmount the wrong one.
    if (points.size() == 1) return points.front();
    if (points.empty()) throw Failure(context.messages(Msg::NotMounted, {given}));
    std::string listed;
    for (const auto& point : points) listed += (listed.empty() ? "" : ", ") + point;
    throw Failure(context.messages(Msg::SeveralVolumes, {given, listed}));
}

void unmount(Context& context, const std::string& given, bool forget) {
    requireDeclaration(context);
    std::string path;
    try {
        path = volumePath(context, given);
    } catch (const Failure&) {
        // A listed volume that is not mounted now is only taken off the list.
        const bool isURL = given.find("://") != std::string::npos;
        if (forget && isURL && forgetVolumes(context, given, [&](const std::string& listed) {
                return listed == given || sameResource(listed, given);
            })) {
            return;
        }
        throw;
    }
    std::string url = given;
    for (const auto& v : ownVolumes()) {
        if (v.on == path) url = v.from;
    }
    std::vector<std::string> message;
    int32_t wireCode = 0;
    callAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("unmount")
            .onInterface(protocol::kAgentInterface)
            .withArguments(path)
            .withTimeout(std::chrono::minutes(1))
            .storeResultsTo(wireCode, message);
    });
    const err::Code code = err::fromWire(wireCode);
    if (!code) {
        if (forget) {
            forgetVolumes(context, url, [&](const std::string& listed) {
                return listed == url || sameResource(listed, url);
            });
        }
        return;
    }
    if (code == err::kEPERM) throw Failure(context.messages(Msg::NotAVolume, {path}));
    if (code == err::kEBUSY) {
        // Name the program that keeps the volume busy, as the agent does for applications.
        std::vector<std::string> lines;
        try {
            lines = blockerLines(context, path);
        } catch (const Failure&) {
        }
        for (const auto& line : lines) {
            if (auto blocker = protocol::splitBlockerLine(line)) {
                throw Failure(
                    context.messages(Msg::Busy, {path, blocker->application, blocker->pid}));
            }
        }
    }
    auto reason = protocol::unwrapOptional(message).value_or(err::describe(code));
    throw Failure(context.messages(Msg::UnmountFailed, {path, reason}));
}

void blockers(Context& context, const std::string& given) {
    for (const auto& line : blockerLines(context, volumePath(context, given))) {
        auto blocker = protocol::splitBlockerLine(line);
        // A line that does not have the expected form is printed as it came, so no blocker is lost
        // from the list.
        if (!blocker) {
            context.out << line << "\n";
            continue;
        }
        // Three columns separated by tabs: process number, application and path. The process name
        // is added in parentheses only when it differs, as in "Editor (editor-bin)".
        context.out << blocker->pid << "\t" << blocker->application;
        if (blocker->process != blocker->application)
            context.out << " (" << blocker->process << ")";
        context.out << "\t" << blocker->path << "\n";
    }
}

// Prints the version that the agent reports for itself, not one built into this program.
void version(Context& context) {
    std::string value;
    callAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("version").onInterface(protocol::kAgentInterface).storeResultsTo(value);
    });
    context.out << value << "\n";
}

// The status window: the helper beside this program, started without arguments in place of
// this process.
void window(Context& context) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string helper = (self.parent_path() / "veldrin-helper").string();
    // execv replaces the process without running its exit handlers, so output still in the buffer
    // would be lost.
    std::cout.flush();
    // execv wants pointers to non-const char but does not change the strings. The list has to end
    // with a null pointer.
    char* argv[] = {const_cast<char*>(helper.c_str()), nullptr};
    ::execv(helper.c_str(), argv);
    // Reached only when execv failed, since on success it does not return.
    throw Failure(context.messages(Msg::WindowFailed, {helper + ": " + std::strerror(errno)}));
}

void module(Context& context, const std::string& state) {
    std::string error;
    // Anything other than "on" would switch the module off; the check on the option in
    // addAgentCommands lets only "on" and "off" through.
    bool on = state == "on";
    if (!agent::ModuleSetting::setSwitchedOn(on, error)) {
        throw Failure(context.messages(Msg::ModuleSwitchFailed, {error}));
    }
    context.out << context.messages(on ? Msg::ModuleSwitchedOn : Msg::ModuleSwitchedOff) << "\n";
}

}  // namespace

bool forgetVolumes(const Context& context, const std::string& shown,
                   const std::function<bool(const std::string&)>& same) {
    auto removed = agent::Remembered::remove(same);
    if (!removed) {
        throw Failure(
            context.messages(Msg::ListFailed, {agent::Remembered::path(), std::strerror(errno)}));
    }
    if (*removed > 0) context.out << context.messages(Msg::NoLongerRemembered, {shown}) << "\n";
    return *removed > 0;
}

// callAgent is a template private to this file; this wrapper with a fixed signature is what other
// files can link against. Bus errors reach them as the same Failures.
void withAgent(const Context& context, const std::function<void(sdbus::IProxy&)>& call) {
    callAgent(context, call);
}

// One line per volume of the user: URL, mount point and the state of its server as the volume's
// module last recorded it.
void status(Context& context) {
    // Works without the agent: the volumes come from the mount table and their states from what
    // was recorded, so the list also appears when the agent is not running.
    const auto& m = context.messages;
    auto volumes = ownVolumes();
    if (volumes.empty()) {
        context.out << m(Msg::NoVolumes) << "\n";
        return;
    }
    for (const auto& v : volumes) {
        // Stays in place when no state is recorded for the volume's device.
        std::string state = m(Msg::StateUnknown);
        if (auto recorded = mounts::recordedState(v.device)) {
            if (!recorded->offline) {
                state = m(Msg::StateConnected);
            } else {
                std::time_t since = static_cast<std::time_t>(recorded->since);
                char when[32] = {};
                std::tm local{};
                ::localtime_r(&since, &local);
                // The result takes 19 characters and a terminator, which fits the 32 bytes. The
                // time is shown in the user's own time zone.
                std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
                state = m(Msg::StateOffline, {when});
            }
        }
        context.out << v.from << "  " << v.on << "  " << state << "\n";
    }
}

void addAgentCommands(CLI::App& app, Context& context) {
    const auto& m = context.messages;

    auto mountUrl = std::make_shared<std::string>();
    auto remember = std::make_shared<bool>(false);
    auto* mountCmd = app.add_subcommand("mount", m(Msg::MountDescription));
    mountCmd->add_option("url", *mountUrl, m(Msg::UrlOption))->required();
    mountCmd->add_flag("--remember", *remember, m(Msg::RememberOption));
    mountCmd->callback([&context, mountUrl, remember] { mount(context, *mountUrl, *remember); });

    auto unmountPath = std::make_shared<std::string>();
    auto forget = std::make_shared<bool>(false);
    auto* unmountCmd = app.add_subcommand("unmount", m(Msg::UnmountDescription));
    unmountCmd->add_option("volume", *unmountPath, m(Msg::UnmountTargetOption))->required();
    unmountCmd->add_flag("--forget", *forget, m(Msg::UnmountForgetOption));
    unmountCmd->callback(
        [&context, unmountPath, forget] { unmount(context, *unmountPath, *forget); });

    auto blockersPath = std::make_shared<std::string>();
    auto* blockersCmd = app.add_subcommand("blockers", m(Msg::BlockersDescription));
    blockersCmd->add_option("volume", *blockersPath, m(Msg::UnmountTargetOption))->required();
    blockersCmd->callback([&context, blockersPath] { blockers(context, *blockersPath); });

    auto* versionCmd = app.add_subcommand("version", m(Msg::VersionDescription));
    versionCmd->callback([&context] { version(context); });

    auto* statusCmd = app.add_subcommand("status", m(Msg::StatusDescription));
    statusCmd->callback([&context] { status(context); });

    auto* windowCmd = app.add_subcommand("window", m(Msg::WindowDescription));
    windowCmd->callback([&context] { window(context); });

    auto moduleState = std::make_shared<std::string>();
    auto* moduleCmd = app.add_subcommand("module", m(Msg::ModuleDescription));
    moduleCmd->add_option("state", *moduleState, m(Msg::StateOption))
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    moduleCmd->callback([&context, moduleState] { module(context, *moduleState); });
}

}  // namespace veldrin::cli
