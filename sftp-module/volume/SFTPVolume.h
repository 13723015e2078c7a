// The volume of one mounted SFTP server directory: its connection, the remote root path, the
// item table, and every operation the file-system host calls.
//
// Operations that need the server start a task and return; the task replies, once, also when a
// remote step fails (VolumeTasks.h: runTask). Everything else replies before returning. No lock
// is held across a remote request or a reply.
//
// The operations are in files by concern: SFTPVolume.cpp (description, life cycle, attributes),
// VolumeNames.cpp (lookup, listings, enumeration), VolumeChanges.cpp (create, remove, rename),
// VolumeData.cpp (open, close, read, write, extended attributes). What is open on the server for
// the host's open files, and when it is opened and closed, is OpenFiles' (OpenFiles.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fs/FileSystem.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/volume/FilesAhead.h"
#include "sftp-module/volume/LinkTargets.h"
#include "sftp-module/volume/ListingAhead.h"
#include "sftp-module/volume/Node.h"
#include "sftp-module/volume/OpenFiles.h"
#include "sftp-module/volume/Table.h"

namespace veldrin::sftp {

// How the server's owner numbers are shown. The login's own user and group on the server are the
// mounting user's; every other number is shown as the server has it, so that an item of another
// server user does not look like one's own. Before the login's numbers are known, everything is
// shown as the mounting user's.
struct OwnerMap {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> login;  // (uid, gid) on the server
    std::uint32_t localUID = 0;
    std::uint32_t localGID = 0;

    std::uint32_t shownUID(const Attributes& a) const;
    std::uint32_t shownGID(const Attributes& a) const;
    // The server's number for an owner as shown here; nothing when it has none.
    std::optional<std::uint32_t> serverUID(std::uint32_t shown) const;
    std::optional<std::uint32_t> serverGID(std::uint32_t shown) const;
};

// What readlink gives for a link at `linkPath` whose target on the server is `target`. An absolute
// target inside the mounted folder `rootPath` is made relative to the link's folder, so that it
// leads to the same item through the mount; every other target is given as the server has it.
std::string targetForHost(const std::string& target, const std::string& linkPath,
                          const std::string& rootPath);

class SFTPVolume : public fs::Volume, public std::enable_shared_from_this<SFTPVolume> {
  public:
    SFTPVolume(std::shared_ptr<Connection> connection, std::string rootPath, fs::FileName name);

    const std::shared_ptr<Connection>& connection() const { return connection_; }
    std::string rootPath() const;
    NodePtr root() const;
    Table& table() { return table_; }

    // Host attributes of a node, from its cached SFTP attributes; no server request.
    fs::ItemAttributes fsAttributes(const Node& node) const;

    // ---- Volume operations ----
    fs::VolumeSupportedCapabilities supportedVolumeCapabilities() const override;
    fs::StatFSResult volumeStatistics() const override;
    // The server's figures when it offers "statvfs@openssh.com", else the fixed ones.
    void fetchVolumeStatistics(fs::Reply<fs::StatFSResult> reply) override;
    void activate(const fs::TaskOptions& options,
                  fs::Reply<fs::ItemPtr, fs::OptionalError> reply) override;
    void deactivate(const fs::TaskOptions& options, fs::Reply<fs::OptionalError> reply) override;
    void mount(const fs::TaskOptions& options, fs::Reply<fs::OptionalError> reply) override;
    void unmount(fs::Reply<> reply) override;
    // Every file's writes answered; the first failure not yet reported is reported.
    void synchronize(int flags, fs::Reply<fs::OptionalError> reply) override;
    // The file's writes answered, then "fsync@openssh.com" when the server offers it.
    void synchronizeItem(const fs::ItemPtr& item, fs::Reply<fs::OptionalError> reply) override;
    void flushItem(const fs::ItemPtr& item, fs::Reply<fs::OptionalError> reply) override;
    void getAttributes(
        const fs::GetAttributesRequest& request, const fs::ItemPtr& item,
        fs::Reply<std::optional<fs::ItemAttributes>, fs::OptionalError> reply) override;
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
    void enumerateDirectory(const fs::ItemPtr& directory, std::uint64_t cookie,
                            std::uint64_t verifier,
                            std::optional<fs::GetAttributesRequest> attributes,
                            std::shared_ptr<fs::DirectoryEntryPacker> packer,
                            fs::Reply<std::uint64_t, fs::OptionalError> reply) override;

