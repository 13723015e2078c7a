// A volume that keeps its tree in memory and implements the whole volume interface, for
// driving the FUSE host through the kernel. It answers every operation from a pool of worker
// threads (optionally after a delay), and has hooks to inject errors, to break the reply rule
// (answer twice, never answer) and to count and record calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/fs/FileSystem.h"

namespace veldrin::fuse::test {

// Children are owned through shared pointers while the way back up is only an ID, so the tree has
// no ownership cycle. An item taken out of its directory's map stays alive for as long as somebody
// still holds a pointer to it.
class MemoryItem : public fs::Item {
  public:
    MemoryItem(fs::ItemID itemID, fs::ItemType itemType) : id(itemID), type(itemType) {}
    // Both the ID and the type are const, so they can be read from any thread without the volume's
    // mutex.
    const fs::ItemID id;
    const fs::ItemType type;
    // Guarded by the volume's mutex.
    std::uint32_t mode = 0644;
    std::uint32_t linkCount = 1;
    // Growing the vector can move its storage, so a pointer into it must not be kept after the
    // mutex is released.
    std::vector<std::uint8_t> data;
    std::string linkTarget;
    // Sorted by the bytes of the name, not by insertion: "B" comes before "a", and a new name can
    // land ahead of a position that a listing has already passed. One item may stand under several
    // names, since the values are shared pointers.
    std::map<std::string, std::shared_ptr<MemoryItem>> children;
    std::uint64_t generation = 1;  // of a directory's listing; raised by every change
    // Holds a single directory, so it cannot describe all the places of an item with several
    // links.
    fs::ItemID parent = 0;
    std::map<std::string, std::vector<std::uint8_t>> xattrs;
    fs::Timespec accessTime{};
    fs::Timespec modifyTime{};
    fs::Timespec changeTime{};
};
using MemoryItemPtr = std::shared_ptr<MemoryItem>;

// Once must stay first: a map's operator[] creates a missing entry as zero, which is Once.
enum class ReplyMode { Once, Twice, Never };

class MemoryVolume : public fs::Volume {
  public:
    struct EnumerateCall {
        fs::ItemID directory;
        std::uint64_t cookie;
        std::uint64_t verifier;
        // The verifier handed to the reply, kept beside the one the host passed in so that a test
        // can check that the next call brings it back.
        std::uint64_t repliedVerifier;
        std::size_t packed;
        bool withAttributes;
    };
    // Stores IDs instead of item pointers, so that recording a call does not prolong an item's
    // life.
    struct RenameCall {
        fs::ItemID item;
        fs::ItemID overItem;  // 0 when none was given
        std::string destinationName;
    };
    // Opens and closes share one record type and one list, which keeps their order relative to
    // each other visible.
    struct OpenCall {
        fs::ItemID item;
        fs::OpenModes modes;
        bool close;
    };

    // A delay occupies its worker, so the pool size limits how much can overlap: with 16 workers
    // all waiting, a seventeenth operation stays queued until one of them finishes.
    explicit MemoryVolume(unsigned workers = 16);
    // The workers have to be joined before the members go away: they use the queue and the tree,
    // and destroying a std::thread that is still joinable ends the process.
    ~MemoryVolume() override;

    // ---- Set-up and hooks (thread-safe) ----
    // Creates a file or directory below the root; `path` is relative ("a/b").
    MemoryItemPtr addFile(const std::string& path, const std::string& contents = "");
    MemoryItemPtr addDirectory(const std::string& path);
    MemoryItemPtr find(const std::string& path);
    std::string contents(const std::string& path);
    // Each operation waits this long in its worker before it replies.
    void setDelay(const std::string& operation, std::chrono::milliseconds delay);
    // The operation fails with `code` (system numbering); 0 clears it.
    void setError(const std::string& operation, err::Code code);
    void setReplyMode(const std::string& operation, ReplyMode mode);
    // Attribute bits that setAttributes leaves unconsumed.
    void setUnconsumedAttributes(std::uint64_t bits);
    void setActivationError(err::Code code);

    // ---- Observations ----
    int calls(const std::string& operation) const;
    int maxConcurrent(const std::string& operation) const;
    // The largest length a read was asked for.
    std::int64_t largestRead() const;
    std::vector<EnumerateCall> enumerateCalls() const;
    std::vector<RenameCall> renameCalls() const;
    std::vector<OpenCall> openCalls() const;
    std::map<fs::ItemID, int> reclaimed() const;
    std::optional<fs::SetAttributesRequest> lastSetAttributes() const;
    void resetCounters();

