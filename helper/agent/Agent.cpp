#include "helper/agent/Agent.h"

#include <unistd.h>
#include <uriparser/Uri.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "helper/agent/AdminBridge.h"
#include "helper/agent/Blockers.h"
#include "helper/agent/FileSystemClient.h"
#include "helper/agent/LinkWatch.h"
#include "helper/agent/Mounts.h"
#include "helper/agent/Remembered.h"
#include "helper/agent/RunningApplications.h"
#include "helper/agent/Settings.h"
#include "helper/agent/Terminal.h"
#include "helper/agent/Version.h"
#include "helper/common/HelperLog.h"
#include "platform/dbus/PeerCheck.h"
#include "platform/errors/Errno.h"
#include "platform/i18n/Language.h"
#include "platform/i18n/Texts.h"
#include "platform/keychain/Store.h"
#include "platform/tasks/TaskPool.h"
#include "shared/HelperProtocol.h"
#include "shared/Paths.h"
#include "shared/VeldrinHelperProtocolAdaptor.h"

namespace veldrin::agent {

namespace {

// The texts the agent sends to people, German and English (platform/i18n); "{}" where a value
// goes. Log lines are not among them.
enum class Msg { AccessDenied, ShellNotStarted };

constexpr i18n::Text<Msg> kTexts[] = {
    {Msg::AccessDenied, "Zugriff verweigert: {} steht nicht in {}",
     "access denied: {} is not declared in {}"},
    {Msg::ShellNotStarted, "Die Shell {} kann nicht gestartet werden: {}",
     "the shell {} cannot be started: {}"},
};

std::string text(Msg msg, i18n::Language language,
                 std::initializer_list<std::string_view> args = {}) {
    return i18n::translate(kTexts, msg, language, args);
}

// The host of an sftp URL (scheme compared without regard to case), or none when the text is no
// URL, has another scheme or no host.
std::optional<std::string> sftpHost(const std::string& text) {
    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriA(&uri, text.c_str(), &errorPos) != URI_SUCCESS) return std::nullopt;
    auto range = [](const UriTextRangeA& r) {
        return r.first && r.afterLast ? std::string(r.first, r.afterLast) : std::string();
    };
    std::string scheme = range(uri.scheme);
    std::string host = range(uri.hostText);
    uriFreeUriMembersA(&uri);
    if (!paths::isSftpScheme(scheme) || host.empty()) return std::nullopt;
    return host;
}

// Failures of a mount that another try may not have: the server or the network is not there yet.
bool isUnreachable(err::Code code) {
    switch (code.value()) {
        case err::kENETDOWN.value():
        case err::kENETUNREACH.value():
        case err::kETIMEDOUT.value():
        case err::kECONNREFUSED.value():
        case err::kEHOSTDOWN.value():
        case err::kEHOSTUNREACH.value():
            return true;
        default:
            return false;
    }
}

// Runs the slow part of a request (it waits for the module, fusermount3 or a /proc scan) on the
// process's task pool, so that the bus thread goes on serving. When the pool cannot take it (no
// thread can be started), `failed` answers instead.
void runOnPool(std::function<void()> work, const std::function<void()>& failed) {
    try {
        tasks::detach([work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& e) {
                helper::agentLog().error("Auftrag abgebrochen: %{public}s", e.what());
            }
        });
    } catch (const std::exception&) {
        failed();
    }
}