    // ---- Path configuration ----
    std::int64_t maximumLinkCount() const override { return 1; }
    std::int64_t maximumNameLength() const override { return 255; }
    bool restrictsOwnershipChanges() const override { return true; }
    bool truncatesLongNames() const override { return false; }

    // ---- Open and close ----
    bool isOpenCloseInhibited() const override { return openCloseInhibited_.load(); }
    void setOpenCloseInhibited(bool inhibited) override { openCloseInhibited_ = inhibited; }
    void openItem(const fs::ItemPtr& item, fs::OpenModes modes,
                  fs::Reply<fs::OptionalError> reply) override;
    void closeItem(const fs::ItemPtr& item, fs::OpenModes modes,
                   fs::Reply<fs::OptionalError> reply) override;

    // ---- Read and write ----
    void read(const fs::ItemPtr& item, std::int64_t offset, std::int64_t length,
              std::shared_ptr<fs::MutableFileDataBuffer> buffer,
              fs::Reply<std::size_t, fs::OptionalError> reply) override;
    void write(std::vector<std::uint8_t> contents, const fs::ItemPtr& item, std::int64_t offset,
               fs::Reply<std::size_t, fs::OptionalError> reply) override;
    void append(std::vector<std::uint8_t> contents, const fs::ItemPtr& item, std::int64_t offset,
                fs::Reply<std::size_t, fs::OptionalError> reply) override;

    // ---- Extended attributes (kept in memory for the life of the volume) ----
    bool xattrOperationsInhibited() const override { return xattrInhibited_.load(); }
    void setXattrOperationsInhibited(bool inhibited) override { xattrInhibited_ = inhibited; }
    void getXattr(
        const fs::FileName& name, const fs::ItemPtr& item,
        fs::Reply<std::optional<std::vector<std::uint8_t>>, fs::OptionalError> reply) override;
    void setXattr(const fs::FileName& name, std::optional<std::vector<std::uint8_t>> value,
                  const fs::ItemPtr& item, fs::SetXattrPolicy policy,
                  fs::Reply<fs::OptionalError> reply) override;
    void listXattrs(
        const fs::ItemPtr& item,
        fs::Reply<std::optional<std::vector<fs::FileName>>, fs::OptionalError> reply) override;

    // How long a listing answers lookups without asking the server.
    static constexpr std::chrono::milliseconds kListingFreshness{5000};
    // A lookup in a folder up to this size (the server's size of the folder itself, which grows
    // with its entries) lists the folder instead of asking for the one name: the names next to
    // it are usually asked for next (git status, ls of paths, a build). A larger folder's
    // listing would cost more than the names asked for in it.
    static constexpr std::uint64_t kListedOnLookupBytes = 64 * 1024;
    // ... once this many of its names were asked of the server within kMissWindow: one stat
    // in a folder costs no listing.
    static constexpr int kMissesBeforeListing = 2;
    static constexpr std::chrono::milliseconds kMissWindow{1000};

