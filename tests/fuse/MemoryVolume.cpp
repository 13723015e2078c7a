// The in-memory volume the FUSE host's tests mount. It implements every operation of the volume
// interface, with call counts and injectable failures, in one file on purpose: a test's
// expectation is checked against this one model, and the model is read as a whole.
#include "tests/fuse/MemoryVolume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "platform/errors/Errno.h"

namespace veldrin::fuse::test {

namespace {

fs::Timespec now() {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

std::uint32_t typeBits(fs::ItemType type) {
    switch (type) {
        case fs::ItemType::Directory:
            return S_IFDIR;
        case fs::ItemType::SymbolicLink:
            return S_IFLNK;
        default:
            return S_IFREG;
    }
}

template <class T>
T valueFor(err::Code code) {
    if constexpr (std::is_same_v<T, fs::OptionalError>) {
        return fs::errorForPOSIXError(code);
    } else {
        return T{};
    }
}

fs::Error error(err::Code code) {
    return fs::errorForPOSIXError(code);
}

// Empty parts are dropped, so /a//b/ gives a and b, while an empty path and / give no parts, which
// find() takes as the root.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

MemoryVolume::MemoryVolume(unsigned workers)
    : fs::Volume(fs::FileName::fromString("memory")),
      root_(std::make_shared<MemoryItem>(fs::kRootDirectoryItemID, fs::ItemType::Directory)) {
    root_->mode = 0755;
    root_->linkCount = 2;
    root_->parent = fs::kParentOfRootItemID;
    root_->modifyTime = root_->accessTime = root_->changeTime = now();
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { workerMain(); });
}

namespace {
// Set on a worker whose task dropped the last reference to its volume.
thread_local bool volumeGoneUnderThisWorker = false;
}  // namespace

MemoryVolume::~MemoryVolume() {
    {
        std::lock_guard lock(queueMutex_);
        // Set under queueMutex_, so a worker between testing its condition and going to sleep
        // cannot miss the notification.
        stopping_ = true;
    }
    queueChanged_.notify_all();
    // The last reference may go with a reply that a worker of this volume is finishing (the
    // host's state holds the volume): that worker cannot be joined from itself, and it leaves its
    // loop without touching the volume again.
    for (auto& t : workers_) {
        // This branch runs on the very worker whose task is ending, so the thread-local flag lands
        // where workerMain() will look for it. That look does not go through the volume, which no
        // longer exists by then.
        if (t.get_id() == std::this_thread::get_id()) {
            volumeGoneUnderThisWorker = true;
            t.detach();
        } else {
            t.join();
        }
    }
}

void MemoryVolume::submit(std::function<void()> task) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(task));
    }
    queueChanged_.notify_one();
}

void MemoryVolume::workerMain() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queueMutex_);
            queueChanged_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // The wait ends with an empty queue only when stopping_ is set. Tasks queued before
            // that are still run, so shutting down does not throw operations away.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without queueMutex_, so a reply may submit further operations while the other
        // workers go on taking tasks.
        task();
        // The task (and with it any reply it did not call) goes away here, and perhaps the
        // volume with it.
        task = nullptr;
        // Must come before the next turn of the loop, which would lock queueMutex_ in a destroyed
        // volume.
        if (volumeGoneUnderThisWorker) return;
    }
}

template <class... Args, class Compute>
void MemoryVolume::perform(const std::string& operation, fs::Reply<Args...> reply,
                           Compute compute) {
    std::chrono::milliseconds delay{0};
    err::Code code;
    ReplyMode mode = ReplyMode::Once;
    {
        std::lock_guard lock(mutex_);
        ++calls_[operation];
        int active = ++active_[operation];
        maxActive_[operation] = std::max(maxActive_[operation], active);
        if (auto it = delays_.find(operation); it != delays_.end()) delay = it->second;
        if (auto it = errors_.find(operation); it != errors_.end()) code = it->second;
        if (auto it = replyModes_.find(operation); it != replyModes_.end()) mode = it->second;
    }
    submit([this, operation, reply, compute, delay, code, mode]() mutable {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::tuple<Args...> result =
            code ? std::tuple<Args...>(valueFor<Args>(code)...) : compute();
        {
            std::lock_guard lock(mutex_);
            --active_[operation];
        }
        if (mode == ReplyMode::Never) return;  // the reply is dropped with this task
        std::apply(reply, result);
        if (mode == ReplyMode::Twice) std::apply(reply, result);
    });
}

