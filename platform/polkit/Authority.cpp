#include "platform/polkit/Authority.h"

#include <sys/random.h>
#include <sys/types.h>

#include <sdbus-c++/sdbus-c++.h>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/dbus/ProcessInfo.h"

namespace veldrin::polkit {

namespace {

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;

template <class T>
void put(std::uint8_t* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

template <class T>
T get(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return static_cast<T>(value);
}

}  // namespace

std::optional<Subject> subjectOf(pid_t pid) {
    auto started = proc::startTime(pid);
    if (!started) return std::nullopt;
    // The effective user, the one the bus reports for the process's connections.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::optional<uid_t> uid;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (fields >> real >> effective) uid = static_cast<uid_t>(effective);
        break;
    }
    // The process could have ended and its pid been reused while we looked.
    if (!uid || proc::startTime(pid) != started) return std::nullopt;
    return Subject{pid, *started, *uid};
}

std::array<std::uint8_t, kExternalFormSize> externalForm(const Subject& subject) {
    // pid (4 bytes), start time (8), uid (4), all little-endian, then 16 random bytes.
    std::array<std::uint8_t, kExternalFormSize> form{};
    put(form.data(), static_cast<std::uint32_t>(subject.pid));
    put(form.data() + 4, subject.startTime);
    put(form.data() + 12, static_cast<std::uint32_t>(subject.uid));
    std::size_t filled = 16;
    while (filled < form.size()) {
        ssize_t n = ::getrandom(form.data() + filled, form.size() - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    return form;
}

std::optional<Subject> fromExternalForm(const std::vector<std::uint8_t>& form) {
    if (form.size() != kExternalFormSize) return std::nullopt;
    Subject subject;
    subject.pid = static_cast<pid_t>(get<std::uint32_t>(form.data()));
    subject.startTime = get<std::uint64_t>(form.data() + 4);
    subject.uid = static_cast<uid_t>(get<std::uint32_t>(form.data() + 12));
    if (subject.pid < 1) return std::nullopt;
    return subject;
}

Authority::Authority(sdbus::IConnection& systemBus)
    : authority_(sdbus::createProxy(systemBus, kService, kPath)) {}

Authority::~Authority() = default;

Check Authority::check(const Subject& subject, const std::string& action,
                       const std::map<std::string, std::string>& details, bool allowInteraction,
                       std::chrono::seconds timeout) const {
    Check result;
    try {
        // A process subject by pid and start time; polkit reads its user from the kernel.
        std::map<std::string, sdbus::Variant> process;
        process["pid"] = sdbus::Variant(static_cast<std::uint32_t>(subject.pid));
        process["start-time"] = sdbus::Variant(static_cast<std::uint64_t>(subject.startTime));
        // The user is named too: polkit then decides for that user, whatever the process has
        // become meanwhile (a setuid program it started keeps its pid and start time).
        process["uid"] = sdbus::Variant(static_cast<std::int32_t>(subject.uid));
        sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>> polkitSubject(
            std::string("unix-process"), process);
        sdbus::Struct<bool, bool, std::map<std::string, std::string>> answer;
        authority_->callMethod("CheckAuthorization")
            .onInterface(kInterface)
            .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout))
            .withArguments(polkitSubject, action, details,
                           allowInteraction ? kAllowUserInteraction : 0u, std::string())
            .storeResultsTo(answer);
        bool authorized = answer.get<0>();
        bool challenge = answer.get<1>();
        const auto& returned = answer.get<2>();
        if (authorized) {
            result.status = kSuccess;
            auto id = returned.find("polkit.temporary_authorization_id");
            if (id != returned.end()) result.temporaryAuthorization = id->second;
        } else if (returned.count("polkit.dismissed")) {
            result.status = kCanceled;
        } else if (challenge && !allowInteraction) {
            result.status = kInteractionNotAllowed;
        } else {
            result.status = kDenied;
        }
    } catch (const sdbus::Error& e) {
        // polkit answers a dismissed dialog of some agents with its "Cancelled" error.
        result.status =
            e.getName() == "org.freedesktop.PolicyKit1.Error.Cancelled" ? kCanceled : kInternal;
        result.error = e.getName() + ": " + e.getMessage();
    } catch (const std::exception& e) {
        result.status = kInternal;
        result.error = e.what();
    }
    return result;
}

bool wholyOwnedBy(pid_t pid, uid_t uid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        int count = 0;
        for (unsigned long value = 0; fields >> value; ++count) {
            if (value != uid) return false;
        }
        return count == 4;
    }
    return false;
}

bool inLoginSession(pid_t pid) {
    // A process of a login session lies in the session's scope ("session-<id>.scope" in its
    // control group path); services of the user's service manager lie below "user@<uid>.service".
    std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; std::getline(groups, line);) {
        auto path = line.substr(line.rfind(':') + 1);
        std::istringstream parts(path);
        for (std::string part; std::getline(parts, part, '/');) {
            if (part.rfind("session-", 0) == 0 && part.size() > 14 &&
                part.compare(part.size() - 6, 6, ".scope") == 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace veldrin::polkit
