/*
 * Replaces a file through a temporary one; the first error skips the remaining steps, apart from
 * closing and removal.
 */
#include "platform/files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veldrin::files {

int replaceAtomically(const std::string& path, std::string_view content, mode_t mode) {
    // Same directory, hence normally the same file system, which rename needs.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno and would otherwise loop forever.
            error = n < 0 ? errno : EIO;
            break;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // mkostemp creates the file 0600 whatever the umask; the caller's permissions are set as
    // they are.
    if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
    // Synced before the rename, so the new name never precedes its data on disk.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temp.c_str());
    return error;
}

}  // namespace veldrin::files