    // Folders listed ahead at once. A listing waits two round trips (OPENDIR, then READDIRs), so
    // a tree walk finds its next folders ready only with several on their way together.
    static constexpr std::size_t kListingsAhead = 12;
    // How long the volume's end waits for the listings ahead on their way, once the session is
    // closed (which ends their requests).
    static constexpr std::chrono::milliseconds kListingsAheadEnd{5000};
    // The targets of a listing's links are asked for with it (LinkTargets.h), when it has at
    // most this many links, and kept as long as attributes are trusted (a link's size is its
    // target's length), this many at most.
    static constexpr std::size_t kLinksAskedPerListing = 256;
    static constexpr std::size_t kLinkTargetsKept = 4096;
    static constexpr std::chrono::milliseconds kLinkTargetFreshness{1000};
    // Listings made ahead of use (ListingAhead.h); null before activate().
    std::shared_ptr<ListingAhead> listingAhead() const;
    // Small files fetched ahead of a reader of a folder's files (FilesAhead.h), at most this
    // many at once on their own threads.
    static constexpr std::size_t kFetchesAhead = FilesAhead::kFilesAhead;
    std::shared_ptr<FilesAhead> filesAhead() const;

  private:
    void setRootPath(std::string path);
    // Whether the item's reads may be answered from content fetched ahead: it has no writable
    // file, no writes under way or lost, no file kept after its name went, and it is the item
    // its path names.
    bool mayReadFetched(const Node& node, const std::string& path) const;
    // The fresh listing of the folder above `path`, if the volume has one.
    std::shared_ptr<const Node::Listing> listingAbove(const std::string& path) const;
    // Whether the volume holds the item at `path` open (FilesAhead passes it over).
    bool holdsOpen(const std::string& path) const;
    // A lookup the server answers: an LSTAT of the name (a listing for a name it may have in
    // another normalisation form). Runs on a task; throws what the server's answer means.
    void lookupOnServer(
        const NodePtr& directory, const std::string& typed, const fs::FileName& name,
        const fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>& reply);
    // Lists the directory on the server and stores the listing in its node (adoptListing).
    // Throws what the listing throws.
    std::shared_ptr<const Node::Listing> fetchListing(Client& channel, Node& directory);
    // Lists the folder at `path` without storing it; "." and ".." left out.
    std::shared_ptr<const Node::Listing> listFolder(Client& channel, const std::string& path,
                                                    std::size_t maxEntries, bool provesAbsence);
    // Sends a READLINK for each link of the listing of the folder at `path` and keeps the
    // answers on their way for readSymbolicLink (LinkTargets.h).
    void askForLinkTargets(Client& channel, const std::string& path, const Node::Listing& listing);
    // Whether the folder at `path` has an item whose listing is fresh.
    bool hasFreshListing(const std::string& path) const;
    // Stores a listing in its folder's node and, with `listBelow`, lists the folder's subfolders
    // ahead (those without a fresh listing of their own): to the bottom of the tree when `walk`
    // (a walk took a listing made ahead), else a few levels.
    void adoptListing(Node& directory, std::shared_ptr<const Node::Listing> listing,
                      bool listBelow = true, bool walk = false);
    // The fresh listing listing ahead has of the folder, stored in its node; null when there is
    // none. With `wait`, it waits for one on its way and lists one only queued (a task's call);
    // without, it takes only a ready one (a call on the host's thread). `listBelow` as for
    // adoptListing; a listing waited for is an enumeration's, which is how a walk goes on.
    // A listing waited for that failed for want of the server (no answer, the connection lost,
    // offline) throws that failure: asking the same server again would only wait again. A
    // refusal or a folder too large to list ahead gives null.
    std::shared_ptr<const Node::Listing> listingFromAhead(Node& directory, bool wait,
                                                          bool listBelow);
    // The name `name` in the folder `directory` changed through the mount: to an item with
    // `attributes`, or gone (null). The folder's cached listing follows, and what listing ahead
    // holds of the folder (and of the item and below, for a folder gone or moved) is dropped.
    void nameChanged(Node& directory, const std::string& name, const Attributes* attributes);
    // Packs the listing's entries from `cookie` on until the packer is full. Symbolic links are
    // packed as links, with their own attributes: nothing is asked of the server.
    void packEntries(const Node::Listing& listing, const std::string& path, std::uint64_t cookie,
                     bool withAttributes, fs::DirectoryEntryPacker& packer);
    // The attributes of a node's path as the server has them now: the item itself (a link's own),
    // except for the root, which is the folder a link may lead to.
    Future<Attributes> currentAttributes(Client& channel, const Node& node,
                                         const std::string& path) const;
    // The owner a change request asks for, in the server's numbers; nothing when it asks for none
    // or for the owner the item has. Marks user and group consumed. Throws EPERM for an owner
    // that cannot be expressed to the server.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> ownerForChange(
        fs::SetAttributesRequest& request, const Attributes& cached) const;
    OwnerMap owners() const;
    // The item at `path` has new attributes through this volume: the listing of the directory
    // that holds it takes them, or a lookup or an enumeration served from it would put the old
    // ones back.
    void attributesChangedAbove(const Node& node, const std::string& path,
                                const Attributes& attributes);
    // The server no longer has the item at `path`: the listing of the directory that held it
    // loses the name.
    void nameGoneAbove(const std::string& path);
    // Renames `from` to `to` over the existing item `over`, after a plain RENAME refused to
    // replace it. Throws the failure to reply with; the replaced item is put back first when it
    // can be.
    void replaceBy(Client& channel, const Node& over, const std::string& from,
                   const std::string& to);
    // Makes an item with `make` (which returns its attributes and throws what the server
    // refused) in a task, and replies with its node; a refusal is EEXIST when the name exists.
    template <class Make>
    void createNamed(const NodePtr& dir, const std::string& path, const fs::FileName& name,
                     fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply,
                     Make make);
    // Whether the server has an item of that name (an LSTAT that succeeds: a dangling link
    // counts).
    bool exists(const std::string& path);

