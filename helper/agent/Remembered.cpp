#include "helper/agent/Remembered.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/files/AtomicFile.h"

namespace veldrin::agent::Remembered {

namespace {

std::string configDirectory() {
    if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir && dir[0] == '/') return dir;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "") + "/.config";
}

int write(const std::vector<std::string>& list) {
    const std::string config = configDirectory();
    for (const std::string& dir : {config, config + "/veldrin"}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    std::string text;
    for (const auto& url : list) text += url + "\n";
    return files::replaceAtomically(path(), text, 0600);
}

}  // namespace

std::string path() {
    return configDirectory() + "/veldrin/volumes";
}

std::vector<std::string> urls() {
    std::vector<std::string> list;
    std::ifstream in(path());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() != '#' &&
            std::find(list.begin(), list.end(), line) == list.end()) {
            list.push_back(line);
        }
    }
    return list;
}

int add(const std::string& url) {
    auto list = urls();
    if (std::find(list.begin(), list.end(), url) != list.end()) return 0;
    list.push_back(url);
    return write(list);
}

std::optional<int> remove(const std::function<bool(const std::string&)>& same) {
    auto list = urls();
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), same), list.end());
    const int removed = static_cast<int>(before - list.size());
    if (removed == 0) return 0;
    if (int e = write(list); e != 0) {
        errno = e;
        return std::nullopt;
    }
    return removed;
}

}  // namespace veldrin::agent::Remembered
