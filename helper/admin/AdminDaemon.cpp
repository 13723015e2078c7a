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
#include "helper/common/HelperLog.h"
#include "platform/dbus/PeerCheck.h"
#include "platform/dbus/ProcessInfo.h"
#include "platform/errors/Errno.h"
#include "platform/i18n/Texts.h"
#include "shared/AdminProtocol.h"
#include "shared/HelperProtocol.h"
#include "shared/VeldrinAdminProtocolAdaptor.h"

namespace veldrin::admin {

namespace {

// Escapes each path on its own and joins them with ", ", so "/a" and "/b" become "/a, /b"; an
// empty list gives an empty text.
std::string joinedPaths(const std::vector<std::string>& paths, bool forDialog = false) {
    std::string text;
    for (const auto& path : paths) {
        if (!text.empty()) text += ", ";
        text += escaped(path, forDialog);
    }
    return text;
}

// Keys of the table below, which has one row for each value. The order of the "{}" in a row fixes
// the order in which dialogDetails passes path and target.
enum class Prompt { Trash, Delete, Move, Copy, Rename, Mkdir };

// clang-format off
constexpr i18n::Text<Prompt> kPrompts[] = {
    {Prompt::Trash, "Veldrin möchte mit Verwalterrechten in Ihren Papierkorb legen: {}",
     "Veldrin wants to move into your trash, with administrator rights: {}"},
    {Prompt::Delete, "Veldrin möchte mit Verwalterrechten endgültig löschen: {}",
     "Veldrin wants to delete for good, with administrator rights: {}"},
    {Prompt::Move, "Veldrin möchte mit Verwalterrechten in den Ordner {} bewegen: {}",
     "Veldrin wants to move into the folder {}, with administrator rights: {}"},
    {Prompt::Copy, "Veldrin möchte mit Verwalterrechten in den Ordner {} kopieren: {}",
     "Veldrin wants to copy into the folder {}, with administrator rights: {}"},
    {Prompt::Rename, "Veldrin möchte mit Verwalterrechten {} in „{}“ umbenennen.",
     "Veldrin wants to rename {} to \u201C{}\u201D, with administrator rights."},
    {Prompt::Mkdir, "Veldrin möchte mit Verwalterrechten in {} den Ordner „{}“ anlegen.",
     "Veldrin wants to create in {} the folder \u201C{}\u201D, with administrator rights."},
};
// clang-format on

std::chrono::milliseconds idleTime() {
    // The setting is in seconds and may have a fraction: "2.5" gives 2500 ms. Text after the
    // number ("10s"), zero, a negative value or an empty setting falls back to kIdleExit.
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
    // The deadline is set before the watcher starts, because the thread reads it at once. The
    // thread is detached and keeps using this object.
    explicit IdleExit(std::chrono::milliseconds idle) : idle_(idle) {
        deadline_ = Clock::now() + idle_;
        std::thread([this] { watch(); }).detach();
    }

    // Waking the watcher makes it leave its timed wait and sleep without a limit while requests
    // run.
    void begin() {
        std::lock_guard guard(lock_);
        ++running_;
        deadline_ = Clock::now() + idle_;
        changed_.notify_all();
    }
    // The idle time counts anew from the end of a request. With 10 s of idle time, a request
    // running from second 4 to second 25 moves the deadline to second 35.
    void end() {
        std::lock_guard guard(lock_);
        --running_;
        deadline_ = Clock::now() + idle_;
        changed_.notify_all();
    }

  private:
    using Clock = std::chrono::steady_clock;

    // Holds the lock except while waiting. Each wake-up, spurious ones included, goes through the
    // full condition again, so a notification alone never ends the process.
    [[noreturn]] void watch() {
        std::unique_lock guard(lock_);
        for (;;) {
            if (running_ == 0 && Clock::now() >= deadline_) {
                // _exit runs no destructors or exit handlers and flushes no stdio buffers, so
                // pending output has to be written here.
                std::fflush(nullptr);
                ::_exit(0);
            }
            if (running_ > 0) {
                // While a request runs the deadline does not matter; the notification from end()
                // brings the watcher back.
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
    // The peer check gets an empty declaration because it only supplies credentials here; the
    // executables that may call are looked up in clients_.
    AdminService(sdbus::IConnection& bus, dbus::ClientDeclaration clients, IdleExit& idle)
        : AdaptorInterfaces(bus, protocol::kAdminObjectPath),
          peers_(bus, dbus::ClientDeclaration()),
          clients_(std::move(clients)),
          log_(helper::makeAdminLog()),
          idle_(idle) {
        // Comes last in the constructor, since calls can be dispatched to the object from then on
        // and need all members in place.
        registerAdaptor();
    }
    ~AdminService() { unregisterAdaptor(); }

  private:
    struct Caller {
        dbus::Credentials credentials;
    };

    // The caller when it runs one of the declared executables; none otherwise (logged). Unlike
    // the agent's check, any user may call: the request then works for that user.
    std::optional<Caller> admittedCaller() const {
        // The message being processed is known only inside the bus handler, so this has to be
        // called there and not from a request's thread.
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
            auto startedAfter = proc::startTime(before->pid);
            auto after = peers_.credentials(sender);
            // A reading that is missing counts as a change: if the process ends in between, an
            // empty start time or empty credentials make this false and the caller is turned away.
            bool same = startedBefore && startedAfter && *startedBefore == *startedAfter && after &&
                        after->pid == before->pid && after->uid == before->uid;
            if (same && executable && clients_.declares(*executable)) {
                return Caller{*before};
            }
        }
        // The path is escaped because a file name may hold line breaks that would fake log lines.
        // "?" stands for an executable that could not be determined.
        log_.error("Aufrufer abgewiesen: %{public}s", escaped(executable.value_or("?")));
        return std::nullopt;
    }

    static sdbus::Error accessDenied() {
        return sdbus::Error(dbus::kAccessDenied, "Zugriff verweigert / access denied");
    }

    std::string version() override {
        // Even the version is told only to admitted callers.
        if (!admittedCaller()) throw accessDenied();
        return protocol::kAdminVersion;
    }

    void perform(sdbus::Result<int32_t, std::vector<std::string>>&& result, std::string operation,
                 std::vector<std::string> paths, std::vector<std::string> target,
                 std::vector<uint8_t> authorization, std::string language) override {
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
        Request request{std::move(operation), std::move(paths), std::move(targetValue),
                        std::move(authorization), std::move(language)};
        // Each request waits for its own dialog on a thread and a bus connection of its own: the
        // daemon's connection goes on serving other requests meanwhile.
        auto work = [this, holder, uid = caller->credentials.uid, request = std::move(request)] {
            Ask ask = [](const polkit::Subject& subject,
                         const std::map<std::string, std::string>& details) {
                try {
                    auto bus = sdbus::createSystemBusConnection();
                    polkit::Authority authority(*bus);
                    return authority.check(subject, protocol::kAdminAction, details, true,
                                           std::chrono::hours(1));
                } catch (const sdbus::Error& e) {
                    polkit::Check failed;
                    failed.error = e.what();
                    return failed;
                }
            };
            Reply reply = admin::perform(request, uid, ask, log_);
            send(*holder, [&] {
                holder->returnResults(reply.code.value(), protocol::wrapOptional(reply.message));
            });
            idle_.end();
        };
        try {
            std::thread(std::move(work)).detach();
        } catch (const std::system_error&) {
            send(*holder,
                 [&] { holder->returnResults(err::kEIO.value(), std::vector<std::string>{}); });
            idle_.end();
        }
    }

    // Swallows bus errors while answering, for instance when the caller has gone. If they got out,
    // the idle_.end() that follows each use would be skipped, and on a request's thread the
    // process would be terminated.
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
    log::Logger log_;
    IdleExit& idle_;
};

// The directory of the running executable, taken from the kernel's link: /opt/x/helper gives
// /opt/x. If the link cannot be read, "." makes the clients file relative to the working
// directory.
std::string ownBundleDirectory() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace

// Makes text fit for one line and reversible: a backslash is doubled, line feed and tab get their
// short forms, other control bytes become \x and two hex digits. Bytes from 0x80 up pass
// unchanged, so UTF-8 names stay readable. For the dialog, the "$" of "$(" is written as \x24 as
// well, because polkit replaces $(key) in a message with the detail of that name; a "$" before
// anything else stays.
std::string escaped(const std::string& text, bool forDialog) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f ||
                   (forDialog && c == '$' && i + 1 < text.size() && text[i + 1] == '(')) {
            out += "\\x";
            // High half first, then the low one: byte 0x1b gives "1" and "b".
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Decodes the subject sent by the client and accepts it only if it belongs to the calling user and
// still describes a running process. Any doubt gives none, which perform answers with an
// authentication error.
std::optional<polkit::Subject> subjectFor(const std::vector<std::uint8_t>& form, uid_t uid) {
    auto named = polkit::fromExternalForm(form);
    if (!named || named->uid != uid) return std::nullopt;
    // The process as it runs now: the same start time (not a reused pid), and every one of its
    // user ids the caller's (a process that is root in any of them is not asked about).
    auto running = polkit::subjectOf(named->pid);
    if (!running || running->startTime != named->startTime) return std::nullopt;
    if (!polkit::wholyOwnedBy(named->pid, uid)) return std::nullopt;
    // Read a second time because the ownership check goes by pid alone: had the process ended and
    // its pid been reused meanwhile, the two readings would differ.
    if (polkit::subjectOf(named->pid) != running) return std::nullopt;
    return polkit::Subject{named->pid, named->startTime, uid};
}

// Builds what polkit hands to the dialog: the single values as details, and under "polkit.message"
// the sentence shown in place of the action's own text.
std::map<std::string, std::string> dialogDetails(const std::string& operation,
                                                 const std::vector<std::string>& paths,
                                                 const std::optional<std::string>& target,
                                                 const std::string& language) {
    std::map<std::string, std::string> details;
    details["operation"] = operation;
    // One path is stored as "path"; two are stored as "path 1" and "path 2".
    if (paths.size() == 1) {
        details["path"] = escaped(paths[0], true);
    } else {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            details["path " + std::to_string(i + 1)] = escaped(paths[i], true);
        }
    }
    const std::string shownTarget = target ? escaped(*target, true) : std::string();
    if (target) details["target"] = shownTarget;
    const i18n::Language shown =
        language == "de" ? i18n::Language::German : i18n::Language::English;
    const std::string listed = joinedPaths(paths, true);
    std::string message;
    // An unknown name would get the deletion text, but perform rejects such names before it asks
    // for these details.
    switch (operationNamed(operation).value_or(Operation::Delete)) {
        case Operation::Trash:
            message = i18n::translate(kPrompts, Prompt::Trash, shown, {listed});
            break;
        case Operation::Delete:
            message = i18n::translate(kPrompts, Prompt::Delete, shown, {listed});
            break;
        case Operation::Move:
            message = i18n::translate(kPrompts, Prompt::Move, shown, {shownTarget, listed});
            // Target first, then the paths, as the text demands: copying /etc/a and /etc/b to /srv
            // reads "copy into the folder /srv, with administrator rights: /etc/a, /etc/b".
            break;
        case Operation::Copy:
            message = i18n::translate(kPrompts, Prompt::Copy, shown, {shownTarget, listed});
            break;
        case Operation::Rename:
            // Here the path comes first: "rename /etc/a to “b”". Swapping the two would make the
            // user approve a sentence that says the opposite.
            message = i18n::translate(kPrompts, Prompt::Rename, shown, {listed, shownTarget});
            break;
        case Operation::Mkdir:
            message = i18n::translate(kPrompts, Prompt::Mkdir, shown, {listed, shownTarget});
            break;
    }
    details["polkit.message"] = message;
    return details;
}

Reply perform(const Request& request, uid_t uid, const Ask& ask, const log::Logger& log) {
    const std::string operation = escaped(request.operation);
    // The subject is checked before the operation name is looked at.
    if (request.subject.size() != polkit::kExternalFormSize) {
        log.error("Ohne gueltige Erlaubnis abgewiesen: %{public}s", operation);
        return Reply{err::kEAUTH, std::nullopt};
    }
    auto subject = subjectFor(request.subject, uid);
    if (!subject) {
        log.error("Erlaubnis nicht lesbar: %d", polkit::kInvalidReference);
        log.error("Ohne gueltige Erlaubnis abgewiesen: %{public}s", operation);
        return Reply{err::kEAUTH, std::nullopt};
    }
    auto op = operationNamed(request.operation);
    if (!op || request.paths.empty()) return Reply{err::kEINVAL, std::nullopt};
    const FileOperations files(uid);
    auto failed = [&](const std::string& description, err::Code code) {
        log.error("%{public}s gescheitert: %{public}s", operation, escaped(description));
        return Reply{code, description};
    };
    // What would be refused anyway is refused before anybody is asked for a password.
    try {
        files.check(*op, request.paths, request.target);
    } catch (const Failure& failure) {
        return failed(failure.description(), failure.code());
    }
    polkit::Check check = ask(*subject, dialogDetails(request.operation, request.paths,
                                                      request.target, request.language));
    if (check.status == polkit::kCanceled) return Reply{err::kECANCELED, std::nullopt};
    if (check.status == polkit::kSuccess && check.temporaryAuthorization) {
        // The action's defaults were changed to keep the right after the dialog (auth_admin_keep
        // or a local rule): then any later request of this subject would pass without a dialog.
        log.error("Erlaubnis wuerde aufbewahrt: %{public}s", protocol::kAdminAction);
        check.status = polkit::kDenied;
    }
    if (check.status != polkit::kSuccess) {
        if (!check.error.empty()) log.debug("polkit: %{public}s", escaped(check.error));
        log.error("Erlaubnis nicht gueltig: %d", check.status);
        log.error("Ohne gueltige Erlaubnis abgewiesen: %{public}s", operation);
        return Reply{err::kEAUTH, std::nullopt};
    }
    try {
        files.execute(*op, request.paths, request.target);
    } catch (const Failure& failure) {
        return failed(failure.description(), failure.code());
    } catch (const std::exception& e) {
        return failed(e.what(), err::kEIO);
    }
    log.notice("%{public}s: %{public}s", operation, joinedPaths(request.paths));
    return Reply{err::Code{}, std::nullopt};
}

AdminDaemon::AdminDaemon() : AdminDaemon(ownBundleDirectory()) {}

AdminDaemon::AdminDaemon(std::string bundleDirectory)
    : bundleDirectory_(std::move(bundleDirectory)) {}

// Ends the process instead of returning: with 1 when not root or after a bus error, with 0 when
// the event loop ends.
void AdminDaemon::run() {
    auto log = helper::makeAdminLog();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "veldrin-helper: the admin daemon runs as root only\n");
        std::exit(1);
    }
    const std::string clientsPath = bundleDirectory_ + "/" + protocol::kAdminClientsFileName;
    try {
        auto bus = sdbus::createSystemBusConnection();
        // Created before the service, which keeps a reference to it. The clock runs from here, so
        // a daemon that gets no request ends too.
        IdleExit idle(idleTime());
        // The permitted callers are read once at this point; a changed file counts from the next
        // start of the daemon.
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