// The bus object: checks every caller, then hands the request to the Agent and its answer back.
// Requests that wait (mount, unmount, blockers) answer from a task of the pool, each through its
// own Result holder, exactly once.
class AgentService final
    : public sdbus::AdaptorInterfaces<dev::veldrin::helper::VeldrinHelperProtocol_adaptor> {
  public:
    AgentService(sdbus::IConnection& bus, const Agent& agent, dbus::ClientDeclaration clients,
                 std::string clientsPath)
        : AdaptorInterfaces(bus, protocol::kAgentObjectPath),
          agent_(agent),
          admin_(agent.bundleDirectory()),
          peerCheck_(bus, std::move(clients)),
          clientsPath_(std::move(clientsPath)) {
        registerAdaptor();
    }
    ~AgentService() { unregisterAdaptor(); }

  private:
    template <class T>
    using Shared = std::shared_ptr<T>;

    bool callerAdmitted() const {
        const sdbus::Message* message = getObject().getCurrentlyProcessedMessage();
        return message && peerCheck_.admits(message->getSender());
    }

    // The caller's process, as the bus daemon reports it.
    std::optional<pid_t> callerPid() const {
        const sdbus::Message* message = getObject().getCurrentlyProcessedMessage();
        if (!message) return std::nullopt;
        auto credentials = peerCheck_.credentials(message->getSender());
        if (!credentials) return std::nullopt;
        return credentials->pid;
    }

    // The refusal names the caller and the declaration it is missing from, so that a copy of a
    // client outside its installation learns why.
    sdbus::Error accessDenied() const {
        std::string caller = "?";
        std::vector<std::string> locale;
        if (auto pid = callerPid()) {
            std::error_code ec;
            auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
            if (!ec) caller = exe.string();
            locale = Agent::localeOf(*pid);
        }
        // In the caller's language.
        const i18n::Language language = i18n::languageOfLocale(i18n::messagesLocale(locale));
        return sdbus::Error(dbus::kAccessDenied,
                            text(Msg::AccessDenied, language, {caller, clientsPath_}));
    }

    // A synchronous method: refuse a caller that fails the check, turn every failure into an
    // error reply (an exception other than sdbus::Error would end the process).
    template <class F>
    auto guarded(F&& body) -> decltype(body()) {
        if (!callerAdmitted()) throw accessDenied();
        try {
            return body();
        } catch (const sdbus::Error&) {
            throw;
        } catch (const std::exception& e) {
            throw sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what());
        }
    }

    // An asynchronous method: the result moves into a shared holder so that the answer can
    // come from another thread.
    template <class Result, class F>
    void guardedAsync(Result&& result, F&& body) {
        auto holder = std::make_shared<std::decay_t<Result>>(std::move(result));
        try {
            if (!callerAdmitted()) {
                holder->returnError(accessDenied());
                return;
            }
            body(holder);
        } catch (const sdbus::Error&) {
            // The caller is gone; nobody to answer.
        } catch (const std::exception& e) {
            try {
                holder->returnError(sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what()));
            } catch (const sdbus::Error&) {
            }
        }
    }

    template <class Result, class... A>
    static void answer(const Result& result, const A&... values) {
        try {
            result.returnResults(values...);
        } catch (const sdbus::Error& e) {
            helper::agentLog().debug("Antwort nicht zugestellt: %{public}s", e.what());
        }
    }

    std::string version() override {
        return guarded([&] {
            std::string text;
            agent_.version([&](std::string value) { text = std::move(value); });
            return text;
        });
    }

    void mount(sdbus::Result<std::vector<std::string>, int32_t, std::vector<std::string>>&& result,
               std::string url) override {
        guardedAsync(std::move(result), [&](auto holder) {
            auto pid = callerPid();
            agent_.mount(
                url,
                [holder](std::optional<std::string> point, err::Code code,
                         std::optional<std::string> message) {
                    answer(*holder, protocol::wrapOptional(point), code.value(),
                           protocol::wrapOptional(message));
                },
                pid ? Agent::sessionEnvironmentOf(*pid) : std::vector<std::string>{});
        });
    }

    void unmount(sdbus::Result<int32_t, std::vector<std::string>>&& result,
                 std::string mountPoint) override {
        guardedAsync(std::move(result), [&](auto holder) {
            agent_.unmount(mountPoint,
                           [holder](err::Code code, std::optional<std::string> message) {
                               answer(*holder, code.value(), protocol::wrapOptional(message));
                           });
        });
    }

    void blockers(sdbus::Result<std::vector<std::string>>&& result,
                  std::string mountPoint) override {
        guardedAsync(std::move(result), [&](auto holder) {
            agent_.blockers(mountPoint,
                            [holder](std::vector<std::string> lines) { answer(*holder, lines); });
        });
    }

    // System settings and permissions: small checks and changes that answer at once.
    std::tuple<bool, bool> moduleStatus() override {
        return guarded([&] {
            auto status = Settings::moduleStatus(agent_.bundleDirectory());
            return std::tuple<bool, bool>{status.installed, status.enabled};
        });
    }
    // Both settings the other platform keeps in its system settings (the module's switch, the
    // agent's registration) are the helper's own on Linux: its status window shows them.
    void openExtensionSettings() override { openStatusWindow(); }
    void openLoginItemsSettings() override { openStatusWindow(); }
    void openStatusWindow() {
        if (!callerAdmitted()) return;
        runOnPool([directory = agent_.bundleDirectory()] { Settings::openStatusWindow(directory); },
                  [] {});
    }
    std::vector<std::string> fileViewer() override {
        return guarded([] { return protocol::wrapOptional(Settings::fileViewer()); });
    }
    bool setFileViewer(const bool& on) override {
        return guarded([&] { return Settings::setFileViewer(on); });
    }
    std::tuple<std::vector<sdbus::UnixFd>, int32_t, std::vector<std::string>,
               std::vector<sdbus::UnixFd>>
    openTerminal(const std::string& directory, const int64_t& columns, const int64_t& rows,
                 const std::string& language) override {
        return guarded([&] {
            std::tuple<std::vector<sdbus::UnixFd>, int32_t, std::vector<std::string>,
                       std::vector<sdbus::UnixFd>>
                out;
            // A failure is told in the caller's language.
            const pid_t caller = callerPid().value_or(0);
            agent_.openTerminal(
                directory, columns, rows, language,
                [&](std::optional<int> master, int32_t pid, std::optional<std::string> error,
                    std::optional<int> status) {
                    // The reply carries duplicates; these are closed once the reply has been
                    // built.
                    if (master) std::get<0>(out).emplace_back(*master, sdbus::adopt_fd);
                    std::get<1>(out) = pid;
                    std::get<2>(out) = protocol::wrapOptional(error);
                    if (status) std::get<3>(out).emplace_back(*status, sdbus::adopt_fd);
                },
                caller > 0 ? Agent::localeOf(caller) : std::vector<std::string>{});
            return out;
        });
    }
    std::vector<std::vector<uint8_t>> fullAccess() override {
        return guarded([] { return protocol::wrapOptional(Settings::fullAccess()); });
    }
    bool hasFullDiskAccess() override {
        return guarded([] { return Settings::hasFullDiskAccess(); });
    }
    // The admin daemon's registration and privileged requests (AdminBridge).
    int64_t adminStatus() override {
        return guarded([&] { return static_cast<int64_t>(admin_.status()); });
    }
    // Switching waits for pkexec's dialog: on the pool, so that the bus thread goes on serving.
    void setAdminEnabled(sdbus::Result<int64_t>&& result, bool on) override {
        guardedAsync(std::move(result), [&](auto holder) {
            runOnPool([this, holder,
                       on] { answer(*holder, static_cast<int64_t>(admin_.setEnabled(on))); },
                      [&, holder] { answer(*holder, static_cast<int64_t>(admin_.status())); });
        });
    }
    void adminPerform(sdbus::Result<int32_t, std::vector<std::string>>&& result,
                      std::string operation, std::vector<std::string> paths,
                      std::vector<std::string> target, std::string prompt) override {
        guardedAsync(std::move(result), [&](auto holder) {
            // The dialog is for the caller's process when the agent runs outside a login
            // session, and speaks the caller's language.
            const pid_t caller = callerPid().value_or(0);
            const i18n::Language language = i18n::languageOfLocale(i18n::messagesLocale(
                caller > 0 ? Agent::localeOf(caller) : std::vector<std::string>{}));
            admin_.perform(operation, paths, protocol::unwrapOptional(target), prompt, caller,
                           language == i18n::Language::German ? "de" : "en",
                           [holder](err::Code code, std::optional<std::string> message) {
                               answer(*holder, code.value(), protocol::wrapOptional(message));
                           });
        });
    }

    // Used only by the handlers above, which all run on the bus thread (the connection's event
    // loop); an answer that comes later from a task touches only its own Result holder.
    const Agent& agent_;
    AdminBridge admin_;
    dbus::PeerCheck peerCheck_;
    const std::string clientsPath_;
};

}  // namespace

