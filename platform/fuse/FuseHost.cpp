#define FUSE_USE_VERSION 312
#include "platform/fuse/FuseHost.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/log/Log.h"

namespace veldrin::fuse {

namespace {

// How often callers of requests interrupted by a signal they survived are looked at again.
constexpr std::chrono::milliseconds kCallerWatchInterval{200};

const log::Logger& logger() {
    static const log::Logger instance("dev.veldrin.fs", "host");
    return instance;
}

// The largest write the kernel hands over in one request, and the readahead we ask for. The
// kernel caps readahead at the device's read_ahead_kb; asking for more costs nothing.
constexpr unsigned kMaxWrite = 1u << 20;
constexpr unsigned kMaxReadahead = 1u << 20;
// Readahead and asynchronous direct I/O requests the kernel keeps outstanding at once.
constexpr unsigned kMaxBackground = 64;
constexpr unsigned kCongestionThreshold = 48;

// Directory offsets: "." is 1, ".." is 2, and a volume entry with next cookie c is c + 2.
constexpr std::uint64_t kDotEntries = 2;
// The inode number shown for "..", whose item the host does not know.
constexpr std::uint64_t kUnknownInode = 0xffffffff;

// Wakes the loop thread out of libfuse's wait once an exit is requested. A real-time signal no
// library of ours uses; its handler does nothing.
int wakeSignal() {
    return SIGRTMIN + 4;
}

fs::Error systemError(int code) {
    return fs::errorForPOSIXError(code);
}

std::uint64_t nodeIDForItemID(fs::ItemID id) {
    return id == fs::kRootDirectoryItemID ? FUSE_ROOT_ID : id;
}

fs::ItemID itemIDForNodeID(std::uint64_t node) {
    return node == FUSE_ROOT_ID ? fs::kRootDirectoryItemID : node;
}

mode_t typeBits(fs::ItemType type) {
    switch (type) {
        case fs::ItemType::File:
            return S_IFREG;
        case fs::ItemType::Directory:
            return S_IFDIR;
        case fs::ItemType::SymbolicLink:
            return S_IFLNK;
        case fs::ItemType::FIFO:
            return S_IFIFO;
        case fs::ItemType::CharacterDevice:
            return S_IFCHR;
        case fs::ItemType::BlockDevice:
            return S_IFBLK;
        case fs::ItemType::Socket:
            return S_IFSOCK;
        case fs::ItemType::Unknown:
            break;
    }
    return 0;
}

std::optional<fs::ItemType> itemTypeForMode(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return fs::ItemType::File;
        case S_IFDIR:
            return fs::ItemType::Directory;
        case S_IFLNK:
            return fs::ItemType::SymbolicLink;
        case S_IFIFO:
            return fs::ItemType::FIFO;
        case S_IFCHR:
            return fs::ItemType::CharacterDevice;
        case S_IFBLK:
            return fs::ItemType::BlockDevice;
        case S_IFSOCK:
            return fs::ItemType::Socket;
        default:
            return std::nullopt;
    }
}

struct timespec toTimespec(const fs::Timespec& t) {
    struct timespec out {};
    out.tv_sec = static_cast<time_t>(t.seconds);
    out.tv_nsec = static_cast<long>(t.nanoseconds);
    return out;
}

fs::Timespec fromTimespec(const struct timespec& t) {
    return fs::Timespec{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

fs::Timespec now() {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return fromTimespec(t);
}

struct stat toStat(const fs::ItemAttributes& a, std::uint32_t blockSize) {
    struct stat st {};
    st.st_ino = a.fileID();
    mode_t type = a.isValid(fs::attr::kType) ? typeBits(a.type()) : 0;
    if (type == 0 && a.isValid(fs::attr::kMode)) type = a.mode() & S_IFMT;
    if (type == 0) type = S_IFREG;
    mode_t permissions =
        a.isValid(fs::attr::kMode) ? (a.mode() & 07777) : (type == S_IFDIR ? 0755 : 0644);
    st.st_mode = type | permissions;
    st.st_nlink = a.isValid(fs::attr::kLinkCount) ? a.linkCount() : (type == S_IFDIR ? 2 : 1);
    st.st_uid = a.isValid(fs::attr::kUID) ? a.uid() : getuid();
    st.st_gid = a.isValid(fs::attr::kGID) ? a.gid() : getgid();
    st.st_size = a.isValid(fs::attr::kSize) ? static_cast<off_t>(a.size()) : 0;
    std::uint64_t allocated =
        a.isValid(fs::attr::kAllocSize) ? a.allocSize() : static_cast<std::uint64_t>(st.st_size);
    st.st_blocks = static_cast<blkcnt_t>((allocated + 511) / 512);
    // st_blksize is what programs size their I/O buffers by (cp, cat, dd without bs).
    st.st_blksize = static_cast<blksize_t>(blockSize);
    fs::Timespec modified = a.isValid(fs::attr::kModifyTime) ? a.modifyTime() : fs::Timespec{};
    st.st_mtim = toTimespec(modified);
    st.st_atim = toTimespec(a.isValid(fs::attr::kAccessTime) ? a.accessTime() : modified);
    st.st_ctim = toTimespec(a.isValid(fs::attr::kChangeTime) ? a.changeTime() : modified);
    return st;
}

// A buffer for read(): the volume fills it from the start.
class ReadBuffer final : public fs::MutableFileDataBuffer {
  public:
    explicit ReadBuffer(std::size_t size) : bytes_(size) {}
    std::uint8_t* bytes() override { return bytes_.data(); }
    std::size_t length() const override { return bytes_.size(); }

  private:
    std::vector<std::uint8_t> bytes_;
};

std::string escapeOptionValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == ',' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Programs copy names into NAME_MAX buffers; the kernel passes names up to 1024 bytes on.
constexpr std::size_t kNameMax = NAME_MAX;

bool tooLong(const char* name) {
    return std::strlen(name) > kNameMax;
}

// Attribute namespaces that belong to kernel features this file system does not have: POSIX
// ACLs ("system.posix_acl_access" and "_default") and security modules ("security.*"). Storing
// them would only pretend: a mode set through an ACL would never be applied. Refused the way a
// Linux file system without handlers for them refuses them, so that tools fall back to chmod.
bool unsupportedAttributeName(const char* name) {
    return std::strncmp(name, "system.", 7) == 0 || std::strncmp(name, "security.", 9) == 0;
}

// Waits for a reply that may come from any thread.
template <class T>
class Waiter {
  public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        if (!value_) value_.emplace(std::move(value));
        changed_.notify_all();
    }
    T get() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return value_.has_value(); });
        return std::move(*value_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
};

}  // namespace

// ---- Core ---------------------------------------------------------------------------------

struct FuseHost::Core : std::enable_shared_from_this<FuseHost::Core> {
    // A name in a directory: parent node id and the name's bytes.
    using NameKey = std::pair<std::uint64_t, std::string>;
    struct Node {
        fs::ItemPtr item;
        std::uint64_t lookups = 0;
        std::uint32_t readers = 0;    // open handles with read access
        std::uint32_t writers = 0;    // open handles with write access
        std::optional<NameKey> name;  // its entry in `names`, if any
    };
    struct FileHandle {
        fs::ItemPtr item;
        std::uint64_t nodeID = 0;
        fs::OpenModes modes = 0;
    };
    struct DirectoryHandle {
        fs::ItemPtr item;
        std::atomic<std::uint64_t> verifier{0};
    };

    ~Core() {
        if (session != nullptr) fuse_session_destroy(session);
        // Handles the kernel never released because the connection ended first.
        for (FileHandle* h : fileHandles) delete h;
        for (DirectoryHandle* h : directoryHandles) delete h;
    }

    // Open handles, owned here until the kernel releases them.
    std::mutex handlesMutex;
    std::unordered_set<FileHandle*> fileHandles;
    std::unordered_set<DirectoryHandle*> directoryHandles;

    template <class Handle>
    Handle* adopt(std::unordered_set<Handle*>& set, std::unique_ptr<Handle> handle) {
        std::lock_guard lock(handlesMutex);
        Handle* raw = handle.release();
        set.insert(raw);
        return raw;
    }
    template <class Handle>
    void dispose(std::unordered_set<Handle*>& set, Handle* handle) {
        {
            std::lock_guard lock(handlesMutex);
            set.erase(handle);
        }
        delete handle;
    }

    std::shared_ptr<fs::UnaryFileSystem> fileSystem;
    std::shared_ptr<fs::GenericURLResource> resource;
    fs::TaskOptions taskOptions;
    fs::VolumePtr volume;
    CacheTimeouts timeouts;
    std::uint32_t ioSize = 4096;
    std::int64_t maximumNameLength = 255;

