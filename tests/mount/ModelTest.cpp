// Random file operations through the mount at 20 ms of round-trip time, each one checked against an
// in-memory model of the tree: files (their bytes and modes), folders and symbolic links, and the
// open descriptors that keep a file's bytes after its name is gone.
//
// Every step compares the return value and errno (and the bytes read) with what the model says;
// at checkpoints the whole tree is compared twice, once as the mount shows it and once as it lies
// on the server's disk (the server's folder is local here, a second client beside the mount).
// After fsync and after close the server's copy of the file is compared as well. Now and then
// 2 to 4 threads work at once: each on its own file, all on separate ranges of one shared file,
// and all appending records to one log file (O_APPEND writes must neither interleave nor be lost).
//
// Seeded and reproducible: VELDRIN_MODEL_SEED picks the seed (else a random one, printed),
// VELDRIN_MODEL_STEPS the number of steps, VELDRIN_MODEL_RTT_MS the round-trip time (0: the
// server straight on loopback). The steps are the same for a seed; what the threads do at once
// interleaves as it comes. A failure prints the seed, the failing step and the 80 steps before it
// (VELDRIN_MODEL_HISTORY=1: all of them). A watchdog ends a run whose step has not returned in two
// minutes, with the same report, instead of letting the test hang.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The mount option that spreads the volume's requests over several SFTP channels.
const std::string kChannelsOption = "channels=4";

constexpr std::size_t kMaxFileSize = 6 * 1024 * 1024;
constexpr std::size_t kMaxOpen = 8;
constexpr mode_t kUmask = 022;

// ---- The model -------------------------------------------------------------------------------

struct FileData {
    std::string bytes;
    mode_t mode = 0644;
};

struct Entry {
    enum Kind { File, Folder, Link } kind = File;
    std::shared_ptr<FileData> file;  // File
    std::string target;              // Link
    mode_t mode = 0755;              // Folder (a file's mode lives with its data)
};

struct OpenFd {
    int fd = -1;
    std::shared_ptr<FileData> file;
    bool readable = false;
    bool writable = false;
    bool append = false;
    bool dirty = false;  // written since its last fsync
    std::string openedAs;
};

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

bool isBelow(const std::string& path, const std::string& ancestor) {
    if (ancestor.empty()) return !path.empty();
    return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
           path[ancestor.size()] == '/';
}

std::string errnoName(int e) {
    if (e == 0) return "0";
    const char* name = ::strerrorname_np(e);
    return name ? name : std::to_string(e);
}

// What a call did: its result and errno when it failed.
struct Outcome {
    long result = 0;
    int error = 0;
    std::string describe() const {
        return result < 0 ? "-1 " + errnoName(error) : std::to_string(result);
    }
};

// What the model expects: success, or one of the errnos POSIX allows for the case.
struct Expect {
    std::set<int> errors;  // empty: success
    static Expect ok() { return {}; }
    static Expect fail(std::initializer_list<int> e) { return Expect{std::set<int>(e)}; }
    bool success() const { return errors.empty(); }
    std::string describe() const {
        if (errors.empty()) return "success";
        std::string s;
        for (int e : errors) s += (s.empty() ? "" : "|") + errnoName(e);
        return "-1 " + s;
    }
};

template <typename F>
Outcome call(F f) {
    for (;;) {
        errno = 0;
        long r = static_cast<long>(f());
        if (r < 0 && errno == EINTR) continue;
        return Outcome{r, r < 0 ? errno : 0};
    }
}

struct Mismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string firstDifference(const std::string& got, const std::string& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

// Reads up to `size` bytes at `offset`, fewer only at the end of the file.
Outcome preadAll(int fd, std::string& out, std::size_t size, off_t offset) {
    out.assign(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        Outcome o = call([&] {
            return ::pread(fd, out.data() + got, size - got, offset + static_cast<off_t>(got));
        });
        if (o.result < 0) return o;
        if (o.result == 0) break;
        got += static_cast<std::size_t>(o.result);
    }
    out.resize(got);
    return Outcome{static_cast<long>(got), 0};
}

// Writes all of `bytes`, at `offset` or (offset < 0) at the descriptor's position.
Outcome writeAll(int fd, const std::string& bytes, off_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        Outcome o = call([&] {
            return offset < 0 ? ::write(fd, bytes.data() + done, bytes.size() - done)
                              : ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                         offset + static_cast<off_t>(done));
        });
        if (o.result <= 0) return o.result == 0 ? Outcome{-1, EIO} : o;
        done += static_cast<std::size_t>(o.result);
    }
    return Outcome{static_cast<long>(done), 0};
}

// A whole file read with open, read and close.
Outcome readPath(const std::string& path, std::string& out) {
    Outcome o = call([&] { return ::open(path.c_str(), O_RDONLY); });
    if (o.result < 0) return o;
    int fd = static_cast<int>(o.result);
    out.clear();
    char buf[256 * 1024];
    for (;;) {
        Outcome r = call([&] { return ::read(fd, buf, sizeof buf); });
        if (r.result < 0) {
            ::close(fd);
            return r;
        }
        if (r.result == 0) break;
        out.append(buf, static_cast<std::size_t>(r.result));
    }
    return call([&] { return ::close(fd); });
}

// One file-system tree as a map of relative paths, read from a real folder without following
// links: what the mount shows or what the server has on its disk.
std::map<std::string, std::string> snapshot(const std::string& root, std::string* problem) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        const std::string dirPath = rel.empty() ? root : root + "/" + rel;
        DIR* d = ::opendir(dirPath.c_str());
        if (!d) {
            *problem += "opendir " + rel + ": " + errnoName(errno) + "\n";
            return;
        }
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        for (const auto& n : names) {
            const std::string r = join(rel, n);
            const std::string p = root + "/" + r;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) {
                *problem += "lstat " + r + ": " + errnoName(errno) + "\n";
                continue;
            }
            std::ostringstream s;
            s << std::oct << (st.st_mode & 07777) << std::dec << " ";
            if (S_ISDIR(st.st_mode)) {
                s << "folder";
                out[r] = s.str();
                walk(r);
            } else if (S_ISLNK(st.st_mode)) {
                char buf[4096];
                ssize_t len = ::readlink(p.c_str(), buf, sizeof buf);
                s.str("");  // a link's own mode means nothing
                s << "link -> "
                  << (len < 0 ? "(" + errnoName(errno) + ")"
                              : std::string(buf, static_cast<std::size_t>(len)));
                out[r] = s.str();
            } else if (S_ISREG(st.st_mode)) {
                std::string bytes;
                Outcome o = readPath(p, bytes);
                s << "file size " << st.st_size;
                if (o.result < 0)
                    s << " unreadable " << errnoName(o.error);
                else
                    s << " read " << bytes.size() << " hash " << std::hash<std::string>{}(bytes);
                out[r] = s.str();
            } else {
                out[r] = "odd type";
            }
        }
    };
    walk("");
    return out;
}

class Model {
  public:
    std::map<std::string, Entry> tree;  // relative path → entry; the root "" is implicit

