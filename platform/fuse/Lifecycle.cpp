// The host's lifecycle: probe and load, activate, the kernel mount, the request loop, the
// unmount and the volume's deactivation; and the FuseHost's own small accessors.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/fuse/Conversions.h"
#include "platform/fuse/Core.h"
#include "platform/fuse/Operations.h"
#include "platform/fuse/Signals.h"
#include "platform/mounts/MountTable.h"

namespace veldrin::fuse {

namespace {

using Core = FuseHost::Core;

fs::Error systemError(err::Code code) {
    return fs::errorForPOSIXError(code);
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
    std::optional<T> value_;  // guarded by mutex_
};

// Waits for a volume call that replies with a tuple of values; a dropped reply gives
// `fallback`.
template <class... Args, class Call>
std::tuple<Args...> callAndWait(const char* operation, Call&& call, std::tuple<Args...> fallback) {
    auto waiter = std::make_shared<Waiter<std::tuple<Args...>>>();
    call(fs::Reply<Args...>(
        operation, [waiter](Args... args) { waiter->set(std::tuple<Args...>(args...)); },
        [waiter, fallback] { waiter->set(fallback); }));
    return waiter->get();
}

std::string escapeOptionValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == ',' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The kernel caps readahead at the device's read_ahead_kb (128 KiB), whatever the file system
// asks for at INIT, so buffered reads reach the volume in pieces of 128 KiB. Raising the limit
// before the kernel gets our INIT answer lets it use kMaxReadahead. Only root may
// write it; without the right the default stays.
void raiseReadahead(const std::string& mountPoint) {
    auto top = mounts::topMountAt(mountPoint);
    if (!top) return;
    std::ofstream out("/sys/class/bdi/" + top->device + "/read_ahead_kb");
    out << (kMaxReadahead / 1024) << "\n";
    out.flush();
    if (!out) logger().debug("Vorauslesen bleibt bei der Voreinstellung");
}

}  // namespace

// ---- Core's part of the lifecycle ----

void Core::unmountKernel() {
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
        // When the kernel has already unmounted, this only closes the descriptor; when the
        // loop ended on a signal it detaches the mount lazily (MNT_DETACH, never MNT_FORCE).
        fuse_session_unmount(session);
        mounted = false;
        logger().notice("ausgehaengt: %{public}s", mountPoint);
    }
}

void Core::deactivateOnce() {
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

// ---- FuseHost ----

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
    releaseTerminationHandlers(core_.get());
    // The session goes with the core, once the last outstanding reply has let go of it.
}

fs::OptionalError FuseHost::probeAndLoad() {
    Core& core = *core_;
    std::shared_ptr<fs::Resource> resource = core.resource;
    auto [probe, probeError] = callAndWait<fs::ProbeResult, fs::OptionalError>(
        "probeResource",
        [&](fs::Reply<fs::ProbeResult, fs::OptionalError> reply) {
            core.fileSystem->probeResource(resource, std::move(reply));
        },
        std::make_tuple(fs::ProbeResult::notRecognized(),
                        fs::OptionalError(systemError(err::kEIO))));
    if (probeError) return probeError;
    if (probe.kind != fs::ProbeResult::Kind::Usable) return systemError(err::kEINVAL);

    auto [volume, loadError] = callAndWait<fs::VolumePtr, fs::OptionalError>(
        "loadResource",
        [&](fs::Reply<fs::VolumePtr, fs::OptionalError> reply) {
            core.fileSystem->loadResource(resource, core.taskOptions, std::move(reply));
        },
        std::make_tuple(fs::VolumePtr{}, fs::OptionalError(systemError(err::kEIO))));
    if (loadError) return loadError;
    if (!volume) return systemError(err::kEIO);
    core.volume = std::move(volume);
    core.volume->setItemInvalidator([weak = std::weak_ptr<Core>(core_)](fs::ItemID id) {
        if (auto alive = weak.lock()) alive->invalidateAttributes(nodeIDForItemID(id));
    });
    core.loaded = true;
    return std::nullopt;
}

