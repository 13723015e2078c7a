#include "helper/agent/LinkWatch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "helper/common/HelperLog.h"
#include "platform/files/AtomicFile.h"
#include "platform/i18n/Language.h"
#include "platform/i18n/Texts.h"
#include "platform/mounts/VolumeRecord.h"

namespace veldrin::agent {

namespace {

constexpr const char* kToldSuffix = ".told";
// The folder is read again this often even without a change seen (a missed event, a folder made
// anew).
constexpr int kRescanMilliseconds = 30'000;

enum class Msg { LostTitle, LostBody, BackTitle, BackBody };

constexpr i18n::Text<Msg> kTexts[] = {
    {Msg::LostTitle, "Verbindung zu „{}“ verloren", "Connection to \u201c{}\u201d lost"},
    {Msg::LostBody,
     "Der Server von {} antwortet nicht. Veldrin versucht es weiter; was zuletzt gelesen wurde, "
     "bleibt unter {} lesbar.",
     "The server of {} does not answer. Veldrin keeps trying; what was read last stays readable "
     "at {}."},
    {Msg::BackTitle, "Verbindung zu „{}“ wieder da", "Connection to \u201c{}\u201d is back"},
    {Msg::BackBody, "{} ist unter {} wieder verbunden.", "{} is connected again at {}."},
};

// What was last told about a volume.
struct Told {
    pid_t pid = 0;
    bool offline = false;
    std::int64_t since = 0;
    std::uint32_t id = 0;
};

std::optional<Told> readTold(const std::string& path) {
    std::ifstream in(path);
    Told told;
    std::string word;
    if (!(in >> told.pid >> word >> told.since >> told.id)) return std::nullopt;
    if (word != "offline" && word != "connected") return std::nullopt;
    told.offline = word == "offline";
    return told;
}

void writeTold(const std::string& path, const Told& told) {
    const std::string text = std::to_string(told.pid) +
                             (told.offline ? " offline " : " connected ") +
                             std::to_string(told.since) + " " + std::to_string(told.id) + "\n";
    if (int e = files::replaceAtomically(path, text, 0600); e != 0) {
        helper::agentLog().error("%{public}s nicht geschrieben: errno %d", path, e);
    }
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

LinkWatch::LinkWatch(Mounts::Owner owner, ShowChange show)
    : owner_(std::move(owner)), show_(std::move(show)) {}

void LinkWatch::scan() {
    auto dir = mounts::recordDirectory(true);
    if (!dir) return;
    std::vector<std::string> records;
    std::set<std::string> toldFiles;
    if (DIR* d = ::opendir(dir->c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name[0] == '.') continue;
            if (endsWith(name, kToldSuffix)) {
                toldFiles.insert(name.substr(0, name.size() - std::string(kToldSuffix).size()));
            } else if (name.find('.') == std::string::npos) {
                records.push_back(name);
            }
        }
        ::closedir(d);
    }
    const auto table = Mounts::entries();
    std::set<std::string> live;
    for (const auto& device : records) {
        auto pid = mounts::recordedServer(device);
        auto state = mounts::recordedState(device);
        if (!pid || !state) continue;
        const Mounts::Entry* volume = nullptr;
        for (const auto& entry : table) {
            if (entry.device == device && Mounts::isOwnVolume(entry, owner_)) volume = &entry;
        }
        if (!volume) continue;
        live.insert(device);
        const std::string toldPath = *dir + "/" + device + kToldSuffix;
        auto told = readTold(toldPath);
        if (told && told->pid != *pid) told.reset();  // a device number used again
        LinkChange change{volume->from, volume->on, state->offline, state->since};
        if (state->offline) {
            if (told && told->offline && told->since == state->since) continue;
            helper::agentLog().notice("Server von %{public}s nicht erreichbar", volume->from);
            auto id = show_(change, std::nullopt);
            writeTold(toldPath, Told{*pid, true, state->since, id.value_or(0)});
        } else if (told && told->offline) {
            helper::agentLog().notice("Server von %{public}s wieder erreichbar", volume->from);
            auto id = show_(change, told->id != 0 ? std::optional(told->id) : std::nullopt);
            writeTold(toldPath, Told{*pid, false, state->since, id.value_or(0)});
        } else if (!told) {
            writeTold(toldPath, Told{*pid, false, state->since, 0});
        }
    }
    // What was told about volumes that are gone is forgotten with them.
    for (const auto& device : toldFiles) {
        if (!live.count(device) && !mounts::recordedServer(device)) {
            ::unlink((*dir + "/" + device + kToldSuffix).c_str());
        }
    }
}

void LinkWatch::startThread(Mounts::Owner owner, ShowChange show) {
    std::thread([watch = LinkWatch(std::move(owner), std::move(show))]() mutable {
        int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        int watched = -1;
        for (;;) {
            if (fd >= 0 && watched < 0) {
                if (auto dir = mounts::recordDirectory(true)) {
                    watched = ::inotify_add_watch(
                        fd, dir->c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF);
                }
            }
            try {
                watch.scan();
            } catch (const std::exception& e) {
                helper::agentLog().error("Volume-Eintraege nicht gelesen: %{public}s", e.what());
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, fd >= 0 ? 1 : 0, kRescanMilliseconds) > 0) {
                alignas(inotify_event) char buffer[4096];
                ssize_t n = 0;
                while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                    for (char* at = buffer; at < buffer + n;) {
                        auto* event = reinterpret_cast<inotify_event*>(at);
                        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                            watched = -1;
                        }
                        at += sizeof(inotify_event) + event->len;
                    }
                }
            }
        }
    }).detach();
}

std::optional<std::uint32_t> showDesktopNotification(const LinkChange& change,
                                                     std::optional<std::uint32_t> replaces) {
    const auto language = i18n::languageFromEnvironment();
    const std::string name = std::filesystem::path(change.mountPoint).filename().string();
    const std::string summary =
        i18n::translate(kTexts, change.offline ? Msg::LostTitle : Msg::BackTitle, language, {name});
    const std::string body = i18n::translate(kTexts, change.offline ? Msg::LostBody : Msg::BackBody,
                                             language, {change.url, change.mountPoint});
    try {
        auto bus = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*bus, "org.freedesktop.Notifications",
                                        "/org/freedesktop/Notifications");
        std::map<std::string, sdbus::Variant> hints{
            {"desktop-entry", sdbus::Variant(std::string("dev.veldrin.helper"))},
            {"category", sdbus::Variant(std::string(change.offline ? "network.disconnected"
                                                                   : "network.connected"))}};
        std::uint32_t id = 0;
        proxy->callMethod("Notify")
            .onInterface("org.freedesktop.Notifications")
            .withArguments(std::string("Veldrin"), replaces.value_or(0),
                           std::string("dev.veldrin.helper"), summary, body,
                           std::vector<std::string>{}, hints, std::int32_t{-1})
            .withTimeout(std::chrono::seconds(5))
            .storeResultsTo(id);
        return id;
    } catch (const sdbus::Error& e) {
        helper::agentLog().error("Benachrichtigung nicht gezeigt: %{public}s", e.what());
        return std::nullopt;
    }
}

}  // namespace veldrin::agent
