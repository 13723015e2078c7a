#include "helper/agent/RunningApplications.h"

#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "platform/dbus/ProcessInfo.h"
#include "platform/i18n/Language.h"

namespace veldrin::agent {

namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> splitColons(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');) {
        if (!part.empty() && part[0] == '/') parts.push_back(part);
    }
    return parts;
}

std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyFile = std::unique_ptr<GKeyFile, Deleter<GKeyFile, g_key_file_unref>>;
using Text = std::unique_ptr<char, Deleter<void, g_free>>;
using Words = std::unique_ptr<char*, Deleter<char*, g_strfreev>>;

void unrefObject(GDesktopAppInfo* info) {
    g_object_unref(info);
}
using AppInfo = std::unique_ptr<GDesktopAppInfo, Deleter<GDesktopAppInfo, unrefObject>>;

// The executable an entry's Exec line starts, resolved; "env VAR=value program" starts the
// program. GLib splits the line as the desktop does.
std::optional<std::string> execProgram(GDesktopAppInfo* info) {
    Text exec(g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_EXEC));
    char** argv = nullptr;
    if (!exec || !g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return std::nullopt;
    Words words(argv);
    size_t index = 0;
    const std::string first = argv[0] ? argv[0] : "";
    if (first == "env" || first == "/usr/bin/env") {
        index = 1;
        while (argv[index] && std::strchr(argv[index], '=')) ++index;
    }
    if (!argv[index]) return std::nullopt;
    Text program(g_find_program_in_path(argv[index]));
    if (!program) return std::nullopt;
    return resolved(program.get());
}

// The entry's Name for the locale, as the desktop picks it (lang_COUNTRY@MODIFIER, lang_COUNTRY,
// lang@MODIFIER, lang, then the plain Name); an empty translation falls back to the plain Name.
std::optional<std::string> localizedName(GKeyFile* entry, const std::string& locale) {
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    const char* key = G_KEY_FILE_DESKTOP_KEY_NAME;
    Text name(g_key_file_get_locale_string(entry, group, key, locale.empty() ? "C" : locale.c_str(),
                                           nullptr));
    if (!name || !*name) name.reset(g_key_file_get_string(entry, group, key, nullptr));
    if (!name || !*name) return std::nullopt;
    return std::string(name.get());
}

}  // namespace

std::vector<std::string> xdgDataDirectories() {
    std::vector<std::string> dirs;
    std::string home = env("XDG_DATA_HOME");
    if (home.empty() || home[0] != '/') {
        std::string userHome = env("HOME");
        if (!userHome.empty()) home = userHome + "/.local/share";
    }
    if (!home.empty()) dirs.push_back(home);
    std::string system = env("XDG_DATA_DIRS");
    auto systemDirs = splitColons(system.empty() ? "/usr/local/share:/usr/share" : system);
    dirs.insert(dirs.end(), systemDirs.begin(), systemDirs.end());
    return dirs;
}

RunningApplications RunningApplications::fromEnvironment() {
    return RunningApplications(xdgDataDirectories(), i18n::messagesLocale());
}

RunningApplications::RunningApplications(const std::vector<std::string>& dataDirectories,
                                         const std::string& locale) {
    std::set<std::string> seenIds;
    for (const auto& dataDir : dataDirectories) {
        fs::path root = fs::path(dataDir) / "applications";
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) {
                files.push_back(it->path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            // The desktop-file ID: the path below "applications" with "/" turned into "-". An
            // entry hides every entry of the same ID in less important folders.
            std::string id = fs::relative(file, root, ec).string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (!seenIds.insert(id).second) continue;
            // Read afresh on every query: without a GLib main loop GIO's own list of entries
            // would never learn of changes.
            KeyFile entry(g_key_file_new());
            if (!g_key_file_load_from_file(entry.get(), file.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS,
                                           nullptr)) {
                continue;
            }
            // None for an entry that is no application or whose TryExec or Exec program is
            // missing.
            AppInfo info(g_desktop_app_info_new_from_keyfile(entry.get()));
            if (!info || g_desktop_app_info_get_is_hidden(info.get())) continue;  // deleted
            auto program = execProgram(info.get());
            if (!program) continue;
            Application app;
            // Shown in menus: not NoDisplay, and not kept from this desktop by OnlyShowIn or
            // NotShowIn.
            app.regular = g_app_info_should_show(G_APP_INFO(info.get()));
            app.localizedName = localizedName(entry.get(), locale);
            auto [it, inserted] = byExecutable_.emplace(*program, app);
            // An entry shown in menus wins over one that is not.
            if (!inserted && !it->second.regular && app.regular) it->second = app;
        }
    }
}

std::optional<Application> RunningApplications::byExecutable(const std::string& path) const {
    auto it = byExecutable_.find(path);
    if (it == byExecutable_.end()) {
        auto real = resolved(path);
        if (!real) return std::nullopt;
        it = byExecutable_.find(*real);
        if (it == byExecutable_.end()) return std::nullopt;
    }
    return it->second;
}

std::optional<Application> RunningApplications::byProcess(pid_t pid) const {
    auto exe = proc::executable(pid);
    if (!exe) return std::nullopt;
    return byExecutable(*exe);
}

}  // namespace veldrin::agent