fs::OptionalError FuseHost::activate() {
    Core& core = *core_;
    if (!core.volume) return systemError(err::kEINVAL);
    auto [root, error] = callAndWait<fs::ItemPtr, fs::OptionalError>(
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
        core.nodes[FUSE_ROOT_ID] = Core::NodeEntry{root, 1, 0, 0};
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

std::uint32_t FuseHost::maxReadOption(const MountOptions& options) {
    std::uint32_t maxRead = 0;
    for (const auto& list : options.options) {
        std::size_t from = 0;
        while (from <= list.size()) {
            std::size_t to = list.find(',', from);
            if (to == std::string::npos) to = list.size();
            const std::string_view option(list.data() + from, to - from);
            constexpr std::string_view kName = "max_read=";
            if (option.substr(0, kName.size()) == kName) {
                const std::string_view value = option.substr(kName.size());
                std::uint32_t parsed = 0;
                auto [end, error] =
                    std::from_chars(value.data(), value.data() + value.size(), parsed);
                maxRead = error == std::errc() && end == value.data() + value.size() ? parsed : 0;
            }
            from = to + 1;
        }
    }
    return maxRead;
}

namespace {

// The session's traffic with the kernel, as libfuse does it itself, except for one correction:
// libfuse 3.14 leaves FUSE_PARALLEL_DIROPS out of its answer to INIT even when the file system
// asked for it, so the answer is given that flag on its way out. INIT is the kernel's first
// request and nothing else is answered before it, so the first answer is INIT's.
ssize_t writeToKernel(int fd, struct iovec* iov, int count, void* userdata) {
    Core& core = *static_cast<Core*>(userdata);
    if (core.initAnswered.exchange(true) || !core.wantsParallelDirops.load() || count < 2 ||
        iov[0].iov_len != sizeof(fuse_out_header) ||
        iov[1].iov_len < offsetof(fuse_init_out, flags) + sizeof(std::uint32_t) ||
        static_cast<const fuse_out_header*>(iov[0].iov_base)->error != 0) {
        return ::writev(fd, iov, count);
    }
    std::vector<char> init(static_cast<const char*>(iov[1].iov_base),
                           static_cast<const char*>(iov[1].iov_base) + iov[1].iov_len);
    std::uint32_t flags;
    std::memcpy(&flags, init.data() + offsetof(fuse_init_out, flags), sizeof flags);
    flags |= FUSE_PARALLEL_DIROPS;
    std::memcpy(init.data() + offsetof(fuse_init_out, flags), &flags, sizeof flags);
    std::vector<struct iovec> corrected(iov, iov + count);
    corrected[1].iov_base = init.data();
    return ::writev(fd, corrected.data(), count);
}

ssize_t readFromKernel(int fd, void* buffer, size_t size, void*) {
    return ::read(fd, buffer, size);
}

ssize_t spliceBetween(int in, off_t* inOffset, int out, off_t* outOffset, size_t size,
                      unsigned int flags, void*) {
    return ::splice(in, inOffset, out, outOffset, size, flags);
}

}  // namespace

fs::OptionalError FuseHost::mount(const std::string& mountPoint, const MountOptions& options) {
    Core& core = *core_;
    if (!core.activated || core.session != nullptr) return systemError(err::kEINVAL);
    auto [volumeError] = callAndWait<fs::OptionalError>(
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
    core.maxRead = maxReadOption(options);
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
        err::Code code = errno != 0 ? err::fromLinux(errno) : err::kEIO;
        logger().error("Einhaengen auf %{public}s fehlgeschlagen", mountPoint);
        fuse_session_destroy(session);
        return systemError(code);
    }
    const fuse_custom_io io{writeToKernel, readFromKernel, spliceBetween, spliceBetween};
    if (fuse_session_custom_io(session, &io, fuse_session_fd(session)) != 0) {
        logger().error("Einhaengen auf %{public}s: Sitzung ohne eigene Ein- und Ausgabe",
                       mountPoint);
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
    installTerminationHandlers(core_.get());
}

err::Code FuseHost::loop(const LoopOptions& options) {
    Core& core = *core_;
    if (core.session == nullptr) return err::kEINVAL;
    installWakeHandler();
    core.loopThread = pthread_self();

    // libfuse's loop waits in sem_wait until a worker ends or a signal interrupts it; an exit
    // flag alone does not wake it. The watcher sends the wake signal until the loop is over,
    // which also covers a termination signal that another thread received.
    std::mutex watcherMutex;
    std::condition_variable watcherStop;
    bool loopOver = false;  // guarded by watcherMutex
    std::thread watcher([&] {
        std::unique_lock lock(watcherMutex);
        while (!loopOver) {
            watcherStop.wait_for(lock, std::chrono::milliseconds(100));
            if (!loopOver && core.exitRequested.load()) {
                fuse_session_exit(core.session);
                wake(core.loopThread);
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
    return result == 0 ? err::Code{} : err::kEIO;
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