    // Node table: FUSE node id -> item, kernel lookup count and open handles. The mutex is
    // never held across a volume call or a reply to the kernel.
    std::mutex nodesMutex;
    std::unordered_map<std::uint64_t, Node> nodes;
    // The node last handed to the kernel under each name (lookups, creates, listings with
    // attributes), so that unlink, rmdir and rename find the item without asking the volume
    // again: the kernel looked the name up through us just before. A node keeps one name here
    // (the latest), and loses it when the kernel forgets the node, so this never holds more
    // than the node table. Guarded by nodesMutex.
    std::map<NameKey, std::uint64_t> names;

    // Kernel requests handed to the volume and not answered yet.
    mutable std::mutex outstandingMutex;
    std::condition_variable outstandingChanged;
    std::size_t outstanding = 0;

    // Requests whose caller got a signal that did not kill it: the kernel sends one INTERRUPT
    // per request, so a fatal signal that comes later is noticed by looking at the caller again
    // now and then. Each check answers the request and returns true when it is done with it.
    std::mutex watchMutex;
    std::vector<std::function<bool()>> watched;
    bool watching = false;

    void watch(std::function<bool()> check) {
        std::lock_guard lock(watchMutex);
        watched.push_back(std::move(check));
        if (watching) return;
        watching = true;
        // Detached, holding the core: it ends by itself once nothing is left to watch.
        std::thread([self = shared_from_this()] { self->watchCallers(); }).detach();
    }

    void watchCallers() {
        for (;;) {
            std::this_thread::sleep_for(kCallerWatchInterval);
            std::vector<std::function<bool()>> checks;
            {
                std::lock_guard lock(watchMutex);
                checks.swap(watched);
            }
            std::vector<std::function<bool()>> remaining;
            for (auto& check : checks) {
                if (!check()) remaining.push_back(std::move(check));
            }
            std::lock_guard lock(watchMutex);
            for (auto& check : remaining) watched.push_back(std::move(check));
            if (watched.empty()) {
                watching = false;
                return;
            }
        }
    }

    // Replies take it shared; closing the session's descriptor takes it exclusively, after
    // which late replies are dropped instead of written to a descriptor number that may
    // belong to something else by then.
    std::shared_mutex sessionGate;
    bool sessionOpen = false;

    // Set once by mount(); read by the termination signal handler, hence atomic.
    std::atomic<fuse_session*> session{nullptr};
    std::string mountPoint;
    bool mounted = false;  // kernel mount exists (as far as we know)
    bool volumeMounted = false;
    bool loaded = false;
    bool activated = false;
    std::once_flag deactivation;
    std::atomic<bool> exitRequested{false};
    pthread_t loopThread{};

    // ---- node table ----

    fs::ItemPtr itemFor(std::uint64_t nodeID) {
        std::lock_guard lock(nodesMutex);
        auto it = nodes.find(nodeID);
        return it == nodes.end() ? nullptr : it->second.item;
    }

    // Counts a lookup of `nodeID` the kernel gets under `name`.
    void addLookup(std::uint64_t nodeID, const fs::ItemPtr& item, NameKey name) {
        if (nodeID == FUSE_ROOT_ID) return;  // the root is never forgotten
        std::lock_guard lock(nodesMutex);
        Node& node = nodes[nodeID];
        // The kernel knows one item per node id; the volume hands out one item per id, so an
        // existing entry already holds it.
        if (!node.item) node.item = item;
        ++node.lookups;
        if (node.name == name) return;
        dropName(node);
        auto [it, added] = names.try_emplace(name, nodeID);
        if (!added) {
            // The name stands for another item now.
            auto previous = nodes.find(it->second);
            if (previous != nodes.end()) previous->second.name.reset();
            it->second = nodeID;
        }
        node.name = std::move(name);
    }

    // The item last handed to the kernel under `name`, or null.
    fs::ItemPtr itemNamed(const NameKey& name) {
        std::lock_guard lock(nodesMutex);
        auto it = names.find(name);
        if (it == names.end()) return nullptr;
        auto node = nodes.find(it->second);
        return node == nodes.end() ? nullptr : node->second.item;
    }

    // The name is gone or stands for something else than the host last said.
    void forgetName(const NameKey& name) {
        std::lock_guard lock(nodesMutex);
        auto it = names.find(name);
        if (it == names.end()) return;
        auto node = nodes.find(it->second);
        if (node != nodes.end()) node->second.name.reset();
        names.erase(it);
    }

    // With nodesMutex held.
    void dropName(Node& node) {
        if (!node.name) return;
        names.erase(*node.name);
        node.name.reset();
    }

    void forget(std::uint64_t nodeID, std::uint64_t count) {
        if (nodeID == FUSE_ROOT_ID) return;
        fs::ItemPtr reclaimed;
        {
            std::lock_guard lock(nodesMutex);
            auto it = nodes.find(nodeID);
            if (it == nodes.end()) return;
            Node& node = it->second;
            node.lookups = count >= node.lookups ? 0 : node.lookups - count;
            if (node.lookups == 0) {
                reclaimed = std::move(node.item);
                dropName(node);
                nodes.erase(it);
            }
        }
        if (reclaimed) {
            volume->reclaimItem(reclaimed, fs::Reply<fs::OptionalError>(
                                               "reclaimItem", [](const fs::OptionalError&) {}));
        }
    }

    fs::OpenModes addOpen(std::uint64_t nodeID, fs::OpenModes modes) {
        std::lock_guard lock(nodesMutex);
        auto it = nodes.find(nodeID);
        if (it == nodes.end()) return modes;
        Node& node = it->second;
        if (modes & fs::open_mode::kRead) ++node.readers;
        if (modes & fs::open_mode::kWrite) ++node.writers;
        return openModes(node);
    }

    // The modes still open on the node after one handle with `modes` went away.
    fs::OpenModes removeOpen(std::uint64_t nodeID, fs::OpenModes modes) {
        std::lock_guard lock(nodesMutex);
        auto it = nodes.find(nodeID);
        if (it == nodes.end()) return 0;
        Node& node = it->second;
        if ((modes & fs::open_mode::kRead) && node.readers > 0) --node.readers;
        if ((modes & fs::open_mode::kWrite) && node.writers > 0) --node.writers;
        return openModes(node);
    }

    static fs::OpenModes openModes(const Node& node) {
        fs::OpenModes m = 0;
        if (node.readers > 0) m |= fs::open_mode::kRead;
        if (node.writers > 0) m |= fs::open_mode::kWrite;
        return m;
    }

    // ---- outstanding requests ----

    void requestStarted() {
        std::lock_guard lock(outstandingMutex);
        ++outstanding;
    }
    void requestFinished() {
        std::lock_guard lock(outstandingMutex);
        if (outstanding > 0) --outstanding;
        outstandingChanged.notify_all();
    }
    bool waitForOutstanding(std::chrono::milliseconds limit) {
        std::unique_lock lock(outstandingMutex);
        return outstandingChanged.wait_for(lock, limit, [&] { return outstanding == 0; });
    }

    // Runs `send` (a fuse_reply_* call) unless the session is closed. Returns its result, or
    // -ENOTCONN when the reply was dropped.
    template <class F>
    int sendToKernel(F&& send) {
        std::shared_lock lock(sessionGate);
        if (!sessionOpen) return -ENOTCONN;
        return send();
    }

    // Takes the mount away after the loop ended. The descriptor is closed first (libfuse does
    // that inside fuse_session_unmount), so no reply may be written after this.
    void unmountKernel() {
        if (session == nullptr) return;
        if (!waitForOutstanding(std::chrono::seconds(2))) {
            logger().error("%ld Anfragen ohne Antwort beim Aushaengen von %{public}s",
                           static_cast<std::int64_t>(outstandingCount()), mountPoint);
        }
        {
            std::unique_lock lock(sessionGate);
            sessionOpen = false;
        }
        if (mounted) {
            // When the kernel has already unmounted, this only closes the descriptor; when
            // the loop ended on a signal it detaches the mount lazily (MNT_DETACH, never
            // MNT_FORCE).
            fuse_session_unmount(session);
            mounted = false;
            logger().notice("ausgehaengt: %{public}s", mountPoint);
        }
    }

    std::size_t outstandingCount() const {
        std::lock_guard lock(outstandingMutex);
        return outstanding;
    }

    // Waits for a volume call that replies with a tuple of values; a dropped reply gives
    // `fallback`.
    template <class... Args, class Call>
    std::tuple<Args...> callAndWait(const char* operation, Call&& call,
                                    std::tuple<Args...> fallback) {
        auto waiter = std::make_shared<Waiter<std::tuple<Args...>>>();
        call(fs::Reply<Args...>(
            operation, [waiter](Args... args) { waiter->set(std::tuple<Args...>(args...)); },
            [waiter, fallback] { waiter->set(fallback); }));
        return waiter->get();
    }