// ---- Set-up, hooks, observations ----

MemoryItemPtr MemoryVolume::add(const std::string& path, fs::ItemType type) {
    std::lock_guard lock(mutex_);
    auto parts = split(path);
    MemoryItemPtr directory = root_;
    // The parts before the last are directories and are made when missing: for a/b/c.txt, a and b
    // are created or reused, then c.txt is added to b. The path needs at least one part.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // operator[] puts an empty pointer under a new name, and child refers to that slot, so the
        // assignment below stores the new directory in the tree.
        auto& child = directory->children[parts[i]];
        if (!child) {
            child = std::make_shared<MemoryItem>(nextID_++, fs::ItemType::Directory);
            child->mode = 0755;
            child->linkCount = 2;
            child->parent = directory->id;
            child->modifyTime = child->accessTime = child->changeTime = now();
            touchDirectory(*directory);
        }
        directory = child;
    }
    auto item = std::make_shared<MemoryItem>(nextID_++, type);
    item->mode = type == fs::ItemType::Directory ? 0755 : 0644;
    item->linkCount = type == fs::ItemType::Directory ? 2 : 1;
    item->parent = directory->id;
    item->modifyTime = item->accessTime = item->changeTime = now();
    // An item already under this name is replaced by the new one, which has a new id. Set-up does
    // not go through perform(), so it adds to no call count.
    directory->children[parts.back()] = item;
    touchDirectory(*directory);
    return item;
}

MemoryItemPtr MemoryVolume::addFile(const std::string& path, const std::string& contents) {
    auto item = add(path, fs::ItemType::File);
    std::lock_guard lock(mutex_);
    item->data.assign(contents.begin(), contents.end());
    return item;
}

MemoryItemPtr MemoryVolume::addDirectory(const std::string& path) {
    return add(path, fs::ItemType::Directory);
}

MemoryItemPtr MemoryVolume::find(const std::string& path) {
    std::lock_guard lock(mutex_);
    MemoryItemPtr item = root_;
    for (const auto& part : split(path)) {
        auto it = item->children.find(part);
        if (it == item->children.end()) return nullptr;
        item = it->second;
    }
    return item;
}

std::string MemoryVolume::contents(const std::string& path) {
    auto item = find(path);
    if (!item) return {};
    std::lock_guard lock(mutex_);
    return std::string(item->data.begin(), item->data.end());
}

void MemoryVolume::setDelay(const std::string& operation, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[operation] = delay;
}

void MemoryVolume::setError(const std::string& operation, err::Code code) {
    std::lock_guard lock(mutex_);
    if (!code) {
        errors_.erase(operation);
    } else {
        errors_[operation] = code;
    }
}

void MemoryVolume::setReplyMode(const std::string& operation, ReplyMode mode) {
    std::lock_guard lock(mutex_);
    replyModes_[operation] = mode;
}

void MemoryVolume::setUnconsumedAttributes(std::uint64_t bits) {
    std::lock_guard lock(mutex_);
    unconsumed_ = bits;
}

void MemoryVolume::setActivationError(err::Code code) {
    std::lock_guard lock(mutex_);
    activationError_ = code;
}

// A call counts from the moment it comes in, before its reply. A name that no operation uses also
// gives 0, so a misspelt one looks like an operation never called.
int MemoryVolume::calls(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

int MemoryVolume::maxConcurrent(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto it = maxActive_.find(operation);
    return it == maxActive_.end() ? 0 : it->second;
}

std::vector<MemoryVolume::EnumerateCall> MemoryVolume::enumerateCalls() const {
    std::lock_guard lock(mutex_);
    return enumerateCalls_;
}

std::vector<MemoryVolume::RenameCall> MemoryVolume::renameCalls() const {
    std::lock_guard lock(mutex_);
    return renameCalls_;
}

std::vector<MemoryVolume::OpenCall> MemoryVolume::openCalls() const {
    std::lock_guard lock(mutex_);
    return openCalls_;
}

std::map<fs::ItemID, int> MemoryVolume::reclaimed() const {
    std::lock_guard lock(mutex_);
    return reclaimed_;
}

std::optional<fs::SetAttributesRequest> MemoryVolume::lastSetAttributes() const {
    std::lock_guard lock(mutex_);
    return lastSetAttributes_;
}

std::int64_t MemoryVolume::largestRead() const {
    std::lock_guard lock(mutex_);
    return largestRead_;
}

void MemoryVolume::resetCounters() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    maxActive_.clear();
    largestRead_ = 0;
    enumerateCalls_.clear();
    renameCalls_.clear();
    openCalls_.clear();
    reclaimed_.clear();
    lastSetAttributes_.reset();
}

