#include "helper/common/ModuleSetting.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace veldrin::agent::ModuleSetting {

namespace {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::string configDirectory() {
    if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir && *dir == '/') return dir;
    return homeDirectory() + "/.config";
}

}  // namespace

std::string markerPath() {
    return configDirectory() + "/veldrin/module-disabled";
}

bool isSwitchedOn() {
    std::error_code ec;
    return !std::filesystem::exists(std::filesystem::symlink_status(markerPath(), ec));
}

bool setSwitchedOn(bool on, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path marker = markerPath();
    if (on) {
        fs::remove(marker, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        return true;
    }
    fs::create_directories(marker.parent_path(), ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    std::ofstream out(marker);
    out << "The sftp file-system module is switched off. Remove this file to switch it on.\n";
    if (!out) {
        error = "cannot write " + marker.string();
        return false;
    }
    return true;
}

}  // namespace veldrin::agent::ModuleSetting