    const Entry* find(const std::string& path) const {
        auto it = tree.find(path);
        return it == tree.end() ? nullptr : &it->second;
    }
    bool isFolder(const std::string& path) const {
        if (path.empty()) return true;
        const Entry* e = find(path);
        return e && e->kind == Entry::Folder;
    }
    bool hasChildren(const std::string& folder) const {
        return std::any_of(tree.begin(), tree.end(),
                           [&](const auto& kv) { return isBelow(kv.first, folder); });
    }
    // The error of reaching `path`'s parent as a folder, if any (the components are folders
    // in every path the run makes, or missing, or files).
    std::optional<int> parentError(const std::string& path) const {
        std::string parent = parentOf(path);
        std::string walked;
        std::size_t at = 0;
        while (at <= parent.size() && !parent.empty()) {
            auto slash = parent.find('/', at);
            std::string part =
                parent.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            walked = join(walked, part);
            const Entry* e = find(walked);
            if (!e) return ENOENT;
            if (e->kind == Entry::File) return ENOTDIR;
            if (e->kind == Entry::Link) return ENOENT;  // links point at names that never exist
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        return std::nullopt;
    }
    // Whether the path has a link among its folders or is one (calls that follow links skip it).
    bool throughLink(const std::string& path) const {
        for (std::string p = path; !p.empty(); p = parentOf(p)) {
            const Entry* e = find(p);
            if (e && e->kind == Entry::Link) return true;
        }
        return false;
    }
    std::vector<std::string> pathsOf(const std::shared_ptr<FileData>& file) const {
        std::vector<std::string> out;
        for (const auto& [p, e] : tree) {
            if (e.kind == Entry::File && e.file == file) out.push_back(p);
        }
        return out;
    }
    void rename(const std::string& from, const std::string& to) {
        tree.erase(to);
        std::map<std::string, Entry> moved;
        for (auto it = tree.begin(); it != tree.end();) {
            if (it->first == from || isBelow(it->first, from)) {
                moved[to + it->first.substr(from.size())] = std::move(it->second);
                it = tree.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& kv : moved) tree[kv.first] = std::move(kv.second);
    }
    // The tree as snapshot() describes a real one.
    std::map<std::string, std::string> describe() const {
        std::map<std::string, std::string> out;
        for (const auto& [p, e] : tree) {
            std::ostringstream s;
            if (e.kind == Entry::Folder) {
                s << std::oct << e.mode << std::dec << " folder";
            } else if (e.kind == Entry::Link) {
                s << "link -> " << e.target;
            } else {
                s << std::oct << e.file->mode << std::dec << " file size " << e.file->bytes.size()
                  << " read " << e.file->bytes.size() << " hash "
                  << std::hash<std::string>{}(e.file->bytes);
            }
            out[p] = s.str();
        }
        return out;
    }
};

// ---- The run ---------------------------------------------------------------------------------

class ModelRun {
  public:
    ModelRun(World& world, const std::string& dir, const Mount& mount, std::uint64_t seed)
        : world_(world), dir_(dir), mount_(mount), seed_(seed), rng_(seed) {}

    void run(int steps);
    std::map<std::string, int> counts;  // steps of each kind that were done
    int mismatches = 0;

    // The report a failure prints: the seed, the step and the steps before it.
    std::string report(const std::string& what) {
        std::lock_guard lock(historyMutex_);
        std::ostringstream s;
        s << "MISMATCH with VELDRIN_MODEL_SEED=" << seed_ << " at step " << step_ << ": " << what
          << "\nthe steps before it (oldest first):\n";
        for (const auto& h : history_) s << "  " << h << "\n";
        return s.str();
    }
    std::atomic<std::int64_t> lastProgress{0};  // steady clock nanoseconds

  private:
    std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
    }
    bool chance(int percent) { return uniform(0, 99) < static_cast<std::uint64_t>(percent); }
    template <typename T>
    const T& pick(const std::vector<T>& v) {
        return v[uniform(0, v.size() - 1)];
    }
    std::string mountPath(const std::string& rel) const {
        return rel.empty() ? mount_.point() : mount_ / rel;
    }
    std::string serverPath(const std::string& rel) const {
        return world_.serverPath(rel.empty() ? dir_ : dir_ + "/" + rel);
    }
    void note(const std::string& line) {
        std::lock_guard lock(historyMutex_);
        history_.push_back("#" + std::to_string(step_) + " " + line);
        if (!wholeHistory_ && history_.size() > 80) history_.pop_front();
        lastProgress = Clock::now().time_since_epoch().count();
    }
    void mismatch(const std::string& what) {
        ++mismatches;
        throw Mismatch(report(what));
    }
    void expect(const std::string& what, const Outcome& got, const Expect& want) {
        const bool fine =
            want.success() ? got.result >= 0 : got.result < 0 && want.errors.count(got.error);
        if (!fine) mismatch(what + ": got " + got.describe() + ", want " + want.describe());
    }

    // Paths: an existing entry, or a name (from a small set, so that names meet again) in an
    // existing folder, now and then in a folder that is missing or is a file.
    std::string anyPath(bool existingOnly = false);
    std::vector<std::string> existing(std::function<bool(const std::string&, const Entry&)> f) {
        std::vector<std::string> out;
        for (const auto& [p, e] : model_.tree) {
            if (f(p, e)) out.push_back(p);
        }
        return out;
    }
    std::size_t length();
    std::string bytes(std::size_t n) { return randomBytes(n, rng_()); }

    void create();
    void openExisting();
    void write();
    void read();
    void readWhole();
    void truncateFd();
    void truncatePath();
    void fsync(std::size_t i);
    void close(std::size_t i);
    void rename();
    void unlink();
    void makeFolder();
    void removeFolder();
    void symlink();
    void readlink();
    void chmod();
    void statPath();
    void statFd();
    void list();
    void readDescriptor(const OpenFd& f, const std::string& why);
    void checkServerCopy(const std::shared_ptr<FileData>& file, const std::string& after);
    void checkpoint();
    void together();

    World& world_;
    std::string dir_;
    const Mount& mount_;
    std::uint64_t seed_;
    std::mt19937_64 rng_;
    Model model_;
    std::vector<OpenFd> fds_;
    int step_ = 0;
    int linkTargets_ = 0;
    std::mutex historyMutex_;
    std::deque<std::string> history_;
    const bool wholeHistory_ = std::getenv("VELDRIN_MODEL_HISTORY") != nullptr;
    static constexpr std::uint64_t kTotalWeight = 100;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> steps_;
};

const std::vector<std::string> kNames{"a", "b", "c", "d", "e", "f", "g", "h"};

std::string ModelRun::anyPath(bool existingOnly) {
    if (existingOnly || (!model_.tree.empty() && chance(55))) {
        if (model_.tree.empty()) return "";
        auto it = model_.tree.begin();
        std::advance(it, static_cast<long>(uniform(0, model_.tree.size() - 1)));
        return it->first;
    }
    std::vector<std::string> folders{""};
    for (const auto& [p, e] : model_.tree) {
        if (e.kind == Entry::Folder && std::count(p.begin(), p.end(), '/') < 2)
            folders.push_back(p);
    }
    std::string parent = pick(folders);
    if (chance(5)) parent = join(parent, pick(kNames));  // maybe missing, maybe a file
    return join(parent, pick(kNames));
}

// Write and read sizes: a few bytes, around the sizes of requests and pages, and over 1 MiB.
std::size_t ModelRun::length() {
    switch (uniform(0, 9)) {
        case 0:
        case 1:
        case 2:
            return uniform(1, 200);
        case 3:
        case 4:
            return uniform(1, 9000);
        case 5:
            return uniform(32000 - 16, 32768 + 16);
        case 6:
        case 7:
            return uniform(1, 300000);
        case 8:
            return uniform(131072 - 8, 131072 + 8);
        default:
            return uniform(1024 * 1024, 2 * 1024 * 1024 + 4096);
    }
}

void ModelRun::create() {
    std::string path = anyPath();
    if (path.empty() || model_.throughLink(path) || fds_.size() >= kMaxOpen) return;
    const bool excl = chance(40), trunc = !excl && chance(40), append = chance(20);
    const mode_t mode = chance(70) ? 0644 : 0600;
    int flags =
        O_RDWR | O_CREAT | (excl ? O_EXCL : 0) | (trunc ? O_TRUNC : 0) | (append ? O_APPEND : 0);
    note("create " + path + (excl ? " O_EXCL" : "") + (trunc ? " O_TRUNC" : "") +
         (append ? " O_APPEND" : ""));
    Expect want;
    const Entry* e = model_.find(path);
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (e && excl)
        want = Expect::fail({EEXIST});
    else if (e && e->kind == Entry::Folder)
        want = Expect::fail({EISDIR});
    Outcome o = call([&] { return ::open(mountPath(path).c_str(), flags, mode); });
    expect("create " + path, o, want);
    if (!want.success()) return;
    std::shared_ptr<FileData> file;
    if (e) {
        file = e->file;
        if (trunc) file->bytes.clear();
    } else {
        file = std::make_shared<FileData>();
        file->mode = mode & ~kUmask;
        model_.tree[path] = Entry{Entry::File, file, "", 0};
    }
    fds_.push_back(OpenFd{static_cast<int>(o.result), file, true, true, append, trunc, path});
    ++counts["create"];
}

void ModelRun::openExisting() {
    auto files = existing([&](const std::string& p, const Entry& e) {
        return e.kind != Entry::Link && !model_.throughLink(p);
    });
    if (files.empty() || fds_.size() >= kMaxOpen) return;
    std::string path = chance(90) ? pick(files) : anyPath();
    if (model_.throughLink(path)) return;
    const int access = static_cast<int>(uniform(0, 2));
    const bool readable = access != 1, writable = access != 0;
    const bool trunc = writable && chance(15), append = writable && chance(25);
    int flags = (access == 0   ? O_RDONLY
                 : access == 1 ? O_WRONLY
                               : O_RDWR) |
                (trunc ? O_TRUNC : 0) | (append ? O_APPEND : 0);
    note("open " + path +
         (access == 0   ? " O_RDONLY"
          : access == 1 ? " O_WRONLY"
                        : " O_RDWR") +
         (trunc ? " O_TRUNC" : "") + (append ? " O_APPEND" : ""));
    const Entry* e = model_.find(path);
    Expect want;
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (!e)
        want = Expect::fail({ENOENT});
    else if (e->kind == Entry::Folder && writable)
        want = Expect::fail({EISDIR});
    else if (e->kind == Entry::Folder)
        return;  // reading a folder with open(2) is no file step
    Outcome o = call([&] { return ::open(mountPath(path).c_str(), flags); });
    expect("open " + path, o, want);
    if (!want.success()) return;
    if (trunc) e->file->bytes.clear();
    fds_.push_back(
        OpenFd{static_cast<int>(o.result), e->file, readable, writable, append, trunc, path});
    ++counts["open"];
}

void ModelRun::write() {
    if (fds_.empty()) return create();
    OpenFd& f = fds_[uniform(0, fds_.size() - 1)];
    std::string& data = f.file->bytes;
    std::size_t len = length();
    std::size_t offset;
    if (chance(15))
        offset = data.size() + uniform(1, 3 * 1024 * 1024);  // a hole of zeros
    else
        offset = uniform(0, data.size());
    if (offset + len > kMaxFileSize) {
        offset = uniform(0, kMaxFileSize / 2);
        len = std::min(len, kMaxFileSize / 2);
    }
    // On Linux a descriptor opened with O_APPEND writes at the end whatever offset pwrite names.
    const bool pwriteAppend = f.append && chance(30);
    const off_t asked = f.append && !pwriteAppend ? -1 : static_cast<off_t>(offset);
    if (f.append) offset = data.size();
    std::string b = bytes(len);
    note((f.append ? "append " : "pwrite ") + std::to_string(len) + " at " +
         std::to_string(offset) +
         (pwriteAppend ? " (pwrite at " + std::to_string(asked) + ")" : "") + " fd " +
         std::to_string(f.fd) + " (" + f.openedAs + ", size " + std::to_string(data.size()) + ")");
    Outcome o = writeAll(f.fd, b, asked);
    Expect want = f.writable ? Expect::ok() : Expect::fail({EBADF});
    expect("write", o, want);
    if (!f.writable) return;
    if (data.size() < offset + len) data.resize(offset + len, '\0');
    data.replace(offset, len, b);
    f.dirty = true;
    ++counts[f.append ? "append" : "pwrite"];
}

void ModelRun::read() {
    if (fds_.empty()) return create();
    OpenFd& f = fds_[uniform(0, fds_.size() - 1)];
    const std::string& data = f.file->bytes;
    std::size_t len = length();
    std::size_t offset = uniform(0, data.size() + 2000);
    if (chance(10)) offset = 0, len = data.size() + 10;
    // Now and then the kernel's cached pages go first, so that the volume serves the read.
    const bool uncached = chance(25);
    note("pread " + std::to_string(len) + " at " + std::to_string(offset) + " fd " +
         std::to_string(f.fd) + " (" + f.openedAs + ", size " + std::to_string(data.size()) + ")" +
         (uncached ? " uncached" : ""));
    if (uncached)
        expect("fadvise", Outcome{::posix_fadvise(f.fd, 0, 0, POSIX_FADV_DONTNEED), 0},
               Expect::ok());
    std::string got;
    Outcome o = preadAll(f.fd, got, len, static_cast<off_t>(offset));
    expect("pread", o, f.readable ? Expect::ok() : Expect::fail({EBADF}));
    if (!f.readable) return;
    std::string want = offset < data.size() ? data.substr(offset, len) : "";
    if (got != want) mismatch("pread bytes: " + firstDifference(got, want));
    ++counts["pread"];
}

void ModelRun::readWhole() {
    std::string path = anyPath();
    if (path.empty() || model_.throughLink(path)) return;
    const Entry* e = model_.find(path);
    if (e && e->kind == Entry::Folder) return;
    note("read whole " + path);
    Expect want;
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (!e)
        want = Expect::fail({ENOENT});
    std::string got;
    Outcome o = readPath(mountPath(path), got);
    expect("read whole " + path, o, want);
    if (!want.success()) return;
    if (got != e->file->bytes)
        mismatch("read whole " + path + ": " + firstDifference(got, e->file->bytes));
    ++counts["read whole"];
}

void ModelRun::truncateFd() {
    std::vector<std::size_t> writable;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].writable) writable.push_back(i);
    }
    if (writable.empty()) return create();
    OpenFd& f = fds_[pick(writable)];
    std::string& data = f.file->bytes;
    std::size_t size = chance(50) ? uniform(0, data.size())
                                  : std::min(kMaxFileSize, data.size() + uniform(1, 1536 * 1024));
    note("ftruncate fd " + std::to_string(f.fd) + " (" + f.openedAs + ") from " +
         std::to_string(data.size()) + " to " + std::to_string(size));
    expect("ftruncate", call([&] { return ::ftruncate(f.fd, static_cast<off_t>(size)); }),
           Expect::ok());
    data.resize(size, '\0');
    f.dirty = true;  // a size change may wait with the descriptor's writes
    ++counts["ftruncate"];
}