    void deactivateOnce() {
        std::call_once(deactivation, [this] {
            if (mounted) unmountKernel();
            if (!volume) return;
            if (volumeMounted) {
                callAndWait<>(
                    "unmount", [&](fs::Reply<> reply) { volume->unmount(std::move(reply)); },
                    std::tuple<>());
                volumeMounted = false;
            }
            if (activated) {
                auto [error] = callAndWait<fs::OptionalError>(
                    "deactivate",
                    [&](fs::Reply<fs::OptionalError> reply) {
                        volume->deactivate(taskOptions, std::move(reply));
                    },
                    std::make_tuple(fs::OptionalError{}));
                if (error) {
                    logger().error("Deaktivieren: %{public}s", error->description());
                }
                activated = false;
            }
            if (loaded) {
                callAndWait<fs::OptionalError>(
                    "unloadResource",
                    [&](fs::Reply<fs::OptionalError> reply) {
                        fileSystem->unloadResource(resource, taskOptions, std::move(reply));
                    },
                    std::make_tuple(fs::OptionalError{}));
                loaded = false;
            }
        });
    }
};

namespace {

using Core = FuseHost::Core;

// True when the process (thread) `pid` is being killed: SIGKILL is pending for it, which is how
// the kernel marks every thread of a process that a fatal signal ends. A caller that no longer
// exists counts as killed too.
bool callerIsDying(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return true;
    const unsigned long long kill = 1ULL << (SIGKILL - 1);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (mask & kill) return true;
        }
    }
    return false;
}

// Set while this thread runs an interrupt callback for libfuse.
thread_local bool insideInterruptCallback = false;

// One kernel request on its way through the volume. Whatever path the request takes, exactly
// one answer reaches the kernel: the first send wins, a dropped request answers EIO.
//
// Interrupts: when the caller of a request gets a signal, the kernel sends INTERRUPT for the
// request and, once the signal is fatal, waits for our answer in state D, where even SIGKILL
// does not end the caller. A request whose caller is being killed is therefore answered with
// EINTR at once; the volume's late answer is then dropped like any second answer. A signal the
// caller survives (a handler, a stop) leaves the request running, so that programs do not see
// EINTR from file operations for every SIGCHLD or timer; such callers are watched until the
// request is answered, in case a fatal signal follows.
//
// libfuse calls the interrupt callback with the request's lock held, and unregistering takes
// the same lock; so an answer from any other thread first unregisters the callback (waiting for
// a running one to finish), while the callback answers without unregistering.
class Token : public std::enable_shared_from_this<Token> {
  public:
    Token(std::shared_ptr<Core> core, fuse_req_t req)
        : core_(std::move(core)), req_(req), caller_(fuse_req_ctx(req)->pid) {
        core_->requestStarted();
    }
    ~Token() {
        if (!done_.load()) error(EIO);
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    Core& core() const { return *core_; }
    fuse_req_t req() const { return req_; }

    // Registers for the kernel's interrupts; the callback may run at once when the request was
    // interrupted already.
    void listenForInterrupts() {
        interruptible_.store(true);
        registering_.store(true);
        fuse_req_interrupt_func(req_, &Token::onInterrupt, this);
        registering_.store(false);
        // An interrupt that came first (or while the flag above was still set) is handled here,
        // outside libfuse's lock: answering inside the registration would free the request while
        // libfuse still holds its lock. libfuse marks the request before it calls back, so one
        // that the callback left alone is seen here.
        if (fuse_req_interrupted(req_)) interrupted();
    }

    // Sends one answer; `send` gets the request and returns the fuse_reply_* result. True when
    // the kernel took it.
    template <class F>
    bool send(F&& send) {
        if (done_.exchange(true)) return false;
        // No interrupt callback may run past this point: it would use the answered request.
        // Inside the callback libfuse holds the lock that unregistering takes, and nothing else
        // can call back.
        if (interruptible_.load() && !insideInterruptCallback) {
            fuse_req_interrupt_func(req_, nullptr, nullptr);
        }
        int result = core_->sendToKernel([&] { return send(req_); });
        core_->requestFinished();
        return result == 0;
    }
    void error(int linuxErrno) {
        send([linuxErrno](fuse_req_t r) { return fuse_reply_err(r, linuxErrno); });
    }
    void fail(const fs::Error& e) { error(err::toLinux(e.code())); }
    void ok() { error(0); }

  private:
    // With the request's lock held by libfuse.
    static void onInterrupt(fuse_req_t, void* data) {
        auto* token = static_cast<Token*>(data);
        if (token->registering_.load()) return;  // handled by listenForInterrupts()
        // Here libfuse holds a reference of its own to the request, so answering is safe; the
        // flag also covers the token's destructor, should this be its last reference.
        insideInterruptCallback = true;
        {
            // A token whose last reference is going is answering on its own thread and waits
            // in send() for this callback to return.
            std::shared_ptr<Token> self = token->weak_from_this().lock();
            if (self && !self->done_.load()) self->interrupted();
        }
        insideInterruptCallback = false;
    }

    void interrupted() {
        if (callerIsDying(caller_)) {
            error(EINTR);
            return;
        }
        core_->watch([weak = weak_from_this()] {
            auto token = weak.lock();
            if (!token || token->done_.load()) return true;
            if (!callerIsDying(token->caller_)) return false;
            token->error(EINTR);
            return true;
        });
    }

    std::shared_ptr<Core> core_;
    fuse_req_t req_;
    const pid_t caller_;
    std::atomic<bool> interruptible_{false};
    std::atomic<bool> registering_{false};
    std::atomic<bool> done_{false};
};
using TokenPtr = std::shared_ptr<Token>;

Core& coreOf(fuse_req_t req) {
    return *static_cast<Core*>(fuse_req_userdata(req));
}

TokenPtr makeToken(fuse_req_t req) {
    auto token = std::make_shared<Token>(coreOf(req).shared_from_this(), req);
    token->listenForInterrupts();
    return token;
}

// A Reply for a volume call made on behalf of `token`: a dropped reply answers EIO.
template <class... Args, class F>
fs::Reply<Args...> replyFor(const TokenPtr& token, const char* operation, F&& onReply) {
    return fs::Reply<Args...>(
        operation,
        [token, f = std::forward<F>(onReply)](Args... args) mutable { f(std::move(args)...); },
        [token] { token->error(EIO); });
}

fuse_entry_param entryParam(const Core& core, std::uint64_t nodeID,
                            const fs::ItemAttributes& attributes) {
    fuse_entry_param e{};
    e.ino = nodeID;
    e.generation = 0;  // item ids are never reused while the volume lives
    e.attr = toStat(attributes, core.ioSize);
    e.attr_timeout = core.timeouts.attributes;
    e.entry_timeout = core.timeouts.entry;
    return e;
}

// The node id for attributes the volume gave, or nothing when they carry no usable file id.
std::optional<std::uint64_t> nodeIDFor(const fs::ItemAttributes& attributes) {
    if (!attributes.isValid(fs::attr::kFileID)) return std::nullopt;
    fs::ItemID id = attributes.fileID();
    if (id == 0 || id == fs::kParentOfRootItemID) return std::nullopt;
    return nodeIDForItemID(id);
}

// Answers a request with an entry for `item` under `name`: counts the kernel's lookup before the
// reply and takes it back when the kernel did not get the reply.
void replyEntry(const TokenPtr& token, const fs::ItemPtr& item, const Core::NameKey& name,
                const fs::ItemAttributes& attributes) {
    Core& core = token->core();
    auto nodeID = nodeIDFor(attributes);
    if (!nodeID) {
        logger().error("Objekt ohne gueltige Kennung");
        token->error(EIO);
        return;
    }
    fuse_entry_param e = entryParam(core, *nodeID, attributes);
    core.addLookup(*nodeID, item, name);
    if (!token->send([&](fuse_req_t r) { return fuse_reply_entry(r, &e); })) {
        core.forget(*nodeID, 1);
    }
}

// Reads the attributes of `item` and answers with an entry for it under `name`.
void replyEntryAfterAttributes(const TokenPtr& token, const fs::ItemPtr& item, Core::NameKey name) {
    token->core().volume->getAttributes(
        fs::GetAttributesRequest{}, item,
        replyFor<std::optional<fs::ItemAttributes>, fs::OptionalError>(
            token, "getAttributes",
            [token, item, name = std::move(name)](std::optional<fs::ItemAttributes> attributes,
                                                  fs::OptionalError error) {
                if (error) return token->fail(*error);
                if (!attributes) return token->error(EIO);
                replyEntry(token, item, name, *attributes);
            }));
}

void replyAttributes(const TokenPtr& token, const fs::ItemAttributes& attributes) {
    struct stat st = toStat(attributes, token->core().ioSize);
    double timeout = token->core().timeouts.attributes;
    token->send([&](fuse_req_t r) { return fuse_reply_attr(r, &st, timeout); });
}

void getAttributesAndReply(const TokenPtr& token, const fs::ItemPtr& item) {
    token->core().volume->getAttributes(
        fs::GetAttributesRequest{}, item,
        replyFor<std::optional<fs::ItemAttributes>, fs::OptionalError>(
            token, "getAttributes",
            [token](std::optional<fs::ItemAttributes> attributes, fs::OptionalError error) {
                if (error) return token->fail(*error);
                if (!attributes) return token->error(EIO);
                replyAttributes(token, *attributes);
            }));
}

fs::OpenModes modesForFlags(int flags) {
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            return fs::open_mode::kRead;
        case O_WRONLY:
            return fs::open_mode::kWrite;
        default:
            return fs::open_mode::kRead | fs::open_mode::kWrite;
    }
}

