// The file-system host interface: what a file-system module implements and what the host
// (platform/fuse) drives. Operations that need a server return at once and reply later from a
// task; every operation replies exactly once through its Reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fs/Reply.h"
#include "platform/fs/Types.h"

namespace veldrin::fs {

// An item of a volume. Modules derive their own item class from it.
class Item {
  public:
    virtual ~Item() = default;
};
using ItemPtr = std::shared_ptr<Item>;

// A buffer the host hands to read(); the volume fills it from the start.
class MutableFileDataBuffer {
  public:
    virtual ~MutableFileDataBuffer() = default;
    virtual std::uint8_t* bytes() = 0;
    virtual std::size_t length() const = 0;
};

// Collects directory entries for one enumeration reply.
class DirectoryEntryPacker {
  public:
    virtual ~DirectoryEntryPacker() = default;
    // Returns false when the caller's buffer is full: the entry was not packed and enumeration
    // stops and replies. `attributes` is given when the host asked for attributes; `item`, when
    // given, is the entry's item object, which lets the host hand out the entry without a
    // separate lookup.
    virtual bool packEntry(const FileName& name, ItemType type, ItemID itemID,
                           std::uint64_t nextCookie, const ItemAttributes* attributes,
                           const ItemPtr& item) = 0;
};

// A mounted volume. Groups: volume operations, path configuration, open/close, read/write and
// extended attributes.
class Volume {
  public:
    explicit Volume(FileName name) : name_(std::move(name)) {}
    virtual ~Volume() = default;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    const FileName& name() const { return name_; }

    // How the volume tells the host that attributes it has answered for an item are no longer
    // right (a size that counted writes the server never got): the host makes the kernel ask
    // again. Set once by the host before activation; the volume calls it from any thread,
    // holding none of its own locks.
    using ItemInvalidator = std::function<void(ItemID)>;
    void setItemInvalidator(ItemInvalidator invalidator) { invalidator_ = std::move(invalidator); }

    // ---- Volume operations ----
    virtual VolumeSupportedCapabilities supportedVolumeCapabilities() const = 0;
    virtual StatFSResult volumeStatistics() const = 0;
    // The statistics with the figures only the storage knows (size, free space, files), for a
    // host that can wait for them. By default the fixed ones.
    virtual void fetchVolumeStatistics(Reply<StatFSResult> reply) { reply(volumeStatistics()); }

    virtual void activate(const TaskOptions& options, Reply<ItemPtr, OptionalError> reply) = 0;
    virtual void deactivate(const TaskOptions& options, Reply<OptionalError> reply) = 0;
    virtual void mount(const TaskOptions& options, Reply<OptionalError> reply) = 0;
    virtual void unmount(Reply<> reply) = 0;
    virtual void synchronize(int flags, Reply<OptionalError> reply) = 0;
    // fsync of one item: every write of the item made so far is answered by the storage, and on
    // its disk where the storage can promise that; a failure of an earlier write is reported.
    // By default the whole volume is synchronized.
    virtual void synchronizeItem(const ItemPtr& item, Reply<OptionalError> reply) {
        (void)item;
        synchronize(0, std::move(reply));
    }
    // A program closes one of its handles of the item: its writes are answered and a failure of
    // one of them not yet reported is reported now (close(2) returns it). By default there is
    // nothing outstanding.
    virtual void flushItem(const ItemPtr& item, Reply<OptionalError> reply) {
        (void)item;
        reply(std::nullopt);
    }

    virtual void getAttributes(const GetAttributesRequest& request, const ItemPtr& item,
                               Reply<std::optional<ItemAttributes>, OptionalError> reply) = 0;
    // The volume marks in `request` the attributes it consumed before it returns.
    virtual void setAttributes(SetAttributesRequest& request, const ItemPtr& item,
                               Reply<std::optional<ItemAttributes>, OptionalError> reply) = 0;