void ModelRun::truncatePath() {
    std::string path = anyPath();
    if (path.empty() || model_.throughLink(path)) return;
    const Entry* e = model_.find(path);
    std::size_t now = e && e->file ? e->file->bytes.size() : 0;
    std::size_t size =
        chance(50) ? uniform(0, now) : std::min(kMaxFileSize, now + uniform(1, 300000));
    note("truncate " + path + " to " + std::to_string(size));
    Expect want;
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (!e)
        want = Expect::fail({ENOENT});
    else if (e->kind == Entry::Folder)
        want = Expect::fail({EISDIR});
    expect("truncate " + path,
           call([&] { return ::truncate(mountPath(path).c_str(), static_cast<off_t>(size)); }),
           want);
    if (!want.success()) return;
    e->file->bytes.resize(size, '\0');
    ++counts["truncate"];
}

// The server's copy of a file once nothing written to it is waiting: after fsync or close.
void ModelRun::checkServerCopy(const std::shared_ptr<FileData>& file, const std::string& after) {
    for (const auto& f : fds_) {
        if (f.file == file && f.dirty) return;
    }
    for (const auto& path : model_.pathsOf(file)) {
        std::string onServer;
        Outcome o = readPath(serverPath(path), onServer);
        if (o.result < 0)
            mismatch("the server's copy of " + path + " after " + after + ": " + o.describe());
        if (onServer != file->bytes) {
            mismatch("the server's copy of " + path + " after " + after + ": " +
                     firstDifference(onServer, file->bytes));
        }
    }
    ++counts["server copy"];
}