// Gives null for a null item and for one of another type. Operations that need the item test this
// inside their task, so the error goes out through the normal reply.
MemoryItemPtr MemoryVolume::cast(const fs::ItemPtr& item) {
    return std::dynamic_pointer_cast<MemoryItem>(item);
}

// Call with mutex_ held. The generation is what enumerateDirectory() returns as its verifier, so a
// change of the directory's entries must come through here to be noticed.
void MemoryVolume::touchDirectory(MemoryItem& directory) {
    ++directory.generation;
    directory.modifyTime = directory.changeTime = now();
}

// Call with mutex_ held, since it reads fields that other tasks change.
fs::ItemAttributes MemoryVolume::attributesOf(const MemoryItem& item) const {
    fs::ItemAttributes a;
    a.setType(item.type);
    // The type bits are joined to the 12 permission bits: a directory with 0755 gives 040755, a
    // file with 0644 gives 0100644. typeBits() reports kinds other than directory and symbolic
    // link as regular files.
    a.setMode(typeBits(item.type) | (item.mode & 07777));
    a.setLinkCount(item.linkCount);
    a.setUID(getuid());
    a.setGID(getgid());
    std::uint64_t size =
        item.type == fs::ItemType::SymbolicLink ? item.linkTarget.size() : item.data.size();
    a.setSize(size);
    a.setAllocSize(size);
    a.setFileID(item.id);
    a.setParentID(item.parent);
    a.setAccessTime(item.accessTime);
    a.setModifyTime(item.modifyTime);
    a.setChangeTime(item.changeTime);
    a.setBirthTime(item.changeTime);
    return a;
}

// ---- Volume ----

fs::VolumeSupportedCapabilities MemoryVolume::supportedVolumeCapabilities() const {
    fs::VolumeSupportedCapabilities c;
    c.supports64BitObjectIDs = true;
    c.supportsHiddenFiles = true;
    c.doesNotSupportVolumeSizes = true;
    return c;
}

fs::StatFSResult MemoryVolume::volumeStatistics() const {
    fs::StatFSResult r;
    r.fileSystemTypeName = "veldrinsftp";
    r.blockSize = 4096;
    r.ioSize = 1048576;
    return r;
}

void MemoryVolume::activate(const fs::TaskOptions&,
                            fs::Reply<fs::ItemPtr, fs::OptionalError> reply) {
    perform("activate", std::move(reply), [this]() -> std::tuple<fs::ItemPtr, fs::OptionalError> {
        std::lock_guard lock(mutex_);
        if (activationError_) return {nullptr, error(activationError_)};
        return {root_, std::nullopt};
    });
}

// Like mount() and synchronize(), this changes nothing in the model, but going through perform()
// still counts it and lets a test delay it, make it fail or hold back its reply.
void MemoryVolume::deactivate(const fs::TaskOptions&, fs::Reply<fs::OptionalError> reply) {
    perform("deactivate", std::move(reply), [] { return std::make_tuple(fs::OptionalError{}); });
}

void MemoryVolume::mount(const fs::TaskOptions&, fs::Reply<fs::OptionalError> reply) {
    perform("mount", std::move(reply), [] { return std::make_tuple(fs::OptionalError{}); });
}

void MemoryVolume::unmount(fs::Reply<> reply) {
    perform("unmount", std::move(reply), [] { return std::tuple<>(); });
}

void MemoryVolume::synchronize(int, fs::Reply<fs::OptionalError> reply) {
    perform("synchronize", std::move(reply), [] { return std::make_tuple(fs::OptionalError{}); });
}