    virtual void lookupItem(const FileName& name, const ItemPtr& directory,
                            Reply<ItemPtr, std::optional<FileName>, OptionalError> reply) = 0;
    virtual void reclaimItem(const ItemPtr& item, Reply<OptionalError> reply) = 0;
    virtual void readSymbolicLink(const ItemPtr& item,
                                  Reply<std::optional<FileName>, OptionalError> reply) = 0;
    virtual void createItem(const FileName& name, ItemType type, const ItemPtr& directory,
                            SetAttributesRequest& attributes,
                            Reply<ItemPtr, std::optional<FileName>, OptionalError> reply) = 0;
    virtual void createSymbolicLink(
        const FileName& name, const ItemPtr& directory, SetAttributesRequest& attributes,
        const FileName& contents, Reply<ItemPtr, std::optional<FileName>, OptionalError> reply) = 0;
    virtual void createLink(const ItemPtr& item, const FileName& name, const ItemPtr& directory,
                            Reply<std::optional<FileName>, OptionalError> reply) = 0;
    virtual void removeItem(const ItemPtr& item, const FileName& name, const ItemPtr& directory,
                            Reply<OptionalError> reply) = 0;
    // `overItem` is the item being replaced when the host knows one, else null.
    virtual void renameItem(const ItemPtr& item, const ItemPtr& sourceDirectory,
                            const FileName& sourceName, const FileName& destinationName,
                            const ItemPtr& destinationDirectory, const ItemPtr& overItem,
                            Reply<std::optional<FileName>, OptionalError> reply) = 0;
    // Packs entries from `cookie` on; replies with the verifier of the listing served.
    virtual void enumerateDirectory(const ItemPtr& directory, std::uint64_t cookie,
                                    std::uint64_t verifier,
                                    std::optional<GetAttributesRequest> attributes,
                                    std::shared_ptr<DirectoryEntryPacker> packer,
                                    Reply<std::uint64_t, OptionalError> reply) = 0;

    // ---- Path configuration ----
    virtual std::int64_t maximumLinkCount() const = 0;
    virtual std::int64_t maximumNameLength() const = 0;
    virtual bool restrictsOwnershipChanges() const = 0;
    virtual bool truncatesLongNames() const = 0;

    // ---- Open and close ----
    virtual bool isOpenCloseInhibited() const = 0;
    virtual void setOpenCloseInhibited(bool inhibited) = 0;
    virtual void openItem(const ItemPtr& item, OpenModes modes, Reply<OptionalError> reply) = 0;
    // `modes` are the modes still open on the item after this close; empty means fully closed.
    virtual void closeItem(const ItemPtr& item, OpenModes modes, Reply<OptionalError> reply) = 0;

    // ---- Read and write ----
    virtual void read(const ItemPtr& item, std::int64_t offset, std::int64_t length,
                      std::shared_ptr<MutableFileDataBuffer> buffer,
                      Reply<std::size_t, OptionalError> reply) = 0;
    virtual void write(std::vector<std::uint8_t> contents, const ItemPtr& item, std::int64_t offset,
                       Reply<std::size_t, OptionalError> reply) = 0;
    // A write through a descriptor opened for appending. The data belongs at the end of the file,
    // and the host's `offset` (the end as it last knew it) may lie short of it when another
    // client appended meanwhile. A volume nobody else writes to has nothing more to do.
    virtual void append(std::vector<std::uint8_t> contents, const ItemPtr& item,
                        std::int64_t offset, Reply<std::size_t, OptionalError> reply) {
        write(std::move(contents), item, offset, std::move(reply));
    }

    // ---- Extended attributes ----
    virtual bool xattrOperationsInhibited() const = 0;
    virtual void setXattrOperationsInhibited(bool inhibited) = 0;
    virtual void getXattr(const FileName& name, const ItemPtr& item,
                          Reply<std::optional<std::vector<std::uint8_t>>, OptionalError> reply) = 0;
    virtual void setXattr(const FileName& name, std::optional<std::vector<std::uint8_t>> value,
                          const ItemPtr& item, SetXattrPolicy policy,
                          Reply<OptionalError> reply) = 0;
    virtual void listXattrs(const ItemPtr& item,
                            Reply<std::optional<std::vector<FileName>>, OptionalError> reply) = 0;

  protected:
    void invalidateItem(ItemID id) const {
        if (invalidator_) invalidator_(id);
    }

  private:
    FileName name_;
    ItemInvalidator invalidator_;
};
using VolumePtr = std::shared_ptr<Volume>;

// A file system with exactly one volume per resource.
class UnaryFileSystem {
  public:
    virtual ~UnaryFileSystem() = default;

    virtual void probeResource(const std::shared_ptr<Resource>& resource,
                               Reply<ProbeResult, OptionalError> reply) = 0;
    virtual void loadResource(const std::shared_ptr<Resource>& resource, const TaskOptions& options,
                              Reply<VolumePtr, OptionalError> reply) = 0;
    virtual void unloadResource(const std::shared_ptr<Resource>& resource,
                                const TaskOptions& options, Reply<OptionalError> reply) = 0;
};

}  // namespace veldrin::fs