    // ---- Volume ----
    fs::VolumeSupportedCapabilities supportedVolumeCapabilities() const override;
    fs::StatFSResult volumeStatistics() const override;
    void activate(const fs::TaskOptions& options,
                  fs::Reply<fs::ItemPtr, fs::OptionalError> reply) override;
    void deactivate(const fs::TaskOptions& options, fs::Reply<fs::OptionalError> reply) override;
    void mount(const fs::TaskOptions& options, fs::Reply<fs::OptionalError> reply) override;
    // This reply carries no values, so an error cannot be reported through it.
    void unmount(fs::Reply<> reply) override;
    void synchronize(int flags, fs::Reply<fs::OptionalError> reply) override;
    // The reply may come from a worker after this call has returned, so a task needs its own
    // copies of reference arguments unless the caller keeps them alive.
    void getAttributes(
        const fs::GetAttributesRequest& request, const fs::ItemPtr& item,
        fs::Reply<std::optional<fs::ItemAttributes>, fs::OptionalError> reply) override;
    // The request is taken by non-const reference because the consumed attributes are reported
    // back through it.
    void setAttributes(
        fs::SetAttributesRequest& request, const fs::ItemPtr& item,
        fs::Reply<std::optional<fs::ItemAttributes>, fs::OptionalError> reply) override;
    void lookupItem(
        const fs::FileName& name, const fs::ItemPtr& directory,
        fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply) override;
    void reclaimItem(const fs::ItemPtr& item, fs::Reply<fs::OptionalError> reply) override;
    void readSymbolicLink(const fs::ItemPtr& item,
                          fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) override;
    void createItem(
        const fs::FileName& name, fs::ItemType type, const fs::ItemPtr& directory,
        fs::SetAttributesRequest& attributes,
        fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply) override;
    void createSymbolicLink(
        const fs::FileName& name, const fs::ItemPtr& directory,
        fs::SetAttributesRequest& attributes, const fs::FileName& contents,
        fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply) override;
    void createLink(const fs::ItemPtr& item, const fs::FileName& name, const fs::ItemPtr& directory,
                    fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) override;
    void removeItem(const fs::ItemPtr& item, const fs::FileName& name, const fs::ItemPtr& directory,
                    fs::Reply<fs::OptionalError> reply) override;
    void renameItem(const fs::ItemPtr& item, const fs::ItemPtr& sourceDirectory,
                    const fs::FileName& sourceName, const fs::FileName& destinationName,
                    const fs::ItemPtr& destinationDirectory, const fs::ItemPtr& overItem,
                    fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) override;
    // An empty `attributes` asks for a listing without attributes. The packer is shared so that it
    // survives until the worker has filled it.
    void enumerateDirectory(const fs::ItemPtr& directory, std::uint64_t cookie,
                            std::uint64_t verifier,
                            std::optional<fs::GetAttributesRequest> attributes,
                            std::shared_ptr<fs::DirectoryEntryPacker> packer,
                            fs::Reply<std::uint64_t, fs::OptionalError> reply) override;
    // An item starts with a link count of 1, so this limit leaves room for 999 more links.
    std::int64_t maximumLinkCount() const override { return 1000; }
    std::int64_t maximumNameLength() const override { return 255; }
    bool restrictsOwnershipChanges() const override { return true; }
    bool truncatesLongNames() const override { return false; }
    bool isOpenCloseInhibited() const override { return false; }
    // The value is ignored and the getter stays false, so the host cannot switch open and close
    // calls off.
    void setOpenCloseInhibited(bool) override {}
    void openItem(const fs::ItemPtr& item, fs::OpenModes modes,
                  fs::Reply<fs::OptionalError> reply) override;
    void closeItem(const fs::ItemPtr& item, fs::OpenModes modes,
                   fs::Reply<fs::OptionalError> reply) override;
    // Offset and length are signed but the replied count is not; a negative length must be caught
    // before conversion, as -1 would become the largest size_t.
    void read(const fs::ItemPtr& item, std::int64_t offset, std::int64_t length,
              std::shared_ptr<fs::MutableFileDataBuffer> buffer,
              fs::Reply<std::size_t, fs::OptionalError> reply) override;
    // Taken by value, so the bytes can be moved into the task and do not depend on the caller's
    // buffer.
    void write(std::vector<std::uint8_t> contents, const fs::ItemPtr& item, std::int64_t offset,
               fs::Reply<std::size_t, fs::OptionalError> reply) override;
    bool xattrOperationsInhibited() const override { return false; }
    void setXattrOperationsInhibited(bool) override {}
    void getXattr(
        const fs::FileName& name, const fs::ItemPtr& item,
        fs::Reply<std::optional<std::vector<std::uint8_t>>, fs::OptionalError> reply) override;
    // A missing value and an empty one are different requests: an attribute may exist with zero
    // bytes.
    void setXattr(const fs::FileName& name, std::optional<std::vector<std::uint8_t>> value,
                  const fs::ItemPtr& item, fs::SetXattrPolicy policy,
                  fs::Reply<fs::OptionalError> reply) override;
    void listXattrs(
        const fs::ItemPtr& item,
        fs::Reply<std::optional<std::vector<fs::FileName>>, fs::OptionalError> reply) override;

