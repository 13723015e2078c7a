#include "platform/fuse/Core.h"

namespace veldrin::fuse {

const log::Logger& logger() {
    static const log::Logger instance("dev.veldrin.fs", "host");
    return instance;
}

namespace {

fs::OpenModes openModes(const FuseHost::Core::NodeEntry& node) {
    fs::OpenModes m = 0;
    if (node.readers > 0) m |= fs::open_mode::kRead;
    if (node.writers > 0) m |= fs::open_mode::kWrite;
    return m;
}

}  // namespace

FuseHost::Core::~Core() {
    if (session != nullptr) fuse_session_destroy(session);
    for (FileHandle* h : fileHandles) delete h;
    for (DirectoryHandle* h : directoryHandles) delete h;
}

// ---- Node table ----

fs::ItemPtr FuseHost::Core::itemFor(std::uint64_t nodeID) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(nodeID);
    return it == nodes.end() ? nullptr : it->second.item;
}

void FuseHost::Core::addLookup(std::uint64_t nodeID, const fs::ItemPtr& item, const NameKey& name) {
    if (nodeID == FUSE_ROOT_ID) return;  // the root is never forgotten
    std::lock_guard lock(nodesMutex);
    NodeEntry& node = nodes[nodeID];
    // The kernel knows one item per node id; the volume hands out one item per id, so an
    // existing entry already holds it.
    if (!node.item) node.item = item;
    ++node.lookups;
    names.remember(name, nodeID, node.item);
}

void FuseHost::Core::forget(std::uint64_t nodeID, std::uint64_t count) {
    if (nodeID == FUSE_ROOT_ID) return;
    fs::ItemPtr reclaimed;
    {
        std::lock_guard lock(nodesMutex);
        auto it = nodes.find(nodeID);
        if (it == nodes.end()) return;
        NodeEntry& node = it->second;
        node.lookups = count >= node.lookups ? 0 : node.lookups - count;
        if (node.lookups == 0) {
            reclaimed = std::move(node.item);
            names.forgetNode(nodeID);
            nodes.erase(it);
        }
    }
    if (reclaimed) {
        volume->reclaimItem(reclaimed, fs::Reply<fs::OptionalError>(
                                           "reclaimItem", [](const fs::OptionalError&) {}));
    }
}

fs::OpenModes FuseHost::Core::addOpen(std::uint64_t nodeID, fs::OpenModes modes) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(nodeID);
    if (it == nodes.end()) return modes;
    NodeEntry& node = it->second;
    if (modes & fs::open_mode::kRead) ++node.readers;
    if (modes & fs::open_mode::kWrite) ++node.writers;
    return openModes(node);
}

fs::OpenModes FuseHost::Core::removeOpen(std::uint64_t nodeID, fs::OpenModes modes) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(nodeID);
    if (it == nodes.end()) return 0;
    NodeEntry& node = it->second;
    if ((modes & fs::open_mode::kRead) && node.readers > 0) --node.readers;
    if ((modes & fs::open_mode::kWrite) && node.writers > 0) --node.writers;
    return openModes(node);
}

void FuseHost::Core::invalidateAttributes(std::uint64_t nodeID) {
    std::shared_lock lock(sessionGate);
    fuse_session* se = session.load();
    // The gate stays held through the notification, so the session cannot be closed in the middle
    // of it.
    if (!sessionOpen || !se) return;
    // A negative offset: the attributes only, no page is touched, so this never waits for a
    // read the volume has yet to answer.
    fuse_lowlevel_notify_inval_inode(se, static_cast<fuse_ino_t>(nodeID), -1, 0);
}

// ---- Outstanding requests ----

void FuseHost::Core::requestStarted() {
    std::lock_guard lock(outstandingMutex);
    ++outstanding;
}

void FuseHost::Core::requestFinished() {
    std::lock_guard lock(outstandingMutex);
    if (outstanding > 0) --outstanding;
    outstandingChanged.notify_all();
}

bool FuseHost::Core::waitForOutstanding(std::chrono::milliseconds limit) {
    std::unique_lock lock(outstandingMutex);
    // False when the limit passes with requests still open. requestFinished notifies on every
    // call, so the predicate decides whether the wait is over.
    return outstandingChanged.wait_for(lock, limit, [&] { return outstanding == 0; });
}

std::size_t FuseHost::Core::outstandingCount() const {
    std::lock_guard lock(outstandingMutex);
    return outstanding;
}

// ---- Interrupted callers ----

void FuseHost::Core::watch(std::function<bool()> check) {
    // Shares ownership of the core, so the watching thread keeps it alive.
    CallerWatch::add(std::shared_ptr<CallerWatch>(shared_from_this(), &callers), std::move(check));
}

}  // namespace veldrin::fuse