Agent::Agent() : Agent(FileSystemClient::ownBundleDirectory()) {}

Agent::Agent(std::string bundleDirectory) : bundleDirectory_(std::move(bundleDirectory)) {}

// The volumes this agent answers for: those of its own user, served by the module installed
// beside it.
Mounts::Owner Agent::volumeOwner() const {
    return Mounts::Owner{static_cast<unsigned>(::getuid()),
                         bundleDirectory_ + "/" + kModuleExecutableName};
}

std::string Agent::versionText(const char* value) {
    if (!value || !*value) return "0";
    return value;
}

std::string Agent::busyMessage(const std::string& applicationName) {
    return "\u201E" + applicationName + "\u201C hat dort noch etwas offen.";
}

void Agent::version(const VersionReply& reply) const {
    reply(versionText(VELDRIN_PRODUCT_VERSION));
}

std::vector<std::string> Agent::localeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> locale;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        for (const char* name : {"LC_ALL=", "LC_MESSAGES=", "LANG="}) {
            if (entry.rfind(name, 0) == 0) locale.push_back(entry);
        }
    }
    // Names the caller leaves unset are given empty, so that the agent's own do not apply.
    for (const char* name : {"LC_ALL=", "LC_MESSAGES=", "LANG="}) {
        bool given = std::any_of(locale.begin(), locale.end(),
                                 [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        if (!given && in.eof()) locale.push_back(name);
    }
    return locale;
}

std::vector<std::string> Agent::sessionEnvironmentOf(pid_t pid) {
    std::vector<std::string> environment = localeOf(pid);
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    bool display = false, wayland = false;
    while (std::getline(in, entry, '\0')) {
        // The display (for the module's question dialog) and what reaching it needs.
        for (const char* name : {"SSH_AUTH_SOCK=", "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=",
                                 "XDG_RUNTIME_DIR="}) {
            if (entry.rfind(name, 0) == 0) environment.push_back(entry);
        }
        display = display || entry.rfind("DISPLAY=", 0) == 0;
        wayland = wayland || entry.rfind("WAYLAND_DISPLAY=", 0) == 0;
    }
    // A caller without a display (a terminal over ssh) is not asked on the agent's: nobody
    // there would see the question.
    if (in.eof()) {
        if (!display) environment.emplace_back("DISPLAY=");
        if (!wayland) environment.emplace_back("WAYLAND_DISPLAY=");
    }
    return environment;
}

void Agent::mount(const std::string& url, MountReply reply,
                  std::vector<std::string> callerLocale) const {
    auto host = sftpHost(url);
    if (!host) {
        reply(std::nullopt, err::kEINVAL, std::nullopt);
        return;
    }
    if (auto existing = Mounts::ownPoint(url, Mounts::entries(), volumeOwner())) {
        reply(*existing, err::Code{}, std::nullopt);
        return;
    }
    auto shared = std::make_shared<MountReply>(std::move(reply));
    FileSystemClient client(bundleDirectory_);
    runOnPool(
        [shared, client, url, volumeName = *host, locale = std::move(callerLocale)] {
            auto modules = client.installedModules();
            if (!modules) {
                (*shared)(std::nullopt, protocol::kMountModuleMissing, std::nullopt);
                return;
            }
            auto module = std::find_if(modules->begin(), modules->end(), [](const auto& m) {
                return m.bundleIdentifier == kModuleBundleIdentifier;
            });
            if (module == modules->end()) {
                (*shared)(std::nullopt, protocol::kMountModuleMissing, std::nullopt);
                return;
            }
            if (!module->enabled) {
                (*shared)(std::nullopt, protocol::kMountModuleSwitchedOff, std::nullopt);
                return;
            }
            auto completion = client.mountSingleVolume(url, volumeName, *module, locale);
            if (completion.mountPoint) {
                helper::agentLog().notice("eingehaengt %{public}s unter %{public}s", url,
                                          *completion.mountPoint);
                (*shared)(*completion.mountPoint, err::Code{}, std::nullopt);
                return;
            }
            FSError error = completion.error.value_or(FSError{err::kEIO, err::describe(err::kEIO)});
            helper::agentLog().error("Einhaengen fehlgeschlagen: %{public}@", error.description);
            (*shared)(std::nullopt, error.code, error.description);
        },
        [shared] { (*shared)(std::nullopt, err::kEIO, err::describe(err::kEIO)); });
}

void Agent::unmount(const std::string& path, CodeReply reply) const {
    if (!Mounts::isOwnSFTP(path, Mounts::entries(), volumeOwner())) {
        reply(err::kEPERM, std::nullopt);
        return;
    }
    auto shared = std::make_shared<CodeReply>(std::move(reply));
    runOnPool(
        [shared, path] {
            auto completion = unmountVolume(path);
            if (!completion.error) {
                helper::agentLog().notice("ausgehaengt %{public}s", path);
                (*shared)(err::Code{}, std::nullopt);
                return;
            }
            std::string message = completion.error->description;
            if (completion.dissenter) {
                auto app = RunningApplications::fromEnvironment().byProcess(*completion.dissenter);
                if (app && app->localizedName) message = busyMessage(*app->localizedName);
            }
            (*shared)(err::kEBUSY, message);
        },
        [shared] { (*shared)(err::kEBUSY, err::describe(err::kEBUSY)); });
}

void Agent::blockers(const std::string& path, LinesReply reply) const {
    if (!Mounts::isMountPoint(path, Mounts::entries()) || path == "/") {
        reply({});
        return;
    }
    auto shared = std::make_shared<LinesReply>(std::move(reply));
    runOnPool(
        [shared, path] {
            std::vector<std::string> lines;
            for (const auto& hit : Blockers::on(path)) lines.push_back(Blockers::line(hit));
            (*shared)(std::move(lines));
        },
        [shared] { (*shared)({}); });
}

void Agent::openTerminal(const std::string& directory, std::int64_t columns, std::int64_t rows,
                         const std::string& language, const TerminalReply& reply,
                         const std::vector<std::string>& callerLocale) const {
    auto result = helper::Shell::start(directory, columns, rows, language);
    if (auto* failure = std::get_if<helper::Shell::StartFailure>(&result)) {
        const std::string reason = std::strerror(failure->error);
        helper::agentLog().error("Terminal: Shell %{public}s startet nicht: %{public}s",
                                 failure->shell, reason);
        if (!failure->shellNotExecutable) {
            reply(std::nullopt, 0, reason, std::nullopt);
            return;
        }
        const i18n::Language messages = i18n::languageOfLocale(i18n::messagesLocale(callerLocale));
        reply(std::nullopt, 0, text(Msg::ShellNotStarted, messages, {failure->shell, reason}),
              std::nullopt);
        return;
    }
    const auto& started = std::get<helper::Shell::Started>(result);
    helper::agentLog().notice("Terminal in %{public}s, Shell %d", directory, started.pid);
    reply(started.master, started.pid, std::nullopt, started.status);
}

void Agent::remountRemembered() const {
    auto urls = Remembered::urls();
    if (urls.empty()) return;
    std::thread([this, urls = std::move(urls)] {
        // The credentials are in the keyring, which the login opens, perhaps a little after the
        // session has started: a locked one is waited for, and is not taken as "no credentials".
        const auto deadline = std::chrono::steady_clock::now() + kKeyringWait;
        bool told = false;
        while (keychain::defaultCollectionLocked().value_or(false)) {
            if (std::chrono::steady_clock::now() > deadline) {
                helper::agentLog().error(
                    "Schluesselbund bleibt gesperrt; gemerkte Volumes nicht eingehaengt");
                return;
            }
            if (!told) helper::agentLog().notice("Schluesselbund gesperrt; Einhaengen wartet");
            told = true;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // At login the network may come up a little after the session: a server that cannot be
        // reached yet is tried again, after 5 s, then at growing intervals, about 5 minutes in
        // all. Other failures (credentials, host key) are not tried again.
        std::vector<std::string> waiting = urls;
        std::chrono::seconds pause(5);
        for (int round = 0; !waiting.empty(); ++round) {
            std::vector<std::string> again;
            for (const auto& url : waiting) {
                helper::agentLog().notice("gemerktes Volume %{public}s wird eingehaengt", url);
                auto done = std::make_shared<std::promise<err::Code>>();
                auto outcome = done->get_future();
                mount(url, [url, done](std::optional<std::string> point, err::Code code,
                                       std::optional<std::string> message) {
                    if (!point) {
                        helper::agentLog().error(
                            "gemerktes Volume %{public}s: Fehler %d %{public}s", url, code.value(),
                            message.value_or(""));
                    }
                    done->set_value(point ? err::Code{} : code);
                });
                // The module reports within its own connection timeout; this bound only keeps
                // a lost answer from stopping the others.
                if (outcome.wait_for(std::chrono::minutes(6)) != std::future_status::ready)
                    continue;
                if (isUnreachable(outcome.get())) again.push_back(url);
            }
            if (again.empty() || round == kRemountRetries) break;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::seconds(60));
            waiting = std::move(again);
        }
    }).detach();
}

void Agent::run() {
    // Children (the module's first process, fusermount3, terminal shells) are reaped by the
    // kernel; the agent never waits for them, and no thread is kept to do so. (fusermount3's exit
    // status is therefore lost to waitpid; unmountVolume asks the mount table instead.)
    std::signal(SIGCHLD, SIG_IGN);
    // A copy of the helper outside its installation has no declaration of its clients and would
    // refuse everybody: say so once, where its output goes (a terminal, or the bus's log).
    const std::string clientsPath = bundleDirectory_ + "/" + kClientsFileName;
    if (::access(clientsPath.c_str(), R_OK) != 0) {
        std::fprintf(stderr,
                     "veldrin-helper: %s is missing: the agent admits no caller without it\n",
                     clientsPath.c_str());
    }
    try {
        auto bus = sdbus::createSessionBusConnection();
        auto clients = dbus::ClientDeclaration::load(clientsPath);
        AgentService service(*bus, *this, std::move(clients), clientsPath);
        // The object is in place before the name is taken, so a caller that started the agent
        // through activation finds it.
        bus->requestName(protocol::kAgentBusName);
        helper::agentLog().notice("Dienst laeuft");
        // Only the agent that holds the name does this: a second one started at login ends above.
        try {
            remountRemembered();
            LinkWatch::startThread(volumeOwner(), showDesktopNotification);
        } catch (const std::system_error& e) {
            // No thread could be started: the requests are still served.
            helper::agentLog().error("Hintergrundarbeit nicht gestartet: %{public}s", e.what());
        }
        bus->enterEventLoop();
    } catch (const sdbus::Error& e) {
        helper::agentLog().error("Dienst beendet: %{public}s", e.what());
    }
    std::exit(0);
}

}  // namespace veldrin::agent