void ModelRun::fsync(std::size_t i) {
    OpenFd& f = fds_[i];
    note("fsync fd " + std::to_string(f.fd) + " (" + f.openedAs + ")");
    expect("fsync", call([&] { return ::fsync(f.fd); }), Expect::ok());
    f.dirty = false;
    checkServerCopy(f.file, "fsync");
    ++counts["fsync"];
}

// All of a file through one of its descriptors: the only way left to see an unlinked file.
void ModelRun::readDescriptor(const OpenFd& f, const std::string& why) {
    if (!f.readable) return;
    note("read all of fd " + std::to_string(f.fd) + " (" + f.openedAs + ", " + why + ")");
    std::string got;
    expect("read all of fd", preadAll(f.fd, got, f.file->bytes.size() + 1, 0), Expect::ok());
    if (got != f.file->bytes) mismatch("read all of fd: " + firstDifference(got, f.file->bytes));
    ++counts["read all of fd"];
}

void ModelRun::close(std::size_t i) {
    OpenFd f = fds_[i];
    const bool last = std::count_if(fds_.begin(), fds_.end(),
                                    [&](const OpenFd& o) { return o.file == f.file; }) == 1;
    if (last && model_.pathsOf(f.file).empty()) readDescriptor(f, "its last, the name is gone");
    note("close fd " + std::to_string(f.fd) + " (" + f.openedAs + ")");
    fds_.erase(fds_.begin() + static_cast<long>(i));
    expect("close", call([&] { return ::close(f.fd); }), Expect::ok());
    checkServerCopy(f.file, "close");
    ++counts["close"];
}

void ModelRun::rename() {
    std::string from = anyPath(true);
    if (from.empty()) return;
    std::string to;
    if (chance(40))
        to = anyPath(true);  // over an existing name, often
    else if (chance(50))
        to = join(parentOf(from), pick(kNames));  // within its folder
    else
        to = anyPath();  // maybe into another folder
    if (to.empty() || model_.throughLink(parentOf(from)) || model_.throughLink(parentOf(to)))
        return;
    note("rename " + from + " -> " + to);
    const Entry* src = model_.find(from);
    const Entry* dst = model_.find(to);
    Expect want;
    if (auto err = model_.parentError(to))
        want = Expect::fail({*err});
    else if (from == to)
        want = Expect::ok();
    else if (isBelow(to, from))
        want = Expect::fail({EINVAL});
    else if (isBelow(from, to))
        want = Expect::fail({ENOTEMPTY, EEXIST, EISDIR});
    else if (dst && src->kind != Entry::Folder && dst->kind == Entry::Folder)
        want = Expect::fail({EISDIR});
    else if (dst && src->kind == Entry::Folder && dst->kind != Entry::Folder)
        want = Expect::fail({ENOTDIR});
    else if (dst && dst->kind == Entry::Folder && model_.hasChildren(to))
        want = Expect::fail({ENOTEMPTY, EEXIST});
    expect("rename " + from + " -> " + to,
           call([&] { return ::rename(mountPath(from).c_str(), mountPath(to).c_str()); }), want);
    if (!want.success() || from == to) return;
    model_.rename(from, to);
    ++counts[dst ? "rename over a name" : "rename"];
}

void ModelRun::unlink() {
    std::string path;
    std::vector<std::string> openNames;
    for (const auto& f : fds_) {
        if (!model_.pathsOf(f.file).empty()) openNames.push_back(model_.pathsOf(f.file).front());
    }
    if (!openNames.empty() && chance(50))
        path = pick(openNames);  // a file that is open
    else
        path = anyPath();
    if (path.empty() || model_.throughLink(parentOf(path))) return;
    note("unlink " + path);
    const Entry* e = model_.find(path);
    Expect want;
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (!e)
        want = Expect::fail({ENOENT});
    else if (e->kind == Entry::Folder)
        want = Expect::fail({EISDIR, EPERM});
    expect("unlink " + path, call([&] { return ::unlink(mountPath(path).c_str()); }), want);
    if (!want.success()) return;
    bool open = std::any_of(fds_.begin(), fds_.end(),
                            [&](const OpenFd& f) { return f.file && f.file == e->file; });
    model_.tree.erase(path);
    ++counts[open ? "unlink of an open file" : "unlink"];
}

void ModelRun::makeFolder() {
    std::string path = anyPath();
    if (path.empty() || std::count(path.begin(), path.end(), '/') > 2 ||
        model_.throughLink(parentOf(path)))
        return;
    mode_t mode = chance(70) ? 0755 : 0700;
    note("mkdir " + path);
    Expect want;
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (model_.find(path))
        want = Expect::fail({EEXIST});
    expect("mkdir " + path, call([&] { return ::mkdir(mountPath(path).c_str(), mode); }), want);
    if (!want.success()) return;
    model_.tree[path] = Entry{Entry::Folder, nullptr, "", mode & ~kUmask};
    ++counts["mkdir"];
}