// Looks `name` up in `directory` through the volume; calls `then(item)` on success.
template <class F>
void lookupThen(const TokenPtr& token, const fs::ItemPtr& directory, const fs::FileName& name,
                const char* operation, F&& then) {
    token->core().volume->lookupItem(
        name, directory,
        replyFor<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>(
            token, operation,
            [token, then = std::forward<F>(then)](fs::ItemPtr item, std::optional<fs::FileName>,
                                                  fs::OptionalError error) mutable {
                if (error) return token->fail(*error);
                if (!item) return token->error(EIO);
                then(std::move(item));
            }));
}

// Opens `item` for a handle with `info.flags` and answers with `send(info)`; when the kernel
// did not take the answer (then no release will come), undoes the open and calls `missed`.
template <class Send, class Missed>
void openThenReply(const TokenPtr& token, const fs::ItemPtr& item, std::uint64_t nodeID,
                   fuse_file_info info, Send&& send, Missed&& missed) {
    Core& core = token->core();
    fs::OpenModes modes = modesForFlags(info.flags);
    auto finish = [token, item, nodeID, modes, info, send = std::forward<Send>(send),
                   missed = std::forward<Missed>(missed)](fs::OptionalError error) mutable {
        if (error) return token->fail(*error);
        Core& c = token->core();
        c.addOpen(nodeID, modes);
        auto* handle =
            c.adopt(c.fileHandles,
                    std::make_unique<Core::FileHandle>(Core::FileHandle{item, nodeID, modes}));
        info.fh = reinterpret_cast<std::uint64_t>(handle);
        // The page cache of a file is dropped at every open: another client may have changed
        // the remote file since it was cached. Data stays cached while the file is open, and
        // the kernel drops it earlier when fresh attributes show a changed size or time.
        info.keep_cache = 0;
        // Buffered I/O (no direct_io): mmap works and the kernel's readahead keeps several
        // reads in flight.
        info.direct_io = 0;
        if (!token->send([&](fuse_req_t r) { return send(r, info); })) {
            missed();
            fs::OpenModes remaining = c.removeOpen(nodeID, modes);
            c.dispose(c.fileHandles, handle);
            if (!c.volume->isOpenCloseInhibited()) {
                c.volume->closeItem(
                    item, remaining,
                    fs::Reply<fs::OptionalError>("closeItem", [](fs::OptionalError) {}));
            }
        }
    };
    if (core.volume->isOpenCloseInhibited()) {
        finish(std::nullopt);
        return;
    }
    core.volume->openItem(item, modes,
                          replyFor<fs::OptionalError>(token, "openItem", std::move(finish)));
}

// ---- Directory listings ----

// Packs entries into one readdir/readdirplus answer of at most `size` bytes.
class Packer final : public fs::DirectoryEntryPacker {
  public:
    Packer(std::shared_ptr<Core> core, fuse_req_t req, std::uint64_t directoryNodeID,
           std::size_t size, bool plus)
        : core_(std::move(core)),
          req_(req),
          directoryNodeID_(directoryNodeID),
          buffer_(size),
          plus_(plus) {}

    bool packEntry(const fs::FileName& name, fs::ItemType type, fs::ItemID itemID,
                   std::uint64_t nextCookie, const fs::ItemAttributes* attributes,
                   const fs::ItemPtr& item) override {
        const std::string& bytes = name.bytes();
        // Names the kernel would refuse (it fails the whole listing on one of them), and the
        // dot entries, which the host adds itself.
        if (bytes.empty() || bytes == "." || bytes == ".." || bytes.size() > kNameMax ||
            bytes.find('/') != std::string::npos || bytes.find('\0') != std::string::npos) {
            logger().error("Eintrag mit ungueltigem Namen ausgelassen");
            return true;
        }
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        off_t offset = static_cast<off_t>(nextCookie + kDotEntries);
        if (plus_ && attributes != nullptr && item) {
            auto nodeID = nodeIDFor(*attributes);
            if (nodeID) {
                fuse_entry_param e = entryParam(*core_, *nodeID, *attributes);
                if (!add(bytes, &e, nullptr, offset)) return false;
                lookups_.push_back({*nodeID, item, {directoryNodeID_, bytes}});
                return true;
            }
        }
        struct stat st {};
        st.st_ino = itemID;
        st.st_mode = typeBits(type);
        return addPlain(bytes, st, offset);
    }

    // "." and ".." (no node id: the kernel takes no lookup for them).
    bool packDot(const char* name, std::uint64_t inode, off_t offset) {
        std::lock_guard lock(mutex_);
        struct stat st {};
        st.st_ino = inode;
        st.st_mode = S_IFDIR;
        return addPlain(name, st, offset);
    }

    bool full() const {
        std::lock_guard lock(mutex_);
        return full_;
    }

    // Sends what was packed. Later packEntry calls answer false.
    void finish(const TokenPtr& token) {
        std::vector<char> buffer;
        std::vector<Lookup> lookups;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            buffer.swap(buffer_);
            lookups.swap(lookups_);
        }
        Core& core = token->core();
        for (const Lookup& l : lookups) core.addLookup(l.nodeID, l.item, l.name);
        if (!token->send([&](fuse_req_t r) { return fuse_reply_buf(r, buffer.data(), used_); })) {
            for (const Lookup& l : lookups) core.forget(l.nodeID, 1);
        }
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return used_ == 0;
    }

  private:
    struct Lookup {
        std::uint64_t nodeID;
        fs::ItemPtr item;
        Core::NameKey name;
    };

    bool addPlain(const std::string& name, const struct stat& st, off_t offset) {
        if (plus_) {
            fuse_entry_param e{};
            e.attr = st;
            return add(name, &e, nullptr, offset);
        }
        return add(name, nullptr, &st, offset);
    }

    bool add(const std::string& name, const fuse_entry_param* e, const struct stat* st,
             off_t offset) {
        if (full_) return false;
        std::size_t room = buffer_.size() - used_;
        std::size_t needed = e != nullptr ? fuse_add_direntry_plus(req_, buffer_.data() + used_,
                                                                   room, name.c_str(), e, offset)
                                          : fuse_add_direntry(req_, buffer_.data() + used_, room,
                                                              name.c_str(), st, offset);
        if (needed > room) {
            full_ = true;
            return false;
        }
        used_ += needed;
        return true;
    }

    std::shared_ptr<Core> core_;
    fuse_req_t req_;
    std::uint64_t directoryNodeID_;
    mutable std::mutex mutex_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    bool plus_;
    bool full_ = false;
    bool closed_ = false;
    std::vector<Lookup> lookups_;
};

void listDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                   bool plus) {
    Core& core = coreOf(req);
    auto* handle = reinterpret_cast<Core::DirectoryHandle*>(fi->fh);
    auto packer = std::make_shared<Packer>(core.shared_from_this(), req, ino, size, plus);
    auto token = makeToken(req);
    std::uint64_t offset = off < 0 ? 0 : static_cast<std::uint64_t>(off);
    if (offset == 0) packer->packDot(".", itemIDForNodeID(ino), 1);
    if (offset <= 1) packer->packDot("..", kUnknownInode, 2);
    if (packer->full()) return packer->finish(token);
    std::uint64_t cookie = offset >= kDotEntries ? offset - kDotEntries : 0;
    // A listing starts at cookie 0 with verifier 0; a continuation hands back the verifier of
    // the listing it continues.
    std::uint64_t verifier = cookie == 0 ? 0 : handle->verifier.load();
    std::optional<fs::GetAttributesRequest> attributes;
    if (plus) attributes = fs::GetAttributesRequest{};
    core.volume->enumerateDirectory(
        handle->item, cookie, verifier, attributes, packer,
        replyFor<std::uint64_t, fs::OptionalError>(
            token, "enumerateDirectory",
            [token, packer, handle](std::uint64_t newVerifier, fs::OptionalError error) {
                handle->verifier.store(newVerifier);
                // Entries already packed go out; the error shows on the next call.
                if (error && packer->empty()) return token->fail(*error);
                packer->finish(token);
            }));
}

// ---- The kernel's operations ----