void MemoryVolume::getAttributes(
    const fs::GetAttributesRequest&, const fs::ItemPtr& item,
    fs::Reply<std::optional<fs::ItemAttributes>, fs::OptionalError> reply) {
    // Cast here and captured by value: the task then holds the item itself, which stays alive even
    // if it is removed from the tree before a worker gets to it.
    auto node = cast(item);
    perform("getAttributes", std::move(reply),
            [this, node]() -> std::tuple<std::optional<fs::ItemAttributes>, fs::OptionalError> {
                if (!node) return {std::nullopt, error(err::kENOENT)};
                std::lock_guard lock(mutex_);
                return {attributesOf(*node), std::nullopt};
            });
}

void MemoryVolume::setAttributes(
    fs::SetAttributesRequest& request, const fs::ItemPtr& item,
    fs::Reply<std::optional<fs::ItemAttributes>, fs::OptionalError> reply) {
    auto node = cast(item);
    std::uint64_t unconsumed;
    {
        std::lock_guard lock(mutex_);
        unconsumed = unconsumed_;
        // Copied before anything is marked consumed, and outside the task, so a test sees the
        // request as it arrived even when an error is injected.
        lastSetAttributes_ = request;
    }
    // The request is only a reference to the caller's object, so it is marked now and not in the
    // task. With mode and size valid and the size bit in unconsumed, only mode is marked. change
    // is copied afterwards and so carries the marks to the worker.
    request.markConsumed(request.validMask() & ~unconsumed);
    fs::SetAttributesRequest change = request;
    perform(
        "setAttributes", std::move(reply),
        [this, node, change]() -> std::tuple<std::optional<fs::ItemAttributes>, fs::OptionalError> {
            if (!node) return {std::nullopt, error(err::kENOENT)};
            std::lock_guard lock(mutex_);
            // Fields are applied by their consumed mark, not by their valid bit, so an attribute
            // reported as unconsumed is really left alone.
            if (change.wasConsumed(fs::attr::kMode)) node->mode = change.mode() & 07777;
            // Growing the file fills the new part with zero bytes, as truncate() does.
            if (change.wasConsumed(fs::attr::kSize)) node->data.resize(change.size());
            if (change.wasConsumed(fs::attr::kAccessTime)) node->accessTime = change.accessTime();
            if (change.wasConsumed(fs::attr::kModifyTime)) node->modifyTime = change.modifyTime();
            node->changeTime = now();
            return {attributesOf(*node), std::nullopt};
        });
}

void MemoryVolume::lookupItem(
    const fs::FileName& name, const fs::ItemPtr& directory,
    fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply) {
    auto dir = cast(directory);
    perform("lookupItem", std::move(reply),
            [this, dir,
             name]() -> std::tuple<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> {
                // A name without a text form cannot match a child, so it is simply not found; the
                // operations that change a directory answer EINVAL instead.
                auto text = name.string();
                if (!dir || !text) return {nullptr, std::nullopt, error(err::kENOENT)};
                std::lock_guard lock(mutex_);
                auto it = dir->children.find(*text);
                if (it == dir->children.end()) return {nullptr, std::nullopt, error(err::kENOENT)};
                return {it->second, name, std::nullopt};
            });
}

// Only keeps count by item id; the item stays in the tree and can be looked up again. A count of 2
// for an id means that it was reclaimed twice.
void MemoryVolume::reclaimItem(const fs::ItemPtr& item, fs::Reply<fs::OptionalError> reply) {
    auto node = cast(item);
    perform("reclaimItem", std::move(reply), [this, node] {
        std::lock_guard lock(mutex_);
        if (node) ++reclaimed_[node->id];
        return std::make_tuple(fs::OptionalError{});
    });
}

void MemoryVolume::readSymbolicLink(
    const fs::ItemPtr& item, fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) {
    auto node = cast(item);
    perform("readSymbolicLink", std::move(reply),
            [this, node]() -> std::tuple<std::optional<fs::FileName>, fs::OptionalError> {
                std::lock_guard lock(mutex_);
                if (!node || node->type != fs::ItemType::SymbolicLink)
                    return {std::nullopt, error(err::kEINVAL)};
                return {fs::FileName::fromString(node->linkTarget), std::nullopt};
            });
}