void ModelRun::removeFolder() {
    auto folders =
        existing([](const std::string&, const Entry& e) { return e.kind == Entry::Folder; });
    auto empty = existing([&](const std::string& p, const Entry& e) {
        return e.kind == Entry::Folder && !model_.hasChildren(p);
    });
    std::string path = !empty.empty() && chance(50)     ? pick(empty)
                       : !folders.empty() && chance(80) ? pick(folders)
                                                        : anyPath();
    if (path.empty() || model_.throughLink(parentOf(path))) return;
    note("rmdir " + path);
    const Entry* e = model_.find(path);
    Expect want;
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (!e)
        want = Expect::fail({ENOENT});
    else if (e->kind != Entry::Folder)
        want = Expect::fail({ENOTDIR});
    else if (model_.hasChildren(path))
        want = Expect::fail({ENOTEMPTY, EEXIST});
    expect("rmdir " + path, call([&] { return ::rmdir(mountPath(path).c_str()); }), want);
    if (!want.success()) return;
    model_.tree.erase(path);
    ++counts["rmdir"];
}

void ModelRun::symlink() {
    std::string path = anyPath();
    if (path.empty() || model_.throughLink(parentOf(path))) return;
    // Targets name nothing the run ever makes, so that no call goes through a link.
    std::string target =
        (chance(30) ? "../" : "") + std::string("missing-") + std::to_string(++linkTargets_);
    note("symlink " + path + " -> " + target);
    Expect want;
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (model_.find(path))
        want = Expect::fail({EEXIST});
    expect("symlink " + path,
           call([&] { return ::symlink(target.c_str(), mountPath(path).c_str()); }), want);
    if (!want.success()) return;
    model_.tree[path] = Entry{Entry::Link, nullptr, target, 0};
    ++counts["symlink"];
}

void ModelRun::readlink() {
    auto links = existing([](const std::string&, const Entry& e) { return e.kind == Entry::Link; });
    std::string path = !links.empty() && chance(80) ? pick(links) : anyPath();
    if (path.empty() || model_.throughLink(parentOf(path))) return;
    note("readlink " + path);
    const Entry* e = model_.find(path);
    Expect want;
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (!e)
        want = Expect::fail({ENOENT});
    else if (e->kind != Entry::Link)
        want = Expect::fail({EINVAL});
    char buf[4096];
    Outcome o = call([&] { return ::readlink(mountPath(path).c_str(), buf, sizeof buf); });
    expect("readlink " + path, o, want);
    if (!want.success()) return;
    std::string got(buf, static_cast<std::size_t>(o.result));
    if (got != e->target) mismatch("readlink " + path + ": got " + got + ", want " + e->target);
    ++counts["readlink"];
}

void ModelRun::chmod() {
    std::string path = anyPath();
    if (path.empty() || model_.throughLink(path)) return;
    const Entry* e = model_.find(path);
    const bool folder = e && e->kind == Entry::Folder;
    // The owner keeps reading and writing: the server's user is not root.
    const std::vector<mode_t> modes = folder ? std::vector<mode_t>{0755, 0700, 0750}
                                             : std::vector<mode_t>{0644, 0600, 0640, 0755};
    mode_t mode = pick(modes);
    std::ostringstream s;
    s << "chmod " << path << " " << std::oct << mode;
    note(s.str());
    Expect want;
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (!e)
        want = Expect::fail({ENOENT});
    expect(s.str(), call([&] { return ::chmod(mountPath(path).c_str(), mode); }), want);
    if (!want.success()) return;
    if (folder)
        model_.tree[path].mode = mode;
    else
        e->file->mode = mode;
    ++counts["chmod"];
}

void ModelRun::statPath() {
    std::string path = anyPath();
    if (path.empty() || model_.throughLink(parentOf(path))) return;
    note("lstat " + path);
    const Entry* e = model_.find(path);
    Expect want;
    if (auto err = model_.parentError(path))
        want = Expect::fail({*err});
    else if (!e)
        want = Expect::fail({ENOENT});
    struct stat st {};
    expect("lstat " + path, call([&] { return ::lstat(mountPath(path).c_str(), &st); }), want);
    if (!want.success()) return;
    std::ostringstream got, wanted;
    got << std::oct << (st.st_mode & 0177777) << std::dec;
    if (e->kind == Entry::File) {
        got << " size " << st.st_size;
        wanted << std::oct << (S_IFREG | e->file->mode) << std::dec << " size "
               << e->file->bytes.size();
    } else if (e->kind == Entry::Folder) {
        wanted << std::oct << (S_IFDIR | e->mode);
    } else {
        got.str("");
        got << (S_ISLNK(st.st_mode) ? "link" : "not a link") << " size " << st.st_size;
        wanted << "link size " << e->target.size();
    }
    if (got.str() != wanted.str())
        mismatch("lstat " + path + ": got " + got.str() + ", want " + wanted.str());
    ++counts["lstat"];
}

void ModelRun::statFd() {
    if (fds_.empty()) return create();
    const OpenFd& f = fds_[uniform(0, fds_.size() - 1)];
    note("fstat fd " + std::to_string(f.fd) + " (" + f.openedAs + ")");
    struct stat st {};
    expect("fstat", call([&] { return ::fstat(f.fd, &st); }), Expect::ok());
    if (static_cast<std::size_t>(st.st_size) != f.file->bytes.size() ||
        (st.st_mode & 07777) != f.file->mode) {
        std::ostringstream s;
        s << "fstat: size " << st.st_size << " mode " << std::oct << (st.st_mode & 07777)
          << std::dec << ", want size " << f.file->bytes.size() << " mode " << std::oct
          << f.file->mode;
        mismatch(s.str());
    }
    ++counts["fstat"];
}

void ModelRun::list() {
    auto folders =
        existing([](const std::string&, const Entry& e) { return e.kind == Entry::Folder; });
    folders.push_back("");
    std::string path = pick(folders);
    if (model_.throughLink(path)) return;
    note("list " + (path.empty() ? std::string(".") : path));
    std::set<std::string> want;
    for (const auto& [p, e] : model_.tree) {
        if (isBelow(p, path) &&
            p.find('/', path.empty() ? 0 : path.size() + 1) == std::string::npos)
            want.insert(p.substr(path.empty() ? 0 : path.size() + 1));
    }
    std::set<std::string> got;
    DIR* d = ::opendir(mountPath(path).c_str());
    if (!d) mismatch("opendir " + path + ": " + errnoName(errno));
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") got.insert(n);
    }
    ::closedir(d);
    if (got != want) {
        std::string g, w;
        for (const auto& n : got) g += n + " ";
        for (const auto& n : want) w += n + " ";
        mismatch("list " + path + ": got [" + g + "], want [" + w + "]");
    }
    ++counts["list"];
}

// The whole tree, as the mount shows it and as the server has it, once nothing written waits.
void ModelRun::checkpoint() {
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].dirty) fsync(i);
        readDescriptor(fds_[i], "checkpoint");
    }
    note("checkpoint: the whole tree through the mount and on the server");
    const auto want = model_.describe();
    for (const auto& [where, root] : {std::pair<std::string, std::string>{"mount", mountPath("")},
                                      {"server", serverPath("")}}) {
        std::string problem;
        auto got = snapshot(root, &problem);
        if (!problem.empty()) mismatch(where + " view: " + problem);
        if (got == want) continue;
        std::ostringstream s;
        s << where << " view differs from the model:\n";
        for (const auto& [p, d] : want) {
            auto it = got.find(p);
            if (it == got.end())
                s << "    missing " << p << " (" << d << ")\n";
            else if (it->second != d)
                s << "    " << p << ": " << it->second << ", want " << d << "\n";
        }
        for (const auto& [p, d] : got) {
            if (!want.count(p)) s << "    extra " << p << " (" << d << ")\n";
        }
        mismatch(s.str());
    }
    ++counts["checkpoint"];
}

