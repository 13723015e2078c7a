#include "helper/admin/AdminDaemon.h"

#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "helper/admin/FileOperations.h"
#include "helper/shell/HelperLog.h"
#include "platform/dbus/PeerCheck.h"
#include "platform/dbus/ProcessInfo.h"
#include "platform/errors/Errno.h"
#include "shared/AdminProtocol.h"
#include "shared/HelperProtocol.h"
#include "shared/VeldrinAdminProtocolAdaptor.h"

namespace veldrin::admin {

namespace {

std::string joinedPaths(const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& path : paths) {
        if (!text.empty()) text += ", ";
        text += path;
    }
    return text;
}

std::chrono::milliseconds idleTime() {
    const char* value = std::getenv(kIdleSetting);
    if (value && *value) {
        char* end = nullptr;
        double seconds = std::strtod(value, &end);
        if (end && *end == '\0' && seconds > 0) {
            return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        }
    }
    return kIdleExit;
}

// Ends the process once no request has started or ended for the idle time and none is running.
// The decision and the end happen under the lock that starting a request takes, so a request is
// either counted before the decision or never started.
class IdleExit {
  public:
    explicit IdleExit(std::chrono::milliseconds idle) : idle_(idle) {
        deadline_ = Clock::now() + idle_;
        std::thread([this] { watch(); }).detach();
    }

    void begin() {
        std::lock_guard guard(lock_);
        ++running_;
        deadline_ = Clock::now() + idle_;
        changed_.notify_all();
    }
    void end() {
        std::lock_guard guard(lock_);
        --running_;
        deadline_ = Clock::now() + idle_;
        changed_.notify_all();
    }

  private:
    using Clock = std::chrono::steady_clock;

    [[noreturn]] void watch() {
        std::unique_lock guard(lock_);
        for (;;) {
            if (running_ == 0 && Clock::now() >= deadline_) {
                std::fflush(nullptr);
                ::_exit(0);
            }
            if (running_ > 0) {
                changed_.wait(guard);
            } else {
                changed_.wait_until(guard, deadline_);
            }
        }
    }

    const std::chrono::milliseconds idle_;
    std::mutex lock_;  // guards running_ and deadline_
    std::condition_variable changed_;
    int running_ = 0;
    Clock::time_point deadline_;
};

// The bus object. Checks every caller's executable, then hands the request to a thread of its
// own, so that the bus keeps being served while a file operation runs.
class AdminService final
    : public sdbus::AdaptorInterfaces<dev::veldrin::helper::VeldrinAdminProtocol_adaptor> {
  public:
    AdminService(sdbus::IConnection& bus, dbus::ClientDeclaration clients, IdleExit& idle)
        : AdaptorInterfaces(bus, protocol::kAdminObjectPath),
          peers_(bus, dbus::ClientDeclaration()),
          clients_(std::move(clients)),
          authority_(bus),
          log_(helper::makeAdminLog()),
          idle_(idle) {
        registerAdaptor();
    }
    ~AdminService() { unregisterAdaptor(); }

  private:
    struct Caller {
        dbus::Credentials credentials;
        std::optional<polkit::Subject> subject;
    };

    // The caller when it runs one of the declared executables; none otherwise (logged). Unlike
    // the agent's check, any user may call: the request then works for that user.
    std::optional<Caller> admittedCaller() const {
        const sdbus::Message* message = getObject().getCurrentlyProcessedMessage();
        if (!message) return std::nullopt;
        std::string sender = message->getSender();
        auto before = peers_.credentials(sender);
        std::optional<std::string> executable;
        if (before && before->pid > 0) {
            // Executable between two readings of the start time, the connection asked for again
            // afterwards: a pid handed on to another process shows in one of them.
            auto startedBefore = proc::startTime(before->pid);
            executable = proc::executable(before->pid);
            auto subject = polkit::subjectOf(before->pid);
            auto after = peers_.credentials(sender);
            bool same = startedBefore && subject && subject->startTime == *startedBefore &&
                        subject->uid == before->uid && after && after->pid == before->pid &&
                        after->uid == before->uid;
            if (same && executable && clients_.declares(*executable)) {
                return Caller{*before, subject};
            }
        }
        log_.error("Aufrufer abgewiesen: %{public}s", executable.value_or("?"));
        return std::nullopt;
    }

    static sdbus::Error accessDenied() {
        return sdbus::Error(dbus::kAccessDenied, "Zugriff verweigert / access denied");
    }

    std::string version() override {
        if (!admittedCaller()) throw accessDenied();
        return protocol::kAdminVersion;
    }

    void perform(sdbus::Result<int32_t, std::vector<std::string>>&& result, std::string operation,
                 std::vector<std::string> paths, std::vector<std::string> target,
                 std::vector<uint8_t> authorization) override {
        idle_.begin();
        using ResultType = sdbus::Result<int32_t, std::vector<std::string>>;
        auto holder = std::make_shared<ResultType>(std::move(result));
        auto caller = admittedCaller();
        if (!caller) {
            send(*holder, [&] { holder->returnError(accessDenied()); });
            idle_.end();
            return;
        }
        std::optional<std::string> targetValue;
        try {
            targetValue = protocol::unwrapOptional(target);
        } catch (const std::invalid_argument&) {
            send(*holder, [&] {
                holder->returnError(sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                                                 "target: more than one value"));
            });
            idle_.end();
            return;
        }
        auto work = [this, holder, caller = *caller, operation = std::move(operation),
                     paths = std::move(paths), targetValue = std::move(targetValue),
                     authorization = std::move(authorization)] {
            Reply reply = admin::perform(operation, paths, targetValue, authorization,
                                         caller.subject, caller.credentials.uid, authority_, log_);
            send(*holder,
                 [&] { holder->returnResults(reply.code, protocol::wrapOptional(reply.message)); });
            idle_.end();
        };
        try {
            std::thread(std::move(work)).detach();
        } catch (const std::system_error&) {
            send(*holder, [&] { holder->returnResults(err::kEIO, std::vector<std::string>{}); });
            idle_.end();
        }
    }