void MemoryVolume::createItem(
    const fs::FileName& name, fs::ItemType type, const fs::ItemPtr& directory,
    fs::SetAttributesRequest& attributes,
    fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply) {
    auto dir = cast(directory);
    std::optional<std::uint32_t> mode;
    // Mode is the one attribute taken from the request. It is read and marked here, on the
    // caller's thread, because the task keeps no reference to attributes. Without a valid mode the
    // default is 0755 for a directory and 0644 for a file.
    if (attributes.isValid(fs::attr::kMode)) {
        mode = attributes.mode() & 07777;
        attributes.markConsumed(fs::attr::kMode);
    }
    perform("createItem", std::move(reply),
            [this, dir, name, type,
             mode]() -> std::tuple<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> {
                auto text = name.string();
                if (!text) return {nullptr, std::nullopt, error(err::kEINVAL)};
                if (type != fs::ItemType::File && type != fs::ItemType::Directory)
                    return {nullptr, std::nullopt, error(err::kENOTSUP)};
                std::lock_guard lock(mutex_);
                if (!dir) return {nullptr, std::nullopt, error(err::kENOENT)};
                if (dir->children.count(*text)) return {nullptr, std::nullopt, error(err::kEEXIST)};
                auto item = std::make_shared<MemoryItem>(nextID_++, type);
                item->mode = mode.value_or(type == fs::ItemType::Directory ? 0755 : 0644);
                item->linkCount = type == fs::ItemType::Directory ? 2 : 1;
                item->parent = dir->id;
                item->modifyTime = item->accessTime = item->changeTime = now();
                dir->children[*text] = item;
                touchDirectory(*dir);
                return {item, name, std::nullopt};
            });
}

void MemoryVolume::createSymbolicLink(
    const fs::FileName& name, const fs::ItemPtr& directory, fs::SetAttributesRequest&,
    const fs::FileName& contents,
    fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply) {
    auto dir = cast(directory);
    perform(
        "createSymbolicLink", std::move(reply),
        [this, dir, name,
         contents]() -> std::tuple<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> {
            auto text = name.string();
            if (!text || !dir) return {nullptr, std::nullopt, error(err::kEINVAL)};
            std::lock_guard lock(mutex_);
            if (dir->children.count(*text)) return {nullptr, std::nullopt, error(err::kEEXIST)};
            auto item = std::make_shared<MemoryItem>(nextID_++, fs::ItemType::SymbolicLink);
            item->mode = 0777;
            item->linkTarget = contents.bytes();
            item->parent = dir->id;
            item->modifyTime = item->accessTime = item->changeTime = now();
            dir->children[*text] = item;
            touchDirectory(*dir);
            return {item, name, std::nullopt};
        });
}

void MemoryVolume::createLink(const fs::ItemPtr& item, const fs::FileName& name,
                              const fs::ItemPtr& directory,
                              fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) {
    auto node = cast(item);
    auto dir = cast(directory);
    perform(
        "createLink", std::move(reply),
        [this, node, dir, name]() -> std::tuple<std::optional<fs::FileName>, fs::OptionalError> {
            auto text = name.string();
            if (!text || !dir || !node) return {std::nullopt, error(err::kEINVAL)};
            std::lock_guard lock(mutex_);
            if (dir->children.count(*text)) return {std::nullopt, error(err::kEEXIST)};
            // Both names now lead to the same MemoryItem, so data, mode and id are shared, and a
            // file with one link goes to 2. parent is left as it was.
            dir->children[*text] = node;
            ++node->linkCount;
            touchDirectory(*dir);
            return {name, std::nullopt};
        });
}