// 2 to 4 threads at once: each writes and reads its own file; each owns a range of one shared
// file, written and read through its own descriptor; each appends whole records to one log.
// POSIX orders each thread's own calls, and appends as wholes; nothing else is assumed.
void ModelRun::together() {
    const int threads = static_cast<int>(uniform(2, 4));
    constexpr std::size_t kRange = 400 * 1024;
    // The same two names each time, unless a rename put a folder or a link there.
    auto fileName = [&](const std::string& n) {
        const Entry* e = model_.find(n);
        return !e || e->kind == Entry::File ? n : n + "-" + std::to_string(step_);
    };
    const std::string shared = fileName("together-shared"), log = fileName("together-log");
    note("together: " + std::to_string(threads) + " threads");
    // The shared file and the log are opened here, one descriptor per thread, so that the
    // model knows them; each thread's own file is made by the thread.
    struct Worker {
        int sharedFd = -1, logFd = -1;
        std::string ownName;
        std::shared_ptr<FileData> own;
        std::uint64_t seed = 0;
        std::vector<std::string> records;
        std::string error;
    };
    std::vector<Worker> workers(static_cast<std::size_t>(threads));
    auto sharedFile =
        model_.find(shared) ? model_.find(shared)->file : std::make_shared<FileData>();
    auto logFile = model_.find(log) ? model_.find(log)->file : std::make_shared<FileData>();
    for (int t = 0; t < threads; ++t) {
        Worker& w = workers[static_cast<std::size_t>(t)];
        w.sharedFd = ::open(mountPath(shared).c_str(), O_RDWR | O_CREAT, 0644);
        w.logFd = ::open(mountPath(log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (w.sharedFd < 0 || w.logFd < 0) mismatch("together: open: " + errnoName(errno));
        w.ownName = "together-" + std::to_string(t) + "-" + std::to_string(step_);
        w.own = std::make_shared<FileData>();
        w.own->mode = 0644;
        w.seed = rng_();
    }
    if (!model_.find(shared)) model_.tree[shared] = Entry{Entry::File, sharedFile, "", 0};
    if (!model_.find(log)) {
        logFile->mode = 0644;
        model_.tree[log] = Entry{Entry::File, logFile, "", 0};
    }
    sharedFile->bytes.resize(kRange * 4, '\0');
    if (::ftruncate(workers[0].sharedFd, static_cast<off_t>(kRange * 4)) != 0)
        mismatch("together: ftruncate: " + errnoName(errno));
    const std::size_t logStart = logFile->bytes.size();

    auto work = [&](Worker& w, std::size_t index) {
        std::mt19937_64 rng(w.seed);
        auto uni = [&](std::size_t lo, std::size_t hi) {
            return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
        };
        int fd = ::open(mountPath(w.ownName).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return void(w.error = "create " + w.ownName + ": " + errnoName(errno));
        std::string& own = w.own->bytes;
        char* range = sharedFile->bytes.data() + index * kRange;  // this thread's bytes only
        for (int i = 0; i < 24 && w.error.empty(); ++i) {
            lastProgress = Clock::now().time_since_epoch().count();
            std::string got;
            switch (uni(0, 7)) {
                case 0: {  // own file: write anywhere, holes included
                    std::size_t len = uni(1, 200000), off = uni(0, own.size() + 100000);
                    std::string b = randomBytes(len, rng());
                    if (writeAll(fd, b, static_cast<off_t>(off)).result < 0) {
                        w.error = "pwrite own: " + errnoName(errno);
                        break;
                    }
                    if (own.size() < off + len) own.resize(off + len, '\0');
                    own.replace(off, len, b);
                    break;
                }
                case 1: {  // own file: read back
                    std::size_t len = uni(1, 300000), off = uni(0, own.size());
                    preadAll(fd, got, len, static_cast<off_t>(off));
                    if (got != own.substr(off, len))
                        w.error = "pread own: " + firstDifference(got, own.substr(off, len));
                    break;
                }
                case 2: {  // own file: shrink or grow
                    std::size_t size = uni(0, own.size() + 50000);
                    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
                        w.error = "ftruncate own: " + errnoName(errno);
                    own.resize(size, '\0');
                    break;
                }
                case 3: {  // the shared file, in this thread's range
                    std::size_t len = uni(1, kRange), off = uni(0, kRange - len);
                    std::string b = randomBytes(len, rng());
                    if (writeAll(w.sharedFd, b, static_cast<off_t>(index * kRange + off)).result <
                        0) {
                        w.error = "pwrite shared: " + errnoName(errno);
                        break;
                    }
                    std::memcpy(range + off, b.data(), len);
                    break;
                }
                case 4: {
                    std::size_t len = uni(1, kRange), off = uni(0, kRange - len);
                    preadAll(w.sharedFd, got, len, static_cast<off_t>(index * kRange + off));
                    std::string want(range + off, len);
                    if (got != want) w.error = "pread shared: " + firstDifference(got, want);
                    break;
                }
                case 5: {  // a record appended to the log: thread, number, length, bytes
                    std::string b = randomBytes(uni(1, 70000), rng());
                    std::string rec = "<" + std::to_string(index) + ":" +
                                      std::to_string(w.records.size()) + ":" +
                                      std::to_string(b.size()) + ">" + b;
                    if (writeAll(w.logFd, rec, -1).result < 0) {
                        w.error = "append to the log: " + errnoName(errno);
                        break;
                    }
                    w.records.push_back(rec);
                    break;
                }
                case 6: {  // own file: a new name while it is open, and its size by name
                    const std::string to = w.ownName.back() == 'x'
                                               ? w.ownName.substr(0, w.ownName.size() - 1)
                                               : w.ownName + "x";
                    if (::rename(mountPath(w.ownName).c_str(), mountPath(to).c_str()) != 0) {
                        w.error = "rename own to " + to + ": " + errnoName(errno);
                        break;
                    }
                    w.ownName = to;
                    struct stat st {};
                    if (::lstat(mountPath(to).c_str(), &st) != 0)
                        w.error = "lstat own: " + errnoName(errno);
                    else if (static_cast<std::size_t>(st.st_size) != own.size())
                        w.error = "lstat own: size " + std::to_string(st.st_size) + ", want " +
                                  std::to_string(own.size());
                    break;
                }
                default:
                    if (::fsync(fd) != 0) w.error = "fsync own: " + errnoName(errno);
                    break;
            }
        }
        if (::close(fd) != 0 && w.error.empty()) w.error = "close own: " + errnoName(errno);
    };
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < workers.size(); ++t)
        running.emplace_back(work, std::ref(workers[t]), t);
    for (auto& th : running) th.join();
    std::size_t appended = 0;
    for (auto& w : workers) {
        ::close(w.sharedFd);
        ::close(w.logFd);
        model_.tree[w.ownName] = Entry{Entry::File, w.own, "", 0};
        for (const auto& r : w.records) appended += r.size();
    }
    for (auto& w : workers) {
        if (!w.error.empty()) mismatch("together, thread " + w.ownName + ": " + w.error);
    }
    // The log grew by every record, each whole, each thread's in its order.
    std::string got;
    Outcome o = readPath(mountPath(log), got);
    if (o.result < 0) mismatch("together: read the log: " + o.describe());
    if (got.size() != logStart + appended || got.compare(0, logStart, logFile->bytes) != 0)
        mismatch("together: the log has " + std::to_string(got.size()) + " bytes, want " +
                 std::to_string(logStart + appended));
    std::vector<std::size_t> next(workers.size(), 0);
    for (std::size_t at = logStart; at < got.size();) {
        bool matched = false;
        for (std::size_t t = 0; t < workers.size() && !matched; ++t) {
            const auto& recs = workers[t].records;
            if (next[t] < recs.size() &&
                got.compare(at, recs[next[t]].size(), recs[next[t]]) == 0) {
                at += recs[next[t]].size();
                ++next[t];
                matched = true;
            }
        }
        if (!matched)
            mismatch("together: the log holds no whole next record at " + std::to_string(at));
    }
    logFile->bytes = got;  // one of the orders POSIX allows
    for (const auto& w : workers) checkServerCopy(w.own, "the threads closed it");
    checkServerCopy(sharedFile, "the threads closed it");
    checkServerCopy(logFile, "the threads closed it");
    ++counts["together"];
}

void ModelRun::run(int steps) {
    auto anyFd = [this](auto f) {
        return [this, f] {
            if (!fds_.empty()) (this->*f)(uniform(0, fds_.size() - 1));
        };
    };
    // How often each kind of step comes, out of kTotalWeight.
    steps_ = {
        {8, [this] { create(); }},       {5, [this] { openExisting(); }},
        {18, [this] { write(); }},       {11, [this] { read(); }},
        {4, [this] { readWhole(); }},    {5, [this] { truncateFd(); }},
        {3, [this] { truncatePath(); }}, {4, anyFd(&ModelRun::fsync)},
        {6, anyFd(&ModelRun::close)},    {8, [this] { rename(); }},
        {5, [this] { unlink(); }},       {4, [this] { makeFolder(); }},
        {3, [this] { removeFolder(); }}, {3, [this] { symlink(); }},
        {2, [this] { readlink(); }},     {3, [this] { chmod(); }},
        {3, [this] { statPath(); }},     {3, [this] { statFd(); }},
        {2, [this] { list(); }},
    };
    std::uint64_t total = 0;
    for (const auto& s : steps_) total += s.first;
    if (total != kTotalWeight) throw std::logic_error("the weights of the steps changed");
    lastProgress = Clock::now().time_since_epoch().count();
    for (step_ = 1; step_ <= steps; ++step_) {
        if (step_ % 60 == 0) {
            checkpoint();
            continue;
        }
        if (step_ % 97 == 0) {
            together();
            continue;
        }
        std::uint64_t roll = uniform(0, kTotalWeight - 1);
        for (const auto& [weight, op] : steps_) {
            if (roll < weight) {
                op();
                break;
            }
            roll -= weight;
        }
    }
    checkpoint();
    while (!fds_.empty()) close(fds_.size() - 1);
    checkpoint();
}

// ---- The tests -------------------------------------------------------------------------------

class ModelTest : public ::testing::Test {
  protected:
    // `minChannels`: the SFTP channels the mount must have opened.
    void runAgainstModel(const std::string& name, const std::vector<std::string>& options,
                         std::size_t minChannels);
    World& world = World::get();
};

void ModelTest::runAgainstModel(const std::string& name, const std::vector<std::string>& options,
                                std::size_t minChannels) {
    std::uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("VELDRIN_MODEL_SEED")) seed = std::strtoull(s, nullptr, 10);
    int steps = 1200;
    if (const char* s = std::getenv("VELDRIN_MODEL_STEPS")) steps = std::atoi(s);
    std::cout << "VELDRIN_MODEL_SEED=" << seed << " VELDRIN_MODEL_STEPS=" << steps;
    ::umask(kUmask);

    const std::string dir = world.makeServerDirectory(name);
    int rtt = 20;
    if (const char* s = std::getenv("VELDRIN_MODEL_RTT_MS")) rtt = std::atoi(s);
    const std::string url = rtt > 0 ? world.delayedUrl(rtt, dir) : world.url(dir);
    std::cout << " VELDRIN_MODEL_RTT_MS=" << rtt << std::endl;
    const std::size_t mark = world.server().logMark();
    Mount m(url, options);
    ModelRun run(world, dir, m, seed);

    // A step that does not return within two minutes ends the process with what it saw, after
    // a lazy unmount, so that the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        while (!done) {
            std::this_thread::sleep_for(200ms);
            auto idle = Clock::now().time_since_epoch() - Clock::duration(run.lastProgress.load());
            if (!done && idle > 120s) {
                std::cerr << run.report("no answer to this step for two minutes") << std::flush;
                if (::system(("fusermount3 -u -z " + m.point()).c_str()) != 0) {
                    std::cerr << "the lazy unmount failed" << std::endl;
                }
                std::_Exit(3);
            }
        }
    });
    const auto start = Clock::now();
    try {
        run.run(steps);
    } catch (const Mismatch& e) {
        ADD_FAILURE() << e.what();
    }
    done = true;
    watchdog.join();
    const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "steps " << steps << " in " << seconds << " s, mismatches " << run.mismatches
              << "; done:";
    for (const auto& [kind, n] : run.counts) std::cout << " " << kind << " " << n << ",";
    std::cout << std::endl;
    EXPECT_EQ(run.mismatches, 0);
    // Each SFTP channel is a session of its own on the server, which logs its start.
    const std::string log = world.server().logSince(mark);
    std::size_t sessions = 0;
    for (auto at = log.find("session opened for local user"); at != std::string::npos;
         at = log.find("session opened for local user", at + 1))
        ++sessions;
    std::cout << "SFTP sessions the mount opened: " << sessions << std::endl;
    EXPECT_GE(sessions, minChannels);
    // The run met what it is for: every kind of step came several times.
    if (run.mismatches == 0 && steps >= 1200) {
        for (const char* kind : {"create",      "open",
                                 "pwrite",      "append",
                                 "pread",       "read whole",
                                 "ftruncate",   "truncate",
                                 "fsync",       "close",
                                 "rename",      "rename over a name",
                                 "unlink",      "unlink of an open file",
                                 "mkdir",       "rmdir",
                                 "symlink",     "readlink",
                                 "chmod",       "lstat",
                                 "fstat",       "list",
                                 "server copy", "checkpoint",
                                 "together"}) {
            EXPECT_GE(run.counts[kind], 2) << kind;
        }
    }
}