void opInit(void* userdata, fuse_conn_info* conn) {
    (void)userdata;
    // Reads of one file may be in flight together (readahead runs beside the reader).
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    // Listings hand out entries with attributes, which saves a lookup per name.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    if (conn->capable & FUSE_CAP_READDIRPLUS_AUTO) conn->want |= FUSE_CAP_READDIRPLUS_AUTO;
    // Lookups and listings in one directory may run at the same time.
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    // Drop cached pages when fresh attributes show another size or modification time.
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    // No write-back cache: with it the kernel acknowledges write() before the volume has the
    // data, and an error of the later write-back (a lost connection, a full disk on the
    // server) reaches nobody. Every write goes to the volume before write() returns.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // The kernel truncates with a setattr before open; the volume has no O_TRUNC of its own.
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    conn->max_write = kMaxWrite;
    conn->max_readahead = kMaxReadahead;
    conn->max_background = kMaxBackground;
    conn->congestion_threshold = kCongestionThreshold;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (tooLong(name)) return void(fuse_reply_err(req, ENAMETOOLONG));
    Core& core = coreOf(req);
    fs::ItemPtr directory = core.itemFor(parent);
    if (!directory) return void(fuse_reply_err(req, ESTALE));
    auto token = makeToken(req);
    Core::NameKey key{parent, name};
    core.volume->lookupItem(
        fs::FileName::fromBytes(name), directory,
        replyFor<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>(
            token, "lookupItem",
            [token, key](fs::ItemPtr item, std::optional<fs::FileName>, fs::OptionalError error) {
                if (error) {
                    if (error->code() == err::kENOENT) token->core().forgetName(key);
                    double negative = token->core().timeouts.negative;
                    if (error->code() == err::kENOENT && negative > 0) {
                        // A negative entry: the kernel remembers the absence for a while.
                        fuse_entry_param e{};
                        e.entry_timeout = negative;
                        token->send([&](fuse_req_t r) { return fuse_reply_entry(r, &e); });
                        return;
                    }
                    return token->fail(*error);
                }
                if (!item) return token->error(EIO);
                replyEntryAfterAttributes(token, item, key);
            }));
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    coreOf(req).forget(ino, nlookup);
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    Core& core = coreOf(req);
    for (size_t i = 0; i < count; ++i) core.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    fs::ItemPtr item = coreOf(req).itemFor(ino);
    if (!item) return void(fuse_reply_err(req, ESTALE));
    getAttributesAndReply(makeToken(req), item);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    Core& core = coreOf(req);
    fs::ItemPtr item = core.itemFor(ino);
    if (!item) return void(fuse_reply_err(req, ESTALE));
    auto request = std::make_shared<fs::SetAttributesRequest>();
    if (toSet & FUSE_SET_ATTR_MODE) request->setMode(attr->st_mode);
    if (toSet & FUSE_SET_ATTR_UID) request->setUID(attr->st_uid);
    if (toSet & FUSE_SET_ATTR_GID) request->setGID(attr->st_gid);
    if (toSet & FUSE_SET_ATTR_SIZE) request->setSize(static_cast<std::uint64_t>(attr->st_size));
    if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
        request->setAccessTime(now());
    } else if (toSet & FUSE_SET_ATTR_ATIME) {
        request->setAccessTime(fromTimespec(attr->st_atim));
    }
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        request->setModifyTime(now());
    } else if (toSet & FUSE_SET_ATTR_MTIME) {
        request->setModifyTime(fromTimespec(attr->st_mtim));
    }
    if (toSet & FUSE_SET_ATTR_CTIME) request->setChangeTime(fromTimespec(attr->st_ctim));
    auto token = makeToken(req);
    core.volume->setAttributes(
        *request, item,
        replyFor<std::optional<fs::ItemAttributes>, fs::OptionalError>(
            token, "setAttributes",
            [token, item, request](std::optional<fs::ItemAttributes> attributes,
                                   fs::OptionalError error) {
                if (error) return token->fail(*error);
                // A change the volume did not take care of must not look like a success.
                std::uint64_t ignored = request->validMask() & ~request->consumedAttributes();
                if (ignored != 0) {
                    logger().error("Attribute %ld nicht geaendert",
                                   static_cast<std::int64_t>(ignored));
                    return token->error(EOPNOTSUPP);
                }
                if (attributes) return replyAttributes(token, *attributes);
                getAttributesAndReply(token, item);
            }));
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    Core& core = coreOf(req);
    fs::ItemPtr item = core.itemFor(ino);
    if (!item) return void(fuse_reply_err(req, ESTALE));
    auto token = makeToken(req);
    core.volume->readSymbolicLink(
        item,
        replyFor<std::optional<fs::FileName>, fs::OptionalError>(
            token, "readSymbolicLink",
            [token](std::optional<fs::FileName> contents, fs::OptionalError error) {
                if (error) return token->fail(*error);
                if (!contents) return token->error(EIO);
                std::string text = contents->bytes();
                token->send([&](fuse_req_t r) { return fuse_reply_readlink(r, text.c_str()); });
            }));
}

// Creates an item of `type` and answers with its entry.
void createAndReplyEntry(fuse_req_t req, fuse_ino_t parent, const char* name, fs::ItemType type,
                         mode_t mode) {
    if (tooLong(name)) return void(fuse_reply_err(req, ENAMETOOLONG));
    Core& core = coreOf(req);
    fs::ItemPtr directory = core.itemFor(parent);
    if (!directory) return void(fuse_reply_err(req, ESTALE));
    auto attributes = std::make_shared<fs::SetAttributesRequest>();
    attributes->setMode(typeBits(type) | (mode & 07777));
    auto token = makeToken(req);
    core.volume->createItem(
        fs::FileName::fromBytes(name), type, directory, *attributes,
        replyFor<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>(
            token, "createItem",
            [token, attributes, type, key = Core::NameKey{parent, name}](
                fs::ItemPtr item, std::optional<fs::FileName>, fs::OptionalError error) {
                if (error) return token->fail(*error);
                if (!item) return token->error(EIO);
                if (type == fs::ItemType::File) {
                    // A file made without open: whatever the volume keeps open for the first
                    // writes of a created file is not needed.
                    Core& c = token->core();
                    if (!c.volume->isOpenCloseInhibited()) {
                        c.volume->closeItem(
                            item, 0,
                            fs::Reply<fs::OptionalError>("closeItem", [](fs::OptionalError) {}));
                    }
                }
                replyEntryAfterAttributes(token, item, key);
            }));
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    auto type = itemTypeForMode(mode);
    if (!type) return void(fuse_reply_err(req, EINVAL));
    createAndReplyEntry(req, parent, name, *type, mode);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    createAndReplyEntry(req, parent, name, fs::ItemType::Directory, mode);
}

// Removes `item` under `key` from `directory`. An item the host remembered for the name that the
// volume no longer finds there (the name was removed, perhaps created again, behind the kernel's
// back) is looked up afresh once.
void removeNamed(const TokenPtr& token, const fs::ItemPtr& directory, const Core::NameKey& key,
                 const fs::ItemPtr& item, bool remembered) {
    fs::FileName name = fs::FileName::fromBytes(key.second);
    token->core().volume->removeItem(
        item, name, directory,
        replyFor<fs::OptionalError>(
            token, "removeItem",
            [token, directory, key, name, remembered](fs::OptionalError error) {
                if (error && error->code() == err::kENOENT && remembered) {
                    token->core().forgetName(key);
                    return lookupThen(token, directory, name, "lookupItem",
                                      [token, directory, key](fs::ItemPtr found) {
                                          removeNamed(token, directory, key, found, false);
                                      });
                }
                if (error) return token->fail(*error);
                token->core().forgetName(key);
                token->ok();
            }));
}

// unlink and rmdir: the volume removes an item. The kernel looked the name up through the host
// before, so the host mostly knows the item; otherwise it looks the name up.
void removeChild(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (tooLong(name)) return void(fuse_reply_err(req, ENAMETOOLONG));
    Core& core = coreOf(req);
    fs::ItemPtr directory = core.itemFor(parent);
    if (!directory) return void(fuse_reply_err(req, ESTALE));
    auto token = makeToken(req);
    Core::NameKey key{parent, name};
    if (fs::ItemPtr item = core.itemNamed(key))
        return removeNamed(token, directory, key, item, true);
    lookupThen(token, directory, fs::FileName::fromBytes(name), "lookupItem",
               [token, directory, key](fs::ItemPtr item) {
                   removeNamed(token, directory, key, item, false);
               });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeChild(req, parent, name);
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeChild(req, parent, name);
}

void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    if (tooLong(name)) return void(fuse_reply_err(req, ENAMETOOLONG));
    Core& core = coreOf(req);
    fs::ItemPtr directory = core.itemFor(parent);
    if (!directory) return void(fuse_reply_err(req, ESTALE));
    auto attributes = std::make_shared<fs::SetAttributesRequest>();
    auto token = makeToken(req);
    core.volume->createSymbolicLink(
        fs::FileName::fromBytes(name), directory, *attributes, fs::FileName::fromBytes(link),
        replyFor<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>(
            token, "createSymbolicLink",
            [token, attributes, key = Core::NameKey{parent, name}](
                fs::ItemPtr item, std::optional<fs::FileName>, fs::OptionalError error) {
                if (error) return token->fail(*error);
                if (!item) return token->error(EIO);
                replyEntryAfterAttributes(token, item, key);
            }));
}