    // RMDIR; a refused RMDIR of a folder that still has entries throws ENOTEMPTY.
    void removeDirectory(Client& channel, const std::string& path);
    static bool hasEntries(Client& channel, const std::string& path);
    // write() and append(): the data through the file that `appending` chooses.
    void writeThrough(std::vector<std::uint8_t> contents, const fs::ItemPtr& item,
                      std::int64_t offset, bool appending,
                      fs::Reply<std::size_t, fs::OptionalError> reply);

    // Set at construction, never replaced; thread-safe itself.
    const std::shared_ptr<Connection> connection_;
    // Everything held open on the server for the host's open files, and its rules (OpenFiles.h).
    // Thread-safe itself (its own locks).
    OpenFiles openFiles_;
    // Guards rootPath_ and root_ for a read or an assignment, nothing longer.
    mutable std::mutex mutex_;
    std::string rootPath_;  // the home directory's path once activate() has asked for it
    NodePtr root_;          // set by activate()
    OwnerMap owners_;       // set by activate()
    std::shared_ptr<ListingAhead> ahead_;     // set by activate(); thread-safe itself
    std::shared_ptr<FilesAhead> filesAhead_;  // set by activate(); thread-safe itself
    // Thread-safe itself.
    LinkTargets linkTargets_{kLinkTargetsKept, kLinkTargetFreshness};
    // Thread-safe itself (its own lock, see Table.h).
    Table table_;
    // Flags the host sets and reads; no other state depends on them.
    std::atomic<bool> openCloseInhibited_{false};
    std::atomic<bool> xattrInhibited_{false};
};

// The time pair the server keeps (whole seconds, 32 bits): times before 1970 become 0 and times
// from 2106 on become the last second that fits.
std::uint32_t clampToWireSeconds(std::int64_t seconds);

// SFTP attributes for a change request, marking what is consumed. `cachedTimes` are the node's
// cached (atime, mtime); `now` stands in when neither the request nor the cache has a time.
Attributes attributesForChange(
    fs::SetAttributesRequest& request,
    const std::optional<std::pair<std::uint32_t, std::uint32_t>>& cachedTimes, std::int64_t now);

}  // namespace veldrin::sftp