void MemoryVolume::removeItem(const fs::ItemPtr& item, const fs::FileName& name,
                              const fs::ItemPtr& directory, fs::Reply<fs::OptionalError> reply) {
    auto node = cast(item);
    auto dir = cast(directory);
    perform("removeItem", std::move(reply), [this, node, dir, name] {
        auto text = name.string();
        std::lock_guard lock(mutex_);
        if (!text || !dir || !node) return std::make_tuple(fs::OptionalError(error(err::kEINVAL)));
        auto it = dir->children.find(*text);
        // The name must still lead to the item that the caller means; if another item has taken
        // the name in the meantime, that one is not removed by mistake.
        if (it == dir->children.end() || it->second != node)
            return std::make_tuple(fs::OptionalError(error(err::kENOENT)));
        if (node->type == fs::ItemType::Directory && !node->children.empty())
            return std::make_tuple(fs::OptionalError(error(err::kENOTEMPTY)));
        // Only the name goes. Whoever still holds the item can read and write it, as with an open
        // file that has been unlinked.
        dir->children.erase(it);
        if (node->linkCount > 0) --node->linkCount;
        touchDirectory(*dir);
        return std::make_tuple(fs::OptionalError{});
    });
}

void MemoryVolume::renameItem(const fs::ItemPtr& item, const fs::ItemPtr& sourceDirectory,
                              const fs::FileName& sourceName, const fs::FileName& destinationName,
                              const fs::ItemPtr& destinationDirectory, const fs::ItemPtr& overItem,
                              fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) {
    auto node = cast(item);
    auto from = cast(sourceDirectory);
    auto to = cast(destinationDirectory);
    auto over = cast(overItem);
    {
        std::lock_guard lock(mutex_);
        // Recorded when the call comes in, so renames that fail later are listed too. A null item
        // is written as id 0. overItem serves only this record: the task finds what it replaces by
        // name.
        renameCalls_.push_back({node ? node->id : 0, over ? over->id : 0, destinationName.bytes()});
    }
    perform("renameItem", std::move(reply),
            [this, node, from, to, sourceName,
             destinationName]() -> std::tuple<std::optional<fs::FileName>, fs::OptionalError> {
                auto source = sourceName.string();
                auto destination = destinationName.string();
                if (!source || !destination || !node || !from || !to)
                    return {std::nullopt, error(err::kEINVAL)};
                std::lock_guard lock(mutex_);
                auto it = from->children.find(*source);
                if (it == from->children.end() || it->second != node)
                    return {std::nullopt, error(err::kENOENT)};
                auto existing = to->children.find(*destination);
                if (existing != to->children.end()) {
                    // Both names already lead to the same item: success without any change, as
                    // POSIX asks of rename(), and no name is removed.
                    if (existing->second == node) return {destinationName, std::nullopt};
                    if (existing->second->type == fs::ItemType::Directory &&
                        !existing->second->children.empty())
                        return {std::nullopt, error(err::kENOTEMPTY)};
                    if (existing->second->linkCount > 0) --existing->second->linkCount;
                }
                from->children.erase(*source);
                // The assignment overwrites the entry found above. In a rename within one
                // directory, from and to are the same item, and its generation rises by 2.
                to->children[*destination] = node;
                node->parent = to->id;
                touchDirectory(*from);
                touchDirectory(*to);
                return {destinationName, std::nullopt};
            });
}

void MemoryVolume::enumerateDirectory(const fs::ItemPtr& directory, std::uint64_t cookie,
                                      std::uint64_t verifier,
                                      std::optional<fs::GetAttributesRequest> attributes,
                                      std::shared_ptr<fs::DirectoryEntryPacker> packer,
                                      fs::Reply<std::uint64_t, fs::OptionalError> reply) {
    auto dir = cast(directory);
    bool withAttributes = attributes.has_value();
    perform(
        "enumerateDirectory", std::move(reply),
        [this, dir, cookie, verifier, withAttributes,
         packer]() -> std::tuple<std::uint64_t, fs::OptionalError> {
            if (!dir || dir->type != fs::ItemType::Directory)
                return {verifier, error(err::kENOTDIR)};
            struct Entry {
                std::string name;
                MemoryItemPtr item;
                fs::ItemAttributes attributes;
            };
            std::vector<Entry> entries;
            std::uint64_t generation;
            {
                std::lock_guard lock(mutex_);
                // Names, attributes and generation are copied under one lock, so they belong
                // together. The packer is then called without mutex_, and entries added or removed
                // meanwhile do not reach this listing.
                generation = dir->generation;
                for (const auto& [name, child] : dir->children)
                    entries.push_back({name, child, attributesOf(*child)});
            }
            std::size_t packed = 0;
            // The cookie is the index of the first entry to send. If the packer takes two of five
            // entries starting at 0, they carry the cookies 1 and 2, and a call with cookie 2 goes
            // on at the third. A cookie past the end packs nothing.
            for (std::uint64_t i = cookie; i < entries.size(); ++i) {
                const Entry& e = entries[i];
                if (!packer->packEntry(fs::FileName::fromString(e.name), e.item->type, e.item->id,
                                       i + 1, withAttributes ? &e.attributes : nullptr, e.item)) {
                    break;
                }
                ++packed;
            }
            std::lock_guard lock(mutex_);
            // Keeps the verifier received beside the current generation, so a test can compare
            // them; the volume itself does not reject an old one.
            enumerateCalls_.push_back(
                {dir->id, cookie, verifier, generation, packed, withAttributes});
            return {generation, std::nullopt};
        });
}