    // It must not lock by itself, because std::mutex is not recursive.
    fs::ItemAttributes attributesOf(const MemoryItem& item) const;  // with the mutex held

  private:
    // Runs `compute` on a worker and answers through `reply` the way the hooks say.
    template <class... Args, class Compute>
    void perform(const std::string& operation, fs::Reply<Args...> reply, Compute compute);
    // std::function needs a copyable callable, so a move-only object has to be captured through a
    // shared pointer.
    void submit(std::function<void()> task);
    // Tasks have to run with queueMutex_ released, or one delayed operation would hold up all the
    // others.
    void workerMain();
    MemoryItemPtr add(const std::string& path, fs::ItemType type);
    static MemoryItemPtr cast(const fs::ItemPtr& item);
    // Needed after each change to `children`; otherwise the generation would not show that an
    // earlier listing is outdated.
    void touchDirectory(MemoryItem& directory);  // mutex held

    mutable std::mutex mutex_;  // tree and observations
    MemoryItemPtr root_;
    fs::ItemID nextID_ = 3;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, err::Code> errors_;
    std::map<std::string, ReplyMode> replyModes_;
    std::uint64_t unconsumed_ = 0;
    err::Code activationError_;
    std::map<std::string, int> calls_;
    std::map<std::string, int> active_;
    std::map<std::string, int> maxActive_;
    std::int64_t largestRead_ = 0;
    std::vector<EnumerateCall> enumerateCalls_;
    std::vector<RenameCall> renameCalls_;
    std::vector<OpenCall> openCalls_;
    std::map<fs::ItemID, int> reclaimed_;
    std::optional<fs::SetAttributesRequest> lastSetAttributes_;

    // Guards the queue and the stop flag, apart from the tree's mutex, so queueing work does not
    // wait for an operation on the tree.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::function<void()>> queue_;
    // Must change under queueMutex_ before the workers are notified; otherwise a worker about to
    // wait could miss the wake-up and never be joined.
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// A unary file system whose one volume is a MemoryVolume. It recognises sftp:// and mem://
// URLs and counts how often the host called each of its steps.
class MemoryFileSystem : public fs::UnaryFileSystem {
  public:
    // Ownership is shared, so a test can keep its own pointer to set hooks and read observations
    // while the host uses the volume.
    explicit MemoryFileSystem(std::shared_ptr<MemoryVolume> volume) : volume_(std::move(volume)) {}
    void probeResource(const std::shared_ptr<fs::Resource>& resource,
                       fs::Reply<fs::ProbeResult, fs::OptionalError> reply) override;
    void loadResource(const std::shared_ptr<fs::Resource>& resource, const fs::TaskOptions& options,
                      fs::Reply<fs::VolumePtr, fs::OptionalError> reply) override;
    void unloadResource(const std::shared_ptr<fs::Resource>& resource,
                        const fs::TaskOptions& options,
                        fs::Reply<fs::OptionalError> reply) override;

    // Atomic, so a test can poll the counters while the host's threads raise them.
    std::atomic<int> probes{0};
    std::atomic<int> loads{0};
    std::atomic<int> unloads{0};

  private:
    std::shared_ptr<MemoryVolume> volume_;
};

}  // namespace veldrin::fuse::test
