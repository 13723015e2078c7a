#include "helper/common/RootOnly.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace veldrin::helper {

std::optional<std::string> notRootOnly(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return path;
    std::string current = buffer;
    for (;;) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0) return current;
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return current;
        if (current == "/") return std::nullopt;
        auto slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

}  // namespace veldrin::helper
