// The host's shared state: everything the kernel callbacks and the volume's replies reach. It
// is shared with every outstanding request, so a reply that arrives after the FuseHost is gone
// still finds it.
//
// Beside each field stands the rule that protects it. Locks are never held across a volume
// call or an answer to the kernel, with one exception by design: answers are written under the
// session gate (shared), so that closing the session can wait for them. Lock order:
// nodesMutex before the name memory's own lock; no other lock is taken with one of them held.
#pragma once

#include <fuse_lowlevel.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/fuse/FuseHost.h"
#include "platform/fuse/Interrupts.h"
#include "platform/fuse/NameMemory.h"
#include "platform/log/Log.h"

namespace veldrin::fuse {

const log::Logger& logger();

struct FuseHost::Core : std::enable_shared_from_this<FuseHost::Core> {
    using NameKey = NameMemory::Key;

    struct NodeEntry {
        fs::ItemPtr item;
        std::uint64_t lookups = 0;  // the kernel's lookup count; the node goes at zero
        std::uint32_t readers = 0;  // open handles with read access
        std::uint32_t writers = 0;  // open handles with write access
    };
    // An open file. Its fields are set before the kernel gets the handle and never change.
    struct FileHandle {
        fs::ItemPtr item;
        std::uint64_t nodeID = 0;
        fs::OpenModes modes = 0;
    };
    // An open directory. `item` is set before the kernel gets the handle and never changes.
    struct DirectoryHandle {
        fs::ItemPtr item;
        // The verifier of the listing in progress; continuations of one listing may be answered
        // on different threads, hence atomic. Shared: the volume's answer stores it, and may come
        // after the kernel released the handle (a reader killed while its listing was fetched).
        std::shared_ptr<std::atomic<std::uint64_t>> verifier =
            std::make_shared<std::atomic<std::uint64_t>>(0);
        // The offset of the last entry of a listing that came whole (no error, room left): the
        // kernel's next call from there gets the end without asking the volume again. -1 while
        // not known. Shared like the verifier.
        std::shared_ptr<std::atomic<std::int64_t>> end =
            std::make_shared<std::atomic<std::int64_t>>(-1);
    };

    ~Core();

    // ---- Set up before the kernel mount ----
    // Written by the lifecycle calls (constructor, probeAndLoad, activate, setCacheTimeouts)
    // before mount() hands the core to the kernel; only read after that, by any thread.
    std::shared_ptr<fs::UnaryFileSystem> fileSystem;
    std::shared_ptr<fs::GenericURLResource> resource;
    fs::TaskOptions taskOptions;
    fs::VolumePtr volume;
    CacheTimeouts timeouts;
    std::uint32_t ioSize = 4096;
    std::int64_t maximumNameLength = 255;

    // ---- Node table ----
    // FUSE node id -> item, the kernel's lookup count and the open handles' modes.
    std::mutex nodesMutex;
    std::unordered_map<std::uint64_t, NodeEntry> nodes;  // guarded by nodesMutex
    // The names the nodes were handed out under. Its own lock, taken inside nodesMutex where a
    // node and its name change together.
    NameMemory names;

    // The item of a node the kernel knows, or null.
    fs::ItemPtr itemFor(std::uint64_t nodeID);
    // Counts a lookup of `nodeID` the kernel gets under `name`.
    void addLookup(std::uint64_t nodeID, const fs::ItemPtr& item, const NameKey& name);
    // The kernel forgot `count` lookups; a node it no longer knows is reclaimed by the volume.
    void forget(std::uint64_t nodeID, std::uint64_t count);
    // A handle with `modes` was opened on, or went away from, the node. Both return the modes
    // the node's handles hold now.
    fs::OpenModes addOpen(std::uint64_t nodeID, fs::OpenModes modes);
    fs::OpenModes removeOpen(std::uint64_t nodeID, fs::OpenModes modes);

    // ---- Open handles ----
    // Owned here until the kernel releases them; the ones it never released (the connection
    // ended first) are freed with the core.
    std::mutex handlesMutex;
    std::unordered_set<FileHandle*> fileHandles;            // guarded by handlesMutex
    std::unordered_set<DirectoryHandle*> directoryHandles;  // guarded by handlesMutex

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

    // ---- Outstanding requests ----
    // Kernel requests handed to the volume and not answered yet.
    mutable std::mutex outstandingMutex;
    std::condition_variable outstandingChanged;  // notified under outstandingMutex
    std::size_t outstanding = 0;                 // guarded by outstandingMutex

    void requestStarted();
    void requestFinished();
    bool waitForOutstanding(std::chrono::milliseconds limit);
    std::size_t outstandingCount() const;

    // ---- Interrupted callers ----
    CallerWatch callers;  // its own lock
    // Watches an interrupted caller; the watching thread holds the core.
    void watch(std::function<bool()> check);

    // ---- The kernel session ----
    // Answers take the gate shared; closing the session's descriptor takes it exclusively, after
    // which late answers are dropped instead of written to a descriptor number that may belong
    // to something else by then.
    std::shared_mutex sessionGate;
    bool sessionOpen = false;  // guarded by sessionGate: written exclusive, read shared
    // Set once by mount(); read by any thread and by the termination signal handler, hence
    // atomic.
    std::atomic<fuse_session*> session{nullptr};
    // Set by the INIT callback: the kernel offered parallel directory operations and the host
    // wants them. The first answer to the kernel (INIT's) is then made to say so (Lifecycle.cpp).
    std::atomic<bool> wantsParallelDirops{false};
    std::atomic<bool> initAnswered{false};
    // The largest read the kernel may ask for, from the mount option max_read (0: none given).
    // libfuse refuses the kernel's INIT unless the INIT callback states the same limit as the
    // option, so mount() keeps it here for that callback.
    std::uint32_t maxRead = 0;

    // Runs `send` (a fuse_reply_* call) unless the session is closed. Returns its result, or
    // -ENOTCONN when the answer was dropped.
    template <class F>
    int sendToKernel(F&& send) {
        std::shared_lock lock(sessionGate);
        if (!sessionOpen) return -ENOTCONN;
        return send();
    }
    // Makes the kernel drop the attributes it keeps of a node and ask for them again (its pages
    // stay; a changed size then trims them). A node the kernel does not know is left alone.
    void invalidateAttributes(std::uint64_t nodeID);

    // ---- Lifecycle (Lifecycle.cpp) ----
    // The lifecycle calls only: probeAndLoad, activate, mount, loop and deactivate run one
    // after another, never at the same time. loop() may run on a thread of its own, started
    // after mount() returned and joined before deactivate() (thread start and join order the
    // accesses); no kernel callback touches these.
    std::string mountPoint;
    bool mounted = false;  // the kernel mount exists (as far as we know)
    bool volumeMounted = false;
    bool loaded = false;
    bool activated = false;
    pthread_t loopThread{};  // written by loop() before its watcher starts, read by the watcher
    std::once_flag deactivation;
    // Set by requestExit() and the termination signal handler from any thread; read by loop().
    std::atomic<bool> exitRequested{false};

    // Takes the mount away after the loop ended; no answer reaches the kernel after this.
    void unmountKernel();
    // Unmounts, then asks the volume to unmount and deactivate, and unloads the resource; once.
    void deactivateOnce();
};

}  // namespace veldrin::fuse