void MemoryVolume::openItem(const fs::ItemPtr& item, fs::OpenModes modes,
                            fs::Reply<fs::OptionalError> reply) {
    auto node = cast(item);
    {
        std::lock_guard lock(mutex_);
        // The last field is false for an open and true for a close, which closeItem() adds to the
        // same list. Recorded before queueing, so the list does not depend on when the workers run
        // the tasks.
        openCalls_.push_back({node ? node->id : 0, modes, false});
    }
    perform("openItem", std::move(reply), [] { return std::make_tuple(fs::OptionalError{}); });
}

void MemoryVolume::closeItem(const fs::ItemPtr& item, fs::OpenModes modes,
                             fs::Reply<fs::OptionalError> reply) {
    auto node = cast(item);
    {
        std::lock_guard lock(mutex_);
        openCalls_.push_back({node ? node->id : 0, modes, true});
    }
    perform("closeItem", std::move(reply), [] { return std::make_tuple(fs::OptionalError{}); });
}

void MemoryVolume::read(const fs::ItemPtr& item, std::int64_t offset, std::int64_t length,
                        std::shared_ptr<fs::MutableFileDataBuffer> buffer,
                        fs::Reply<std::size_t, fs::OptionalError> reply) {
    auto node = cast(item);
    perform("read", std::move(reply),
            [this, node, offset, length, buffer]() -> std::tuple<std::size_t, fs::OptionalError> {
                if (!node) return {0, error(err::kENOENT)};
                std::lock_guard lock(mutex_);
                largestRead_ = std::max(largestRead_, length);
                if (offset < 0 || static_cast<std::size_t>(offset) >= node->data.size())
                    return {0, std::nullopt};
                std::size_t count = std::min<std::size_t>(
                    {static_cast<std::size_t>(std::max<std::int64_t>(length, 0)),
                     node->data.size() - static_cast<std::size_t>(offset), buffer->length()});
                std::memcpy(buffer->bytes(), node->data.data() + offset, count);
                return {count, std::nullopt};
            });
}

void MemoryVolume::write(std::vector<std::uint8_t> contents, const fs::ItemPtr& item,
                         std::int64_t offset, fs::Reply<std::size_t, fs::OptionalError> reply) {
    auto node = cast(item);
    // Shared and not captured directly, because perform() copies compute into its task and would
    // copy the bytes along with it.
    auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(contents));
    perform("write", std::move(reply),
            [this, node, offset, data]() -> std::tuple<std::size_t, fs::OptionalError> {
                if (!node) return {0, error(err::kENOENT)};
                std::lock_guard lock(mutex_);
                // A write past the end leaves a gap of zero bytes: 3 bytes at offset 10 of a
                // 5-byte file make end 13 and leave bytes 5 to 9 zero. A write that stays within
                // the file keeps its size.
                std::size_t end = static_cast<std::size_t>(offset) + data->size();
                if (node->data.size() < end) node->data.resize(end);
                std::copy(data->begin(), data->end(), node->data.begin() + offset);
                node->modifyTime = node->changeTime = now();
                return {data->size(), std::nullopt};
            });
}