// A rename on its way: the names, and the items found for them so far.
struct Rename {
    fs::ItemPtr sourceDirectory;
    fs::ItemPtr destinationDirectory;
    Core::NameKey source;
    Core::NameKey destination;
    bool noReplace = false;
    fs::ItemPtr item;                     // null: look the source up
    std::optional<fs::ItemPtr> overItem;  // none: look the destination up; null: it is free
    bool remembered = false;              // an item came from what the host remembered
};

// Finds what is still missing, then renames. An item the host remembered that the volume no
// longer finds under its name (changed behind the kernel's back) makes it look both names up
// afresh once.
void renameNamed(const TokenPtr& token, Rename r) {
    Core& core = token->core();
    if (!r.item) {
        fs::FileName name = fs::FileName::fromBytes(r.source.second);
        fs::ItemPtr directory = r.sourceDirectory;
        return lookupThen(token, directory, name, "lookupItem", [token, r](fs::ItemPtr item) {
            Rename next = r;
            next.item = std::move(item);
            renameNamed(token, std::move(next));
        });
    }
    if (!r.overItem) {
        // The item being replaced, when the destination exists.
        fs::FileName name = fs::FileName::fromBytes(r.destination.second);
        fs::ItemPtr directory = r.destinationDirectory;
        return core.volume->lookupItem(
            name, directory,
            replyFor<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>(
                token, "lookupItem",
                [token, r](fs::ItemPtr over, std::optional<fs::FileName>, fs::OptionalError error) {
                    if (error && error->code() != err::kENOENT) return token->fail(*error);
                    Rename next = r;
                    next.overItem = error ? nullptr : std::move(over);
                    renameNamed(token, std::move(next));
                }));
    }
    if (*r.overItem && r.noReplace) return token->error(EEXIST);
    fs::ItemPtr item = r.item;
    fs::ItemPtr over = *r.overItem;
    core.volume->renameItem(
        item, r.sourceDirectory, fs::FileName::fromBytes(r.source.second),
        fs::FileName::fromBytes(r.destination.second), r.destinationDirectory, over,
        replyFor<std::optional<fs::FileName>, fs::OptionalError>(
            token, "renameItem",
            [token, r](std::optional<fs::FileName>, fs::OptionalError error) mutable {
                if (error && error->code() != err::kENOENT) return token->fail(*error);
                // Gone, replaced or moved: the kernel looks the names up again when it needs them.
                token->core().forgetName(r.source);
                token->core().forgetName(r.destination);
                if (error && r.remembered) {
                    r.item = nullptr;
                    r.overItem.reset();
                    r.remembered = false;
                    return renameNamed(token, std::move(r));
                }
                if (error) return token->fail(*error);
                token->ok();
            }));
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
    if (tooLong(name) || tooLong(newname)) return void(fuse_reply_err(req, ENAMETOOLONG));
    Core& core = coreOf(req);
    // The volume cannot swap two items.
    if (flags & RENAME_EXCHANGE) return void(fuse_reply_err(req, EINVAL));
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return void(fuse_reply_err(req, EINVAL));
    Rename r;
    r.sourceDirectory = core.itemFor(parent);
    r.destinationDirectory = core.itemFor(newparent);
    if (!r.sourceDirectory || !r.destinationDirectory) return void(fuse_reply_err(req, ESTALE));
    r.source = {parent, name};
    r.destination = {newparent, newname};
    r.noReplace = (flags & RENAME_NOREPLACE) != 0;
    // The kernel looked both names up through the host before; a free destination name is not
    // remembered and is asked for.
    r.item = core.itemNamed(r.source);
    if (fs::ItemPtr over = core.itemNamed(r.destination)) r.overItem = over;
    r.remembered = r.item || r.overItem;
    renameNamed(makeToken(req), std::move(r));
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
    if (tooLong(newname)) return void(fuse_reply_err(req, ENAMETOOLONG));
    Core& core = coreOf(req);
    fs::ItemPtr item = core.itemFor(ino);
    fs::ItemPtr directory = core.itemFor(newparent);
    if (!item || !directory) return void(fuse_reply_err(req, ESTALE));
    auto token = makeToken(req);
    core.volume->createLink(item, fs::FileName::fromBytes(newname), directory,
                            replyFor<std::optional<fs::FileName>, fs::OptionalError>(
                                token, "createLink",
                                [token, item, key = Core::NameKey{newparent, newname}](
                                    std::optional<fs::FileName>, fs::OptionalError error) {
                                    if (error) return token->fail(*error);
                                    replyEntryAfterAttributes(token, item, key);
                                }));
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Core& core = coreOf(req);
    fs::ItemPtr item = core.itemFor(ino);
    if (!item) return void(fuse_reply_err(req, ESTALE));
    // fi lives only until this function returns: the answer uses a copy.
    openThenReply(
        makeToken(req), item, ino, *fi,
        [](fuse_req_t r, const fuse_file_info& info) { return fuse_reply_open(r, &info); }, [] {});
}

