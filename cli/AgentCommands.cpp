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

// A call to the agent; failures of the bus become one clear line.
template <class F>
auto callAgent(const Context& context, F&& call) {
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
        if (e.getName() == "org.freedesktop.DBus.Error.AccessDenied") {
            std::error_code ec;
            auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
            throw Failure(context.messages(
                Msg::AgentRefused,
                {self.string(), e.getMessage().empty() ? e.getName() : e.getMessage()}));
        }
        if (e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown") {
            throw Failure(context.messages(Msg::NotInstalled));
        }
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
            throw Failure(context.messages(Msg::InvalidURL, {url}));
        case protocol::kMountModuleMissing:
            throw Failure(context.messages(Msg::ModuleMissing));
        case protocol::kMountModuleSwitchedOff:
            throw Failure(context.messages(Msg::ModuleOff));
        default: {
            auto reason = protocol::unwrapOptional(message).value_or(err::describe(code));
            // The exit status is the code, as veldrin-sftp's (81: host key not trusted).
            throw Failure(context.messages(Msg::MountFailed, {url, reason, err::name(code)}),
                          code > 0 && code < 256 ? code : 1);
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
    for (const auto& line : blockerLines(context, mountTableForm(given))) {
        auto blocker = protocol::splitBlockerLine(line);
        if (!blocker) {
            context.out << line << "\n";
            continue;
        }
        context.out << blocker->pid << "\t" << blocker->application;
        if (blocker->process != blocker->application)
            context.out << " (" << blocker->process << ")";
        context.out << "\t" << blocker->path << "\n";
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
        throw Failure(context.messages(Msg::ModuleSwitchFailed, {error}));
    }
    context.out << context.messages(on ? Msg::ModuleSwitchedOn : Msg::ModuleSwitchedOff) << "\n";
}

}  // namespace

void withAgent(const Context& context, const std::function<void(sdbus::IProxy&)>& call) {
    callAgent(context, call);
}

void addAgentCommands(CLI::App& app, Context& context) {
    const auto& m = context.messages;

    auto mountUrl = std::make_shared<std::string>();
    auto* mountCmd = app.add_subcommand("mount", m(Msg::MountDescription));
    mountCmd->add_option("url", *mountUrl, m(Msg::UrlOption))->required();
    mountCmd->callback([&context, mountUrl] { mount(context, *mountUrl); });

    auto unmountPath = std::make_shared<std::string>();
    auto* unmountCmd = app.add_subcommand("unmount", m(Msg::UnmountDescription));
    unmountCmd->add_option("mountpoint", *unmountPath, m(Msg::MountPointOption))->required();
    unmountCmd->callback([&context, unmountPath] { unmount(context, *unmountPath); });

    auto blockersPath = std::make_shared<std::string>();
    auto* blockersCmd = app.add_subcommand("blockers", m(Msg::BlockersDescription));
    blockersCmd->add_option("mountpoint", *blockersPath, m(Msg::MountPointOption))->required();
    blockersCmd->callback([&context, blockersPath] { blockers(context, *blockersPath); });

    auto* versionCmd = app.add_subcommand("version", m(Msg::VersionDescription));
    versionCmd->callback([&context] { version(context); });

    auto moduleState = std::make_shared<std::string>();
    auto* moduleCmd = app.add_subcommand("module", m(Msg::ModuleDescription));
    moduleCmd->add_option("state", *moduleState, m(Msg::StateOption))
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    moduleCmd->callback([&context, moduleState] { module(context, *moduleState); });
}

}  // namespace veldrin::cli