void MemoryVolume::getXattr(
    const fs::FileName& name, const fs::ItemPtr& item,
    fs::Reply<std::optional<std::vector<std::uint8_t>>, fs::OptionalError> reply) {
    auto node = cast(item);
    perform("getXattr", std::move(reply),
            [this, node,
             name]() -> std::tuple<std::optional<std::vector<std::uint8_t>>, fs::OptionalError> {
                auto text = name.string();
                std::lock_guard lock(mutex_);
                if (!node || !text) return {std::nullopt, error(err::kENOATTR)};
                auto it = node->xattrs.find(*text);
                if (it == node->xattrs.end()) return {std::nullopt, error(err::kENOATTR)};
                return {it->second, std::nullopt};
            });
}

void MemoryVolume::setXattr(const fs::FileName& name,
                            std::optional<std::vector<std::uint8_t>> value, const fs::ItemPtr& item,
                            fs::SetXattrPolicy policy, fs::Reply<fs::OptionalError> reply) {
    auto node = cast(item);
    perform("setXattr", std::move(reply), [this, node, name, value, policy] {
        auto text = name.string();
        if (!text || !node) return std::make_tuple(fs::OptionalError(error(err::kEINVAL)));
        std::lock_guard lock(mutex_);
        bool exists = node->xattrs.count(*text) > 0;
        // The test of exists and the change happen under one lock. MustCreate fails on a present
        // attribute, MustReplace and Delete on an absent one. Delete returns from its own case, so
        // the store after the switch is not reached.
        switch (policy) {
            case fs::SetXattrPolicy::MustCreate:
                if (exists) return std::make_tuple(fs::OptionalError(error(err::kEEXIST)));
                break;
            case fs::SetXattrPolicy::MustReplace:
                if (!exists) return std::make_tuple(fs::OptionalError(error(err::kENOATTR)));
                break;
            case fs::SetXattrPolicy::Delete:
                if (!exists) return std::make_tuple(fs::OptionalError(error(err::kENOATTR)));
                node->xattrs.erase(*text);
                return std::make_tuple(fs::OptionalError{});
            case fs::SetXattrPolicy::AlwaysSet:
                break;
        }
        // A missing value is stored as an empty attribute, which getXattr() then finds with length
        // 0.
        node->xattrs[*text] = value.value_or(std::vector<std::uint8_t>{});
        return std::make_tuple(fs::OptionalError{});
    });
}

void MemoryVolume::listXattrs(
    const fs::ItemPtr& item,
    fs::Reply<std::optional<std::vector<fs::FileName>>, fs::OptionalError> reply) {
    auto node = cast(item);
    perform(
        "listXattrs", std::move(reply),
        [this, node]() -> std::tuple<std::optional<std::vector<fs::FileName>>, fs::OptionalError> {
            std::vector<fs::FileName> names;
            std::lock_guard lock(mutex_);
            if (node) {
                for (const auto& entry : node->xattrs)
                    names.push_back(fs::FileName::fromString(entry.first));
            }
            return {names, std::nullopt};
        });
}

// ---- File system ----

void MemoryFileSystem::probeResource(const std::shared_ptr<fs::Resource>& resource,
                                     fs::Reply<fs::ProbeResult, fs::OptionalError> reply) {
    // Answers on the caller's thread before returning, with no delay or injected error, unlike the
    // volume's operations.
    ++probes;
    auto url = std::dynamic_pointer_cast<fs::GenericURLResource>(resource);
    if (url && (url->url().rfind("sftp://", 0) == 0 || url->url().rfind("mem://", 0) == 0)) {
        reply(fs::ProbeResult::usable("memory", fs::ContainerIdentifier{}), std::nullopt);
    } else {
        reply(fs::ProbeResult::notRecognized(), std::nullopt);
    }
}

void MemoryFileSystem::loadResource(const std::shared_ptr<fs::Resource>&, const fs::TaskOptions&,
                                    fs::Reply<fs::VolumePtr, fs::OptionalError> reply) {
    ++loads;
    reply(volume_, std::nullopt);
}

void MemoryFileSystem::unloadResource(const std::shared_ptr<fs::Resource>&, const fs::TaskOptions&,
                                      fs::Reply<fs::OptionalError> reply) {
    ++unloads;
    reply(std::nullopt);
}

}  // namespace veldrin::fuse::test