// open(O_CREAT) without O_EXCL that found the name taken: a folder is EISDIR, and O_TRUNC
// empties the file first (the kernel truncates only what it opens itself, not after a create).
template <class Open>
void openExisting(const TokenPtr& token, const fs::ItemPtr& item, fuse_file_info info, Open open) {
    token->core().volume->getAttributes(
        fs::GetAttributesRequest{}, item,
        replyFor<std::optional<fs::ItemAttributes>, fs::OptionalError>(
            token, "getAttributes",
            [token, item, info, open](std::optional<fs::ItemAttributes> attributes,
                                      fs::OptionalError error) {
                if (error) return token->fail(*error);
                if (!attributes) return token->error(EIO);
                if (attributes->isValid(fs::attr::kType) &&
                    attributes->type() == fs::ItemType::Directory) {
                    return token->error(EISDIR);
                }
                if (!(info.flags & O_TRUNC)) return open(item);
                fs::SetAttributesRequest request;
                request.setSize(0);
                token->core().volume->setAttributes(
                    request, item,
                    replyFor<std::optional<fs::ItemAttributes>, fs::OptionalError>(
                        token, "setAttributes",
                        [token, item, open](std::optional<fs::ItemAttributes>,
                                            fs::OptionalError truncateError) {
                            if (truncateError) return token->fail(*truncateError);
                            open(item);
                        }));
            }));
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
    if (tooLong(name)) return void(fuse_reply_err(req, ENAMETOOLONG));
    Core& core = coreOf(req);
    fs::ItemPtr directory = core.itemFor(parent);
    if (!directory) return void(fuse_reply_err(req, ESTALE));
    auto attributes = std::make_shared<fs::SetAttributesRequest>();
    attributes->setMode(S_IFREG | (mode & 07777));
    auto token = makeToken(req);
    fuse_file_info info = *fi;
    fs::FileName fileName = fs::FileName::fromBytes(name);

    // Attributes, then open, then one answer with entry and handle.
    auto openCreated = [token, info, key = Core::NameKey{parent, name}](const fs::ItemPtr& item) {
        token->core().volume->getAttributes(
            fs::GetAttributesRequest{}, item,
            replyFor<std::optional<fs::ItemAttributes>, fs::OptionalError>(
                token, "getAttributes",
                [token, item, info, key](std::optional<fs::ItemAttributes> created,
                                         fs::OptionalError error) {
                    if (error) return token->fail(*error);
                    if (!created) return token->error(EIO);
                    auto nodeID = nodeIDFor(*created);
                    if (!nodeID) return token->error(EIO);
                    fuse_entry_param e = entryParam(token->core(), *nodeID, *created);
                    std::uint64_t node = *nodeID;
                    std::shared_ptr<Core> shared = token->core().shared_from_this();
                    // The kernel's lookup is counted right before the answer and taken back
                    // (outside the reply) when the kernel missed it; openThenReply undoes the
                    // open then.
                    auto counted = std::make_shared<bool>(false);
                    openThenReply(
                        token, item, node, info,
                        [e, node, item, key, shared, counted](fuse_req_t r,
                                                              const fuse_file_info& opened) {
                            shared->addLookup(node, item, key);
                            *counted = true;
                            return fuse_reply_create(r, &e, &opened);
                        },
                        [node, shared, counted] {
                            if (*counted) shared->forget(node, 1);
                        });
                }));
    };
    core.volume->createItem(
        fileName, fs::ItemType::File, directory, *attributes,
        replyFor<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>(
            token, "createItem",
            [token, attributes, directory, fileName, info, openCreated](
                fs::ItemPtr item, std::optional<fs::FileName>, fs::OptionalError error) {
                if (error && error->code() == err::kEEXIST && !(info.flags & O_EXCL)) {
                    // Someone else created the name after the kernel's lookup: without O_EXCL
                    // open(O_CREAT) opens the existing file, as open() would have.
                    return lookupThen(token, directory, fileName, "lookupItem",
                                      [token, info, openCreated](const fs::ItemPtr& existing) {
                                          openExisting(token, existing, info, openCreated);
                                      });
                }
                if (error) return token->fail(*error);
                if (!item) return token->error(EIO);
                openCreated(item);
            }));
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    Core& core = coreOf(req);
    auto* handle = reinterpret_cast<Core::FileHandle*>(fi->fh);
    auto buffer = std::make_shared<ReadBuffer>(size);
    auto token = makeToken(req);
    core.volume->read(
        handle->item, off, static_cast<std::int64_t>(size), buffer,
        replyFor<std::size_t, fs::OptionalError>(
            token, "read", [token, buffer](std::size_t count, fs::OptionalError error) {
                if (error) return token->fail(*error);
                count = std::min(count, buffer->length());
                token->send([&](fuse_req_t r) {
                    return fuse_reply_buf(r, reinterpret_cast<const char*>(buffer->bytes()), count);
                });
            }));
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
             fuse_file_info* fi) {
    Core& core = coreOf(req);
    auto* handle = reinterpret_cast<Core::FileHandle*>(fi->fh);
    // The kernel's buffer is gone once this returns: the volume gets a copy.
    std::vector<std::uint8_t> contents(reinterpret_cast<const std::uint8_t*>(buf),
                                       reinterpret_cast<const std::uint8_t*>(buf) + size);
    auto token = makeToken(req);
    core.volume->write(
        std::move(contents), handle->item, off,
        replyFor<std::size_t, fs::OptionalError>(
            token, "write", [token, size](std::size_t count, fs::OptionalError error) {
                if (error) return token->fail(*error);
                count = std::min(count, size);
                token->send([&](fuse_req_t r) { return fuse_reply_write(r, count); });
            }));
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    // Writes reach the volume before write() returns; nothing is buffered here.
    fuse_reply_err(req, 0);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Core& core = coreOf(req);
    auto* handle = reinterpret_cast<Core::FileHandle*>(fi->fh);
    fs::ItemPtr item = std::move(handle->item);
    fs::OpenModes remaining = core.removeOpen(handle->nodeID, handle->modes);
    core.dispose(core.fileHandles, handle);
    if (core.volume->isOpenCloseInhibited()) return void(fuse_reply_err(req, 0));
    auto token = makeToken(req);
    // `remaining`: the modes other handles still hold on the item; empty closes it.
    core.volume->closeItem(item, remaining,
                           replyFor<fs::OptionalError>(
                               token, "closeItem", [token](fs::OptionalError) { token->ok(); }));
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    Core& core = coreOf(req);
    auto token = makeToken(req);
    core.volume->synchronize(
        0, replyFor<fs::OptionalError>(token, "synchronize", [token](fs::OptionalError error) {
            if (error) return token->fail(*error);
            token->ok();
        }));
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Core& core = coreOf(req);
    fs::ItemPtr item = core.itemFor(ino);
    if (!item) return void(fuse_reply_err(req, ESTALE));
    auto owned = std::make_unique<Core::DirectoryHandle>();
    owned->item = std::move(item);
    auto* handle = core.adopt(core.directoryHandles, std::move(owned));
    fi->fh = reinterpret_cast<std::uint64_t>(handle);
    if (fuse_reply_open(req, fi) != 0) core.dispose(core.directoryHandles, handle);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    listDirectory(req, ino, size, off, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    listDirectory(req, ino, size, off, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Core& core = coreOf(req);
    core.dispose(core.directoryHandles, reinterpret_cast<Core::DirectoryHandle*>(fi->fh));
    fuse_reply_err(req, 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
    Core& core = coreOf(req);
    auto token = makeToken(req);
    core.volume->fetchVolumeStatistics(
        replyFor<fs::StatFSResult>(token, "volumeStatistics", [token](fs::StatFSResult result) {
            Core& c = token->core();
            fs::VolumeSupportedCapabilities capabilities = c.volume->supportedVolumeCapabilities();
            struct statvfs st {};
            st.f_bsize = result.blockSize != 0 ? result.blockSize : 4096;
            st.f_frsize = st.f_bsize;
            if (!capabilities.doesNotSupportVolumeSizes) {
                st.f_blocks = result.totalBlocks;
                st.f_bfree = result.freeBlocks;
                st.f_bavail = result.availableBlocks;
                st.f_files = result.totalFiles;
                st.f_ffree = result.freeFiles;
                st.f_favail = result.freeFiles;
            }
            std::uint64_t nameMax = static_cast<std::uint64_t>(c.maximumNameLength);
            if (result.nameMax != 0 && result.nameMax < nameMax) nameMax = result.nameMax;
            st.f_namemax = static_cast<unsigned long>(nameMax);
            token->send([&](fuse_req_t r) { return fuse_reply_statfs(r, &st); });
        }));
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int flags) {
    if (unsupportedAttributeName(name)) return void(fuse_reply_err(req, EOPNOTSUPP));
    Core& core = coreOf(req);
    fs::ItemPtr item = core.itemFor(ino);
    if (!item) return void(fuse_reply_err(req, ESTALE));
    fs::SetXattrPolicy policy = fs::SetXattrPolicy::AlwaysSet;
    if ((flags & XATTR_CREATE) && (flags & XATTR_REPLACE)) return void(fuse_reply_err(req, EINVAL));
    if (flags & XATTR_CREATE) policy = fs::SetXattrPolicy::MustCreate;
    if (flags & XATTR_REPLACE) policy = fs::SetXattrPolicy::MustReplace;
    std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(value),
                                    reinterpret_cast<const std::uint8_t*>(value) + size);
    auto token = makeToken(req);
    core.volume->setXattr(
        fs::FileName::fromBytes(name), std::move(bytes), item, policy,
        replyFor<fs::OptionalError>(token, "setXattr", [token](fs::OptionalError error) {
            if (error) return token->fail(*error);
            token->ok();
        }));
}

// getxattr and listxattr: size 0 asks for the length; a buffer too small gives ERANGE.
void replySized(const TokenPtr& token, size_t size, const std::string& bytes) {
    if (size == 0) {
        token->send([&](fuse_req_t r) { return fuse_reply_xattr(r, bytes.size()); });
    } else if (bytes.size() > size) {
        token->error(ERANGE);
    } else {
        token->send([&](fuse_req_t r) { return fuse_reply_buf(r, bytes.data(), bytes.size()); });
    }
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    if (unsupportedAttributeName(name)) return void(fuse_reply_err(req, EOPNOTSUPP));
    Core& core = coreOf(req);
    fs::ItemPtr item = core.itemFor(ino);
    if (!item) return void(fuse_reply_err(req, ESTALE));
    auto token = makeToken(req);
    core.volume->getXattr(
        fs::FileName::fromBytes(name), item,
        replyFor<std::optional<std::vector<std::uint8_t>>, fs::OptionalError>(
            token, "getXattr",
            [token, size](std::optional<std::vector<std::uint8_t>> value, fs::OptionalError error) {
                if (error) return token->fail(*error);
                std::string bytes;
                if (value) bytes.assign(value->begin(), value->end());
                replySized(token, size, bytes);
            }));
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    Core& core = coreOf(req);
    fs::ItemPtr item = core.itemFor(ino);
    if (!item) return void(fuse_reply_err(req, ESTALE));
    auto token = makeToken(req);
    core.volume->listXattrs(
        item,
        replyFor<std::optional<std::vector<fs::FileName>>, fs::OptionalError>(
            token, "listXattrs",
            [token, size](std::optional<std::vector<fs::FileName>> names, fs::OptionalError error) {
                if (error) return token->fail(*error);
                std::string list;
                if (names) {
                    for (const auto& n : *names) {
                        list += n.bytes();
                        list.push_back('\0');
                    }
                }
                replySized(token, size, list);
            }));
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    if (unsupportedAttributeName(name)) return void(fuse_reply_err(req, EOPNOTSUPP));
    Core& core = coreOf(req);
    fs::ItemPtr item = core.itemFor(ino);
    if (!item) return void(fuse_reply_err(req, ESTALE));
    auto token = makeToken(req);
    core.volume->setXattr(
        fs::FileName::fromBytes(name), std::nullopt, item, fs::SetXattrPolicy::Delete,
        replyFor<fs::OptionalError>(token, "setXattr", [token](fs::OptionalError error) {
            if (error) return token->fail(*error);
            token->ok();
        }));
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.statfs = opStatfs;
    ops.setxattr = opSetxattr;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.removexattr = opRemovexattr;
    return ops;
}

// The kernel caps readahead at the device's read_ahead_kb (128 KiB), whatever the file system
// asks for at INIT, so buffered reads reach the volume in pieces of 128 KiB. Raising the limit
// before the kernel gets our INIT answer lets it use kMaxReadahead. Only root may write it;
// without the right the default stays.
void raiseReadahead(const std::string& mountPoint) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        if (point != mountPoint) continue;  // a path with spaces never matches: no harm
        std::ofstream out("/sys/class/bdi/" + device + "/read_ahead_kb");
        out << (kMaxReadahead / 1024) << "\n";
        out.flush();
        if (!out) logger().debug("Vorauslesen bleibt bei der Voreinstellung");
    }
}