// Several SFTP channels on the one connection: requests of one file spread over them, metadata
// beside bulk data.
TEST_F(ModelTest, RandomOperationsAt20MillisecondsWithSeveralChannels) {
    std::vector<std::string> options;
    if (!kChannelsOption.empty()) options.push_back(kChannelsOption);
    runAgainstModel("model-channels", options, kChannelsOption.empty() ? 1 : 2);
}

// The module's defaults.
TEST_F(ModelTest, RandomOperationsAt20MillisecondsWithTheDefaults) {
    runAgainstModel("model-defaults", {}, 1);
}

// The size of a file looked up by name while a large write of it is still on its way to the
// server: the lookup's answer must not shrink the file the kernel knows to the part the server
// has so far (a later read would end there). A name's entry expires after 5 s and its
// attributes after 1 s; each case lets one of them expire first.
TEST_F(ModelTest, SizeLookedUpByNameDuringALargeWrite) {
    struct Case {
        const char* what;
        std::chrono::milliseconds wait;       // before the write, for the kernel to ask again
        enum { Stat, MakeFolder, List } how;  // stat, mkdir of the name (EEXIST), or a listing
    };
    const Case cases[] = {
        {"stat, attributes expired", 1300ms, Case::Stat},
        {"stat, entry expired", 5500ms, Case::Stat},
        {"mkdir of the name, entry expired", 5500ms, Case::MakeFolder},
        {"listing of the folder, attributes expired", 1300ms, Case::List},
    };
    const std::string dir = world.makeServerDirectory("model-lookup");
    Mount m(world.delayedUrl(20, dir), kChannelsOption.empty()
                                           ? std::vector<std::string>{}
                                           : std::vector<std::string>{kChannelsOption});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = m / ("f" + std::to_string(n++));
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << errnoName(errno);
        std::string want = randomBytes(100000, 1);
        ASSERT_EQ(writeAll(fd, want, 0).result, 100000);
        ASSERT_EQ(::fsync(fd), 0);
        std::this_thread::sleep_for(c.wait);
        const std::string big = randomBytes(2 * 1024 * 1024 + 4321, 2);
        ASSERT_EQ(writeAll(fd, big, 58506).result, static_cast<long>(big.size()));
        want.resize(58506);
        want += big;
        struct stat st {};
        if (c.how == Case::MakeFolder) {
            EXPECT_EQ(::mkdir(path.c_str(), 0755), -1);
            EXPECT_EQ(errno, EEXIST);
        } else if (c.how == Case::List) {
            DIR* d = ::opendir(m.point().c_str());
            ASSERT_NE(d, nullptr) << errnoName(errno);
            while (::readdir(d)) {
            }
            ::closedir(d);
        } else {
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(static_cast<std::size_t>(st.st_size), want.size());
        }
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), want.size());
        std::string got;
        ASSERT_GE(preadAll(fd, got, want.size() + 1, 0).result, 0);
        EXPECT_TRUE(got == want) << firstDifference(got, want);
        ASSERT_EQ(::close(fd), 0);
    }
}