    template <class Result, class F>
    void send(const Result&, F&& answer) const {
        try {
            answer();
        } catch (const sdbus::Error& e) {
            log_.debug("Antwort nicht zugestellt: %{public}s", e.what());
        }
    }

    dbus::PeerCheck peers_;  // used for the bus credentials only
    dbus::ClientDeclaration clients_;
    polkit::Authority authority_;
    log::Logger log_;
    IdleExit& idle_;
};

std::string ownBundleDirectory() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace

bool isAuthorized(const std::vector<std::uint8_t>& authorization, const polkit::Subject& caller,
                  const polkit::Authority& authority, const log::Logger& log) {
    if (authorization.size() != polkit::kExternalFormSize) return false;
    auto subject = polkit::fromExternalForm(authorization);
    // Only the calling process itself may be named: polkit answers for any subject it is asked
    // about (for root's processes always yes), so a form naming another process proves nothing
    // about the caller.
    if (!subject || !(*subject == caller)) {
        log.error("Erlaubnis nicht lesbar: %d", polkit::kInvalidReference);
        return false;
    }
    auto check = authority.check(*subject, protocol::kAdminAction, {}, false);
    if (check.status != polkit::kSuccess) {
        if (!check.error.empty()) log.debug("polkit: %{public}s", check.error);
        log.error("Erlaubnis nicht gueltig: %d", check.status);
        return false;
    }
    return true;
}

Reply perform(const std::string& operation, const std::vector<std::string>& paths,
              const std::optional<std::string>& target,
              const std::vector<std::uint8_t>& authorization,
              const std::optional<polkit::Subject>& caller, uid_t uid,
              const polkit::Authority& authority, const log::Logger& log) {
    // The authorization is checked before the operation name is looked at.
    if (!caller || !isAuthorized(authorization, *caller, authority, log)) {
        log.error("Ohne gueltige Erlaubnis abgewiesen: %{public}s", operation);
        return Reply{err::kEAUTH, std::nullopt};
    }
    auto op = operationNamed(operation);
    if (!op || paths.empty()) return Reply{err::kEINVAL, std::nullopt};
    try {
        FileOperations(uid).execute(*op, paths, target);
    } catch (const Failure& failure) {
        log.error("%{public}s gescheitert: %{public}s", operation, failure.description());
        return Reply{failure.code(), failure.description()};
    } catch (const std::exception& e) {
        log.error("%{public}s gescheitert: %{public}s", operation, std::string(e.what()));
        return Reply{err::kEIO, std::string(e.what())};
    }
    log.notice("%{public}s: %{public}s", operation, joinedPaths(paths));
    return Reply{0, std::nullopt};
}

AdminDaemon::AdminDaemon() : AdminDaemon(ownBundleDirectory()) {}

AdminDaemon::AdminDaemon(std::string bundleDirectory)
    : bundleDirectory_(std::move(bundleDirectory)) {}

void AdminDaemon::run() {
    auto log = helper::makeAdminLog();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "veldrin-helper: the admin daemon runs as root only\n");
        std::exit(1);
    }
    const std::string clientsPath = bundleDirectory_ + "/" + protocol::kAdminClientsFileName;
    try {
        auto bus = sdbus::createSystemBusConnection();
        IdleExit idle(idleTime());
        AdminService service(*bus, dbus::ClientDeclaration::load(clientsPath), idle);
        // The object is in place before the name is taken, so that the caller whose message
        // started the daemon finds it.
        bus->requestName(protocol::kAdminBusName);
        log.notice("Verwalterdienst laeuft");
        bus->enterEventLoop();
    } catch (const sdbus::Error& e) {
        log.error("Verwalterdienst beendet: %{public}s", e.what());
        std::exit(1);
    }
    std::exit(0);
}

}  // namespace veldrin::admin