// ---- Signals ----

std::atomic<Core*> signalCore{nullptr};

void onTerminationSignal(int) {
    // Only flags here; the loop's watcher wakes the loop thread.
    Core* core = signalCore.load();
    if (core == nullptr) return;
    core->exitRequested.store(true);
    if (core->session != nullptr) fuse_session_exit(core->session);
}

void onWakeSignal(int) {}

void installHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the loop's wait must be interrupted
    sigaction(signal, &action, nullptr);
}

}  // namespace

// ---- FuseHost -----------------------------------------------------------------------------

FuseHost::FuseHost(std::shared_ptr<fs::UnaryFileSystem> fileSystem,
                   std::shared_ptr<fs::GenericURLResource> resource, fs::TaskOptions taskOptions)
    : core_(std::make_shared<Core>()) {
    core_->fileSystem = std::move(fileSystem);
    core_->resource = std::move(resource);
    core_->taskOptions = std::move(taskOptions);
}

FuseHost::~FuseHost() {
    requestExit();
    deactivate();
    Core* expected = core_.get();
    signalCore.compare_exchange_strong(expected, nullptr);
    // The session goes with the core, once the last outstanding reply has let go of it.
}

fs::OptionalError FuseHost::probeAndLoad() {
    Core& core = *core_;
    std::shared_ptr<fs::Resource> resource = core.resource;
    auto [probe, probeError] = core.callAndWait<fs::ProbeResult, fs::OptionalError>(
        "probeResource",
        [&](fs::Reply<fs::ProbeResult, fs::OptionalError> reply) {
            core.fileSystem->probeResource(resource, std::move(reply));
        },
        std::make_tuple(fs::ProbeResult::notRecognized(),
                        fs::OptionalError(systemError(err::kEIO))));
    if (probeError) return probeError;
    if (probe.kind != fs::ProbeResult::Kind::Usable) return systemError(err::kEINVAL);

    auto [volume, loadError] = core.callAndWait<fs::VolumePtr, fs::OptionalError>(
        "loadResource",
        [&](fs::Reply<fs::VolumePtr, fs::OptionalError> reply) {
            core.fileSystem->loadResource(resource, core.taskOptions, std::move(reply));
        },
        std::make_tuple(fs::VolumePtr{}, fs::OptionalError(systemError(err::kEIO))));
    if (loadError) return loadError;
    if (!volume) return systemError(err::kEIO);
    core.volume = std::move(volume);
    core.loaded = true;
    return std::nullopt;
}

fs::OptionalError FuseHost::activate() {
    Core& core = *core_;
    if (!core.volume) return systemError(err::kEINVAL);
    auto [root, error] = core.callAndWait<fs::ItemPtr, fs::OptionalError>(
        "activate",
        [&](fs::Reply<fs::ItemPtr, fs::OptionalError> reply) {
            core.volume->activate(core.taskOptions, std::move(reply));
        },
        std::make_tuple(fs::ItemPtr{}, fs::OptionalError(systemError(err::kEIO))));
    if (error) return error;
    if (!root) return systemError(err::kEIO);
    core.activated = true;
    {
        std::lock_guard lock(core.nodesMutex);
        core.nodes[FUSE_ROOT_ID] = Core::Node{root, 1, 0, 0, std::nullopt};
    }
    std::uint64_t ioSize = core.volume->volumeStatistics().ioSize;
    core.ioSize = ioSize > 0 && ioSize <= (1u << 24) ? static_cast<std::uint32_t>(ioSize) : 4096;
    core.maximumNameLength = core.volume->maximumNameLength();
    return std::nullopt;
}

std::string FuseHost::mountOptionText(const std::string& url, const MountOptions& options) {
    // No default_permissions: the volume (the server behind it) decides about access; the
    // owner and mode the kernel would check against are the server's, which mean nothing
    // locally. Without allow_other only the mounting user reaches the volume anyway.
    std::string text = "fsname=" + escapeOptionValue(url) + ",subtype=" + options.subtype;
    for (const auto& option : options.options) {
        if (!option.empty()) text += "," + option;
    }
    return text;
}

fs::OptionalError FuseHost::mount(const std::string& mountPoint, const MountOptions& options) {
    Core& core = *core_;
    if (!core.activated || core.session != nullptr) return systemError(err::kEINVAL);
    auto [volumeError] = core.callAndWait<fs::OptionalError>(
        "mount",
        [&](fs::Reply<fs::OptionalError> reply) {
            core.volume->mount(core.taskOptions, std::move(reply));
        },
        std::make_tuple(fs::OptionalError(systemError(err::kEIO))));
    if (volumeError) return volumeError;
    core.volumeMounted = true;

    std::string optionText = mountOptionText(core.resource->url(), options);
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "veldrin");
    if (options.debug) fuse_opt_add_arg(&args, "-d");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, optionText.c_str());
    fuse_lowlevel_ops ops = makeOperations();
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &core);
    fuse_opt_free_args(&args);
    if (session == nullptr) {
        logger().error("Einhaengen auf %{public}s: ungueltige Optionen %{public}s", mountPoint,
                       optionText);
        return systemError(err::kEINVAL);
    }
    char resolved[PATH_MAX];
    std::string canonical =
        realpath(mountPoint.c_str(), resolved) != nullptr ? resolved : mountPoint;
    errno = 0;
    if (fuse_session_mount(session, mountPoint.c_str()) != 0) {
        int code = errno != 0 ? err::fromLinux(errno) : err::kEIO;
        logger().error("Einhaengen auf %{public}s fehlgeschlagen", mountPoint);
        fuse_session_destroy(session);
        return systemError(code);
    }
    {
        std::unique_lock lock(core.sessionGate);
        core.session = session;
        core.sessionOpen = true;
    }
    raiseReadahead(canonical);
    core.mountPoint = mountPoint;
    core.mounted = true;
    logger().notice("eingehaengt: %{public}s auf %{public}s", core.resource->url(), mountPoint);
    return std::nullopt;
}

void FuseHost::installSignalHandlers() {
    signalCore.store(core_.get());
    installHandler(SIGTERM, onTerminationSignal);
    installHandler(SIGINT, onTerminationSignal);
    installHandler(SIGHUP, onTerminationSignal);
    signal(SIGPIPE, SIG_IGN);
}

int FuseHost::loop(const LoopOptions& options) {
    Core& core = *core_;
    if (core.session == nullptr) return err::kEINVAL;
    installHandler(wakeSignal(), onWakeSignal);
    core.loopThread = pthread_self();

    // libfuse's loop waits in sem_wait until a worker ends or a signal interrupts it; an exit
    // flag alone does not wake it. The watcher sends the wake signal until the loop is over,
    // which also covers a termination signal that another thread received.
    std::mutex watcherMutex;
    std::condition_variable watcherStop;
    bool loopOver = false;
    std::thread watcher([&] {
        std::unique_lock lock(watcherMutex);
        while (!loopOver) {
            watcherStop.wait_for(lock, std::chrono::milliseconds(100));
            if (!loopOver && core.exitRequested.load()) {
                fuse_session_exit(core.session);
                pthread_kill(core.loopThread, wakeSignal());
            }
        }
    });

    int result = 0;
    if (!core.exitRequested.load()) {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, options.cloneFd ? 1 : 0);
        fuse_loop_cfg_set_max_threads(config, options.maxThreads);
        fuse_loop_cfg_set_idle_threads(config, options.maxIdleThreads);
        result = fuse_session_loop_mt(core.session, config);
        fuse_loop_cfg_destroy(config);
    }
    {
        std::lock_guard lock(watcherMutex);
        loopOver = true;
    }
    watcherStop.notify_all();
    watcher.join();

    core.unmountKernel();
    if (result < 0) return err::fromLinux(-result);
    return result == 0 ? 0 : err::kEIO;
}

void FuseHost::requestExit() {
    core_->exitRequested.store(true);
    if (core_->session != nullptr) fuse_session_exit(core_->session);
}

void FuseHost::deactivate() {
    core_->deactivateOnce();
}

void FuseHost::detachFromTerminal() {
    setsid();
    if (chdir("/") != 0) {
        // "/" always exists; nothing to do if it fails.
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
}

fs::VolumePtr FuseHost::volume() const {
    return core_->volume;
}
std::string FuseHost::mountPoint() const {
    return core_->mountPoint;
}
void FuseHost::setCacheTimeouts(const CacheTimeouts& timeouts) {
    core_->timeouts = timeouts;
}
std::size_t FuseHost::outstandingRequests() const {
    return core_->outstandingCount();
}

}  // namespace veldrin::fuse