// A file open twice whose name goes (removed, or replaced by a rename) while a write through one
// of its descriptors is still on its way: both descriptors go on seeing the bytes written, and
// the file that now has the name stays as it was.
TEST_F(ModelTest, FileOpenTwiceKeepsItsWritesWhenItsNameGoes) {
    struct Case {
        const char* what;
        bool writeThroughSecond;  // the write goes through the second descriptor, else the first
        bool replace;             // another file is renamed over the name, else it is unlinked
    };
    const Case cases[] = {
        {"second descriptor, replaced", true, true},
        {"first descriptor, replaced", false, true},
        {"second descriptor, unlinked", true, false},
        {"first descriptor, unlinked", false, false},
    };
    const std::string dir = world.makeServerDirectory("model-open-twice");
    Mount m(world.delayedUrl(20, dir), kChannelsOption.empty()
                                           ? std::vector<std::string>{}
                                           : std::vector<std::string>{kChannelsOption});
    // The write and the change of the name race each other: each case runs a few times.
    int n = 0;
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            const std::string path = m / ("f" + std::to_string(n)),
                              other = m / ("g" + std::to_string(n));
            ++n;
            const std::string replacement = "the other file\n";
            writeWhole(other, replacement);
            int first = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(first, 0) << errnoName(errno);
            int second = ::open(path.c_str(), O_RDWR);
            ASSERT_GE(second, 0) << errnoName(errno);
            const std::string want = randomBytes(125, 3);
            ASSERT_EQ(writeAll(c.writeThroughSecond ? second : first, want, 0).result, 125);
            if (c.replace) {
                ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0) << errnoName(errno);
            } else {
                ASSERT_EQ(::unlink(path.c_str()), 0) << errnoName(errno);
            }
            for (int fd : {first, second}) {
                std::string got;
                ASSERT_GE(preadAll(fd, got, 1000, 0).result, 0);
                EXPECT_TRUE(got == want) << "fd " << (fd == first ? "first" : "second") << ": "
                                         << firstDifference(got, want);
            }
            EXPECT_EQ(::close(first), 0);
            EXPECT_EQ(::close(second), 0);
            if (c.replace) {
                std::string got;
                ASSERT_GE(readPath(path, got).result, 0);
                EXPECT_EQ(got, replacement);
                EXPECT_EQ(world.server().readFile(dir + "/f" + std::to_string(n - 1)), replacement);
            }
        }
    }
}

// A file whose name went while it is open (removed, or replaced by a rename) is still written,
// truncated and given new times through its descriptor: the folder's listing never shows the
// removed name again, and a name that another file took keeps that file's size. Each case runs in
// a folder the mount made, whose listing the volume holds from the start.
TEST_F(ModelTest, ChangesOfAFileWhoseNameWentStayOutOfTheListing) {
    enum class How { Removed, Replaced };
    enum class Change { Write, Truncate, Times };
    struct Case {
        const char* what;
        How how;
        Change change;
    };
    const Case cases[] = {
        {"removed, then written", How::Removed, Change::Write},
        {"removed, then truncated", How::Removed, Change::Truncate},
        {"removed, then new times", How::Removed, Change::Times},
        {"replaced, then written", How::Replaced, Change::Write},
        {"replaced, then truncated", How::Replaced, Change::Truncate},
    };
    const std::string dir = world.makeServerDirectory("model-name-went");
    Mount m(world.delayedUrl(20, dir), kChannelsOption.empty()
                                           ? std::vector<std::string>{}
                                           : std::vector<std::string>{kChannelsOption});
    auto names = [](const std::string& folder) {
        std::set<std::string> got;
        DIR* d = ::opendir(folder.c_str());
        if (d == nullptr) return got;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") got.insert(n);
        }
        ::closedir(d);
        return got;
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = m / ("d" + std::to_string(n++));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << errnoName(errno);
        const std::string path = folder + "/f", other = folder + "/g";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << errnoName(errno);
        ASSERT_EQ(writeAll(fd, randomBytes(1000, 7), 0).result, 1000);
        std::set<std::string> want{"f"};
        if (c.how == How::Removed) {
            ASSERT_EQ(::unlink(path.c_str()), 0) << errnoName(errno);
            want.clear();
        } else {
            writeWhole(other, "the other file\n");
            ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0) << errnoName(errno);
        }
        switch (c.change) {
            case Change::Write:
                ASSERT_EQ(writeAll(fd, randomBytes(5000, 8), 1000).result, 5000);
                break;
            case Change::Truncate:
                ASSERT_EQ(::ftruncate(fd, 300), 0) << errnoName(errno);
                break;
            case Change::Times: {
                const struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
                ASSERT_EQ(::futimens(fd, times), 0) << errnoName(errno);
                break;
            }
        }
        EXPECT_EQ(names(folder), want);
        if (c.how == How::Replaced) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << errnoName(errno);
            EXPECT_EQ(st.st_size, 15);
        }
        ASSERT_EQ(::close(fd), 0);
    }
}

}  // namespace
}  // namespace veldrin::test::mount
