#include "helper/admin/FileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "platform/errors/Errno.h"

namespace veldrin::admin {

namespace {

constexpr int kMaxNumber = 9999;

[[noreturn]] void fail(err::Code code) {
    throw Failure(code);
}

// A failed system call: its Linux errno in the system's numbering, with the path it concerned.
[[noreturn]] void failErrno(int linuxErrno, const std::string& path) {
    const err::Code code = err::fromLinux(linuxErrno);
    throw Failure(code, err::describe(code) + ": " + path);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder part and the last component of a standard-form path other than "/".
std::pair<std::string, std::string> split(const std::string& path) {
    auto slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    return {parent, path.substr(slash + 1)};
}

// The path the kernel has for an open descriptor.
std::optional<std::string> pathOf(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// Something, a symbolic link included, is at the name.
bool existsNoFollow(int folder, const std::string& name) {
    struct stat st;
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Something is at the name once symbolic links are followed (a dangling link is nothing).
bool existsFollowing(int folder, const std::string& name) {
    struct stat st;
    return ::fstatat(folder, name.c_str(), &st, 0) == 0;
}

// openat2: the resolution of `path` below `dirfd` restricted by `resolve`. Kernels before 5.6
// lack it (ENOSYS).
int openResolved(int dirfd, const char* path, int flags, std::uint64_t resolve) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    }
}

// Opens a requested folder by its absolute path. Symbolic links on the way are followed, but
// never the kernel's "magic" links (/proc/<pid>/root, /proc/<pid>/cwd, /proc/self/fd/<n>, ...):
// through those a path reaches the file system as another process's mount namespace shows it,
// where a bind mount can make any protected place appear under an unprotected name.
Fd openRequestedFolder(const std::string& path) {
    int fd = openResolved(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                          RESOLVE_NO_MAGICLINKS);
    if (fd < 0 && errno == ENOSYS) {
        // Without openat2 nothing below /proc is accepted at all.
        if (path == "/proc" || path.rfind("/proc/", 0) == 0) return Fd();
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return Fd(fd);
}

// Opens a folder below `parent` for reading its entries, never through a symbolic link.
Fd openDirectoryNoFollow(int parent, const std::string& name) {
    return Fd(::openat(parent, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

// The same, for walks that must stay on the file system they started on: a folder on which
// another file system is mounted is not entered (EXDEV), so that deleting a tree or giving it
// away never reaches into a mounted file system.
Fd openDirectorySameMount(int parent, const std::string& name) {
    int fd = openResolved(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK,
                          RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
    if (fd < 0 && errno == ENOSYS) return openDirectoryNoFollow(parent, name);
    return Fd(fd);
}

// The names in an open folder, without "." and "..". The descriptor stays open.
std::vector<std::string> entriesOf(int folder) {
    std::vector<std::string> names;
    int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

struct UserRecord {
    gid_t gid;
    std::string home;
};

// The identities (device and inode) of the places that are never a source: the top-level
// folders of the protected list, each as itself and as what it leads to when it is a link
// (/lib -> usr/lib), and every home folder of the password database, wherever it lies. A place
// reached under any other name (a bind mount, a link to "/") is still the same item.
using Identity = std::pair<dev_t, ino_t>;

std::set<Identity> protectedIdentities(const std::set<std::string>& places) {
    std::set<Identity> ids;
    auto add = [&ids](const char* path) {
        struct stat st;
        if (::lstat(path, &st) == 0) ids.emplace(st.st_dev, st.st_ino);
        if (::stat(path, &st) == 0) ids.emplace(st.st_dev, st.st_ino);
    };
    for (const auto& place : places) add(place.c_str());
    // The password database is walked by one thread at a time: its position is shared.
    static std::mutex passwdLock;
    std::lock_guard guard(passwdLock);
    ::setpwent();
    std::array<char, 16384> buffer;
    struct passwd record;
    struct passwd* found = nullptr;
    while (::getpwent_r(&record, buffer.data(), buffer.size(), &found) == 0 && found) {
        if (found->pw_dir && found->pw_dir[0] == '/') add(found->pw_dir);
    }
    ::endpwent();
    return ids;
}

std::optional<UserRecord> userRecord(uid_t uid) {
    std::array<char, 16384> buffer;
    struct passwd record;
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    return UserRecord{found->pw_gid, found->pw_dir ? found->pw_dir : ""};
}

// Removes the item and everything below it. A folder is opened without following a link, so a
// link swapped in for it is removed itself and nothing it points to is touched.
void removeTree(int parent, const std::string& name, const std::string& path) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) failErrno(errno, path);
    if (S_ISDIR(st.st_mode)) {
        Fd dir = openDirectorySameMount(parent, name);
        if (dir) {
            for (const auto& entry : entriesOf(dir.get())) {
                removeTree(dir.get(), entry, joined(path, entry));
            }
            if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) failErrno(errno, path);
            return;
        }
        if (errno != ELOOP && errno != ENOTDIR) failErrno(errno, path);
        // No longer a folder: fall through and remove whatever is there now.
    }
    if (::unlinkat(parent, name.c_str(), 0) != 0) failErrno(errno, path);
}

void copyTimes(int fd, const struct stat& st) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, times);
}

void copyData(int from, int to, const std::string& path) {
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failErrno(errno, path);
        }
        if (n == 0) return;
        for (ssize_t written = 0; written < n;) {
            ssize_t w = ::write(to, buffer.data() + written, static_cast<size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR) continue;
                failErrno(errno, path);
            }
            written += w;
        }
    }
}

// Copies the item with everything below it, keeping owner, permissions and times; symbolic links
// are copied as links. Nothing at the destination is ever replaced.
void copyTree(int fromParent, const std::string& name, int toParent, const std::string& toName,
              const std::string& path) {
    struct stat st;
    if (::fstatat(fromParent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) failErrno(errno, path);
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(fromParent, name.c_str(), target.data(), target.size());
        if (n < 0) failErrno(errno, path);
        target.resize(static_cast<size_t>(n));
        if (::symlinkat(target.c_str(), toParent, toName.c_str()) != 0) failErrno(errno, path);
        ::fchownat(toParent, toName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
        return;
    }
    if (S_ISREG(st.st_mode)) {
        Fd from(::openat(fromParent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!from) failErrno(errno, path);
        struct stat opened;
        if (::fstat(from.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) fail(err::kEAGAIN);
        Fd to(::openat(toParent, toName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!to) failErrno(errno, path);
        copyData(from.get(), to.get(), path);
        ::fchown(to.get(), opened.st_uid, opened.st_gid);
        ::fchmod(to.get(), opened.st_mode & 07777);
        copyTimes(to.get(), opened);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        Fd from = openDirectoryNoFollow(fromParent, name);
        if (!from) failErrno(errno, path);
        if (::mkdirat(toParent, toName.c_str(), 0700) != 0) failErrno(errno, path);
        Fd to = openDirectoryNoFollow(toParent, toName);
        if (!to) failErrno(errno, path);
        for (const auto& entry : entriesOf(from.get())) {
            copyTree(from.get(), entry, to.get(), entry, joined(path, entry));
        }
        ::fchown(to.get(), st.st_uid, st.st_gid);
        ::fchmod(to.get(), st.st_mode & 07777);
        copyTimes(to.get(), st);
        return;
    }
    if (S_ISFIFO(st.st_mode)) {
        if (::mkfifoat(toParent, toName.c_str(), st.st_mode & 07777) != 0) failErrno(errno, path);
        ::fchownat(toParent, toName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
        return;
    }
    // Devices and sockets are not copied.
    throw Failure(err::kENOTSUP, err::describe(err::kENOTSUP) + ": " + path);
}

// Copies, and removes what was copied when the copy fails half-way.
void copyItem(int fromParent, const std::string& name, int toParent, const std::string& toName,
              const std::string& path) {
    try {
        copyTree(fromParent, name, toParent, toName, path);
    } catch (const Failure&) {
        if (existsNoFollow(toParent, toName)) {
            try {
                removeTree(toParent, toName, toName);
            } catch (const Failure&) {
            }
        }
        throw;
    }
}

// Moves within a file system by renaming, never replacing what is at the destination; across
// file systems by copying and removing the original.
void moveItem(int fromParent, const std::string& name, int toParent, const std::string& toName,
              const std::string& path) {
    if (::renameat2(fromParent, name.c_str(), toParent, toName.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    int error = errno;
    if (error == EXDEV) {
        copyItem(fromParent, name, toParent, toName, path);
        removeTree(fromParent, name, path);
        return;
    }
    failErrno(error, path);
}

// True when `folder` is the item `parent`/`name` or lies below it.
bool isInside(int folder, int parent, const std::string& name) {
    struct stat item;
    if (::fstatat(parent, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(item.st_mode)) return false;
    Fd current(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; current && depth < 4096; ++depth) {
        struct stat st;
        if (::fstat(current.get(), &st) != 0) return false;
        if (st.st_dev == item.st_dev && st.st_ino == item.st_ino) return true;
        Fd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat upStat;
        if (!up || ::fstat(up.get(), &upStat) != 0) return false;
        if (upStat.st_dev == st.st_dev && upStat.st_ino == st.st_ino) return false;  // the root
        current = std::move(up);
    }
    return false;
}

// Trash information files name the original path as a URL path: bytes outside the unreserved
// set and "/" are percent-encoded.
std::string encodedPath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string localDate() {
    std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Opens (creating it for the user when missing) one folder of the trash's path below `parent`.
// An existing link in its place is refused, so the trash never leads out of the home folder.
Fd trashFolder(int parent, const std::string& name, uid_t uid, gid_t gid, mode_t mode,
               const std::string& path) {
    Fd fd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    if (errno != ENOENT) failErrno(errno, path);
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) failErrno(errno, path);
    fd = Fd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) failErrno(errno, path);
    ::fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH);
    return fd;
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Failure::Failure(err::Code code) : Failure(code, err::describe(code)) {}

Failure::Failure(err::Code code, std::string description)
    : code_(code), description_(std::move(description)) {}

std::optional<Operation> operationNamed(std::string_view name) {
    for (Operation op : {Operation::Trash, Operation::Delete, Operation::Move, Operation::Copy,
                         Operation::Rename, Operation::Mkdir}) {
        if (name == nameOf(op)) return op;
    }
    return std::nullopt;
}

const char* nameOf(Operation operation) {
    switch (operation) {
        case Operation::Trash:
            return "trash";
        case Operation::Delete:
            return "delete";
        case Operation::Move:
            return "move";
        case Operation::Copy:
            return "copy";
        case Operation::Rename:
            return "rename";
        case Operation::Mkdir:
            return "mkdir";
    }
    return "";
}

void FileOperations::remove(const Item& item) {
    removeTree(item.parent.get(), item.name, item.path);
}

void FileOperations::move(const Item& item, const Folder& folder, const std::string& name) {
    moveItem(item.parent.get(), item.name, folder.fd.get(), name, item.path);
}

void FileOperations::copy(const Item& item, const Folder& folder, const std::string& name) {
    // A folder copied into itself would never end.
    if (isInside(folder.fd.get(), item.parent.get(), item.name)) fail(err::kEINVAL);
    copyItem(item.parent.get(), item.name, folder.fd.get(), name, item.path);
}

bool FileOperations::isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == name.npos &&
           name.find('\0') == name.npos;
}

bool FileOperations::isStandardForm(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != path.npos) return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == path.npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

namespace {

// The design's own list, kept as it is, and the top-level folders of a Linux system.
const std::set<std::string>& untouchablePlaces() {
    static const std::set<std::string> untouchable = {
        "/",        "/Applications", "/Library",     "/System",      "/Users",
        "/Volumes", "/bin",          "/cores",       "/dev",         "/etc",
        "/opt",     "/private",      "/sbin",        "/tmp",         "/usr",
        "/var",     "/private/etc",  "/private/tmp", "/private/var", "/usr/local",
        "/boot",    "/home",         "/lib",         "/lib32",       "/lib64",
        "/libx32",  "/media",        "/mnt",         "/proc",        "/root",
        "/run",     "/srv",          "/sys",         "/lost+found",  "/snap"};
    return untouchable;
}

// The identities of the protected places as one request sees them: read once when the request
// starts (check, execute), so that a request over many paths does not walk the password database
// for each; a check outside a request reads them afresh.
thread_local const std::set<Identity>* requestIdentities = nullptr;

class RequestIdentities {
  public:
    RequestIdentities() : ids_(protectedIdentities(untouchablePlaces())) {
        previous_ = requestIdentities;
        requestIdentities = &ids_;
    }
    ~RequestIdentities() { requestIdentities = previous_; }
    RequestIdentities(const RequestIdentities&) = delete;
    RequestIdentities& operator=(const RequestIdentities&) = delete;

  private:
    std::set<Identity> ids_;
    const std::set<Identity>* previous_;
};

bool isProtectedIdentity(const struct stat& st) {
    const Identity id(st.st_dev, st.st_ino);
    if (requestIdentities) return requestIdentities->count(id) != 0;
    return protectedIdentities(untouchablePlaces()).count(id) != 0;
}

}  // namespace

bool FileOperations::isProtected(const std::string& path) {
    if (untouchablePlaces().count(path)) return true;
    if (path.size() < 2) return false;
    auto [parent, name] = split(path);
    // The users' home folders themselves; what lies inside them is not protected.
    if (parent == "/Users") return path != "/Users/Shared";
    return parent == "/home";
}

Item FileOperations::checkedSource(const std::string& path) {
    if (path.empty() || path[0] != '/') fail(err::kEINVAL);
    if (!isStandardForm(path)) fail(err::kEINVAL);
    if (isProtected(path)) fail(err::kEINVAL);
    auto [parentPath, name] = split(path);
    Fd parent = openRequestedFolder(parentPath);
    if (!parent) fail(err::kEINVAL);
    // The folder as the kernel resolved it, links in the path followed: the item must not be
    // protected there either (a link to "/" must not make "/etc" reachable under another name).
    auto resolved = pathOf(parent.get());
    if (!resolved || isProtected(joined(*resolved, name))) fail(err::kEINVAL);
    // The item itself, whatever name leads to it: a protected place seen through a bind mount
    // has another path but the same identity.
    struct stat item;
    if (::fstatat(parent.get(), name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(err::kEINVAL);
    }
    if (isProtectedIdentity(item)) fail(err::kEINVAL);
    return Item{std::move(parent), name, path};
}

Folder FileOperations::checkedDirectory(const std::optional<std::string>& path) {
    if (!path || path->empty() || (*path)[0] != '/') fail(err::kEINVAL);
    if (!isStandardForm(*path)) fail(err::kENOTDIR);
    Fd fd = openRequestedFolder(*path);
    if (!fd) fail(err::kENOTDIR);
    return Folder{std::move(fd), *path};
}

std::string FileOperations::free(int folder, const std::string& name,
                                 const std::function<bool(const std::string&)>& alsoTaken) {
    auto taken = [&](const std::string& candidate) {
        return existsNoFollow(folder, candidate) || (alsoTaken && alsoTaken(candidate));
    };
    if (!taken(name)) return name;
    // "a.tar.gz" has the stem "a.tar" and the extension "gz"; a leading dot (".profile") starts
    // no extension.
    std::string stem = name;
    std::string extension;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    for (int n = 2; n <= kMaxNumber; ++n) {
        std::string candidate = stem + " " + std::to_string(n);
        if (!extension.empty()) candidate += "." + extension;
        if (!taken(candidate)) return candidate;
    }
    return name;
}

namespace {

// Clears the flags of the item and of what lies below it on the file system `device` only: a
// file system mounted inside the tree is not touched (the delete that follows stops there).
void clearFlagsOn(int parent, const std::string& name, dev_t device) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Only files and folders are opened: opening a device could act on it, and links carry no
    // flags.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    if (st.st_dev != device) return;
    Fd fd(
        ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return;
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) return;
    if (!S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) return;
    if (opened.st_dev != device) return;
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
        flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    }
    if (S_ISDIR(opened.st_mode)) {
        for (const auto& entry : entriesOf(fd.get())) clearFlagsOn(fd.get(), entry, device);
    }
}

}  // namespace

void FileOperations::clearFlags(int parent, const std::string& name) {
    struct stat folder;
    if (::fstat(parent, &folder) != 0) return;
    clearFlagsOn(parent, name, folder.st_dev);
}

namespace {

// Gives the item and what lies below it to the user, on the file system of the item only.
//
// Only what belongs to this tree alone is handed over: folders, symbolic links, pipes and
// regular files with a single link. A regular file with more links is also reachable from
// outside the tree (a hard link of someone else's file put into it), so it keeps its owner;
// devices and sockets keep theirs too, since owning a device node means using the device.
void giveTree(int parent, const std::string& name, uid_t uid, gid_t gid, dev_t device) {
    // The item is opened once without following a link, and everything is decided and changed
    // through that descriptor: a name swapped meanwhile changes nothing.
    Fd item(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!item) return;
    struct stat st;
    if (::fstat(item.get(), &st) != 0 || st.st_dev != device) return;
    const bool alone = S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) ||
                       (S_ISREG(st.st_mode) && st.st_nlink == 1);
    if (alone) ::fchownat(item.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    if (!S_ISDIR(st.st_mode)) return;
    Fd dir(::openat(item.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!dir) return;
    for (const auto& entry : entriesOf(dir.get())) giveTree(dir.get(), entry, uid, gid, device);
}

}  // namespace

void FileOperations::chownTree(int parent, const std::string& name) const {
    auto user = userRecord(uid_);
    if (!user) fail(err::kENOENT);
    struct stat folder;
    if (::fstat(parent, &folder) != 0) return;
    giveTree(parent, name, uid_, user->gid, folder.st_dev);
}

Trash FileOperations::userTrash() const {
    auto user = userRecord(uid_);
    if (!user || user->home.empty() || user->home[0] != '/') fail(err::kENOENT);
    Fd home(::open(user->home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!home) failErrno(errno, user->home);
    // The freedesktop.org trash of the home folder: ~/.local/share/Trash with "files" and "info".
    std::string path = user->home;
    Fd local = trashFolder(home.get(), ".local", uid_, user->gid, 0755, path += "/.local");
    Fd share = trashFolder(local.get(), "share", uid_, user->gid, 0755, path += "/share");
    Fd trash = trashFolder(share.get(), "Trash", uid_, user->gid, 0700, path += "/Trash");
    Fd files = trashFolder(trash.get(), "files", uid_, user->gid, 0700, path + "/files");
    Fd info = trashFolder(trash.get(), "info", uid_, user->gid, 0700, path + "/info");
    return Trash{Folder{std::move(files), path + "/files"},
                 Folder{std::move(info), path + "/info"}};
}

void FileOperations::check(Operation operation, const std::vector<std::string>& paths,
                           const std::optional<std::string>& target) const {
    RequestIdentities identities;
    switch (operation) {
        case Operation::Trash: {
            auto user = userRecord(uid_);
            if (!user || user->home.empty() || user->home[0] != '/') fail(err::kENOENT);
            for (const auto& path : paths) checkedSource(path);
            return;
        }
        case Operation::Delete:
            for (const auto& path : paths) checkedSource(path);
            return;
        case Operation::Move:
        case Operation::Copy: {
            Folder folder = checkedDirectory(target);
            for (const auto& path : paths) {
                Item source = checkedSource(path);
                if (existsFollowing(folder.fd.get(), source.name) ||
                    existsNoFollow(folder.fd.get(), source.name)) {
                    fail(err::kEEXIST);
                }
            }
            return;
        }
        case Operation::Rename: {
            if (paths.size() != 1 || !target || !isPlainName(*target)) fail(err::kEINVAL);
            Item source = checkedSource(paths[0]);
            if (existsFollowing(source.parent.get(), *target) ||
                existsNoFollow(source.parent.get(), *target)) {
                fail(err::kEEXIST);
            }
            return;
        }
        case Operation::Mkdir:
            if (paths.size() != 1 || !target || !isPlainName(*target)) fail(err::kEINVAL);
            checkedDirectory(paths[0]);
            return;
    }
    fail(err::kEINVAL);
}

void FileOperations::execute(Operation operation, const std::vector<std::string>& paths,
                             const std::optional<std::string>& target) const {
    RequestIdentities identities;
    switch (operation) {
        case Operation::Trash: {
            Trash trash = userTrash();
            auto user = userRecord(uid_);
            if (!user) fail(err::kENOENT);
            int infoFd = trash.info.fd.get();
            for (const auto& path : paths) {
                Item source = checkedSource(path);
                // A name is free only when neither the item nor its information file exists.
                std::string name =
                    free(trash.files.fd.get(), source.name, [infoFd](const std::string& candidate) {
                        return existsNoFollow(infoFd, candidate + ".trashinfo");
                    });
                std::string infoName = name + ".trashinfo";
                Fd info(::openat(infoFd, infoName.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!info) failErrno(errno, joined(trash.info.path, infoName));
                std::string text = "[Trash Info]\nPath=" + encodedPath(path) +
                                   "\nDeletionDate=" + localDate() + "\n";
                bool written = ::write(info.get(), text.data(), text.size()) ==
                               static_cast<ssize_t>(text.size());
                ::fchown(info.get(), uid_, user->gid);
                try {
                    if (!written) failErrno(errno, joined(trash.info.path, infoName));
                    clearFlags(source.parent.get(), source.name);
                    moveItem(source.parent.get(), source.name, trash.files.fd.get(), name, path);
                } catch (const Failure&) {
                    ::unlinkat(infoFd, infoName.c_str(), 0);
                    throw;
                }
                chownTree(trash.files.fd.get(), name);
            }
            return;
        }
        case Operation::Delete:
            for (const auto& path : paths) {
                Item source = checkedSource(path);
                clearFlags(source.parent.get(), source.name);
                remove(source);
            }
            return;
        case Operation::Move:
        case Operation::Copy: {
            Folder folder = checkedDirectory(target);
            for (const auto& path : paths) {
                Item source = checkedSource(path);
                if (existsFollowing(folder.fd.get(), source.name) ||
                    existsNoFollow(folder.fd.get(), source.name)) {
                    fail(err::kEEXIST);
                }
                if (operation == Operation::Move) {
                    move(source, folder, source.name);
                } else {
                    copy(source, folder, source.name);
                }
            }
            return;
        }
        case Operation::Rename: {
            if (paths.size() != 1 || !target || !isPlainName(*target)) fail(err::kEINVAL);
            Item source = checkedSource(paths[0]);
            if (existsFollowing(source.parent.get(), *target) ||
                existsNoFollow(source.parent.get(), *target)) {
                fail(err::kEEXIST);
            }
            if (::renameat2(source.parent.get(), source.name.c_str(), source.parent.get(),
                            target->c_str(), RENAME_NOREPLACE) != 0) {
                failErrno(errno, paths[0]);
            }
            return;
        }
        case Operation::Mkdir: {
            if (paths.size() != 1 || !target || !isPlainName(*target)) fail(err::kEINVAL);
            Folder folder = checkedDirectory(paths[0]);
            std::string name = free(folder.fd.get(), *target);
            if (::mkdirat(folder.fd.get(), name.c_str(), 0777) != 0) {
                failErrno(errno, joined(folder.path, name));
            }
            chownTree(folder.fd.get(), name);
            return;
        }
    }
    fail(err::kEINVAL);
}

}  // namespace veldrin::admin
