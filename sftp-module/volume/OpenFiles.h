// What the volume holds open on the server for the files the host has open, and the rules for
// when each of them is opened, used, moved and closed. The volume's operations ask this class
// for the remote file to use and tell it of opens, closes and changes of names; nothing else of
// the volume keeps a remote file.
//
// What is held, per item (by item id) or per path:
//  - the path's file: one handle per path, read-only or read-write, kept by the Connection
//    (Connection::handle) because it belongs to the session it was opened on;
//  - the path's file for appending beside it (Connection::appendHandle);
//  - the file kept open from an exclusive create: it becomes the path's file, writable;
//  - the unlinked file: the handle of an item whose name was removed or replaced while the host
//    had it open, taken out of the path's table and held here until the item's last close;
//  - the file's data: its read-ahead and its write-behind, made at the first read or write.
//
// The rules:
//  - open: the host's open is counted on the item (Node::addOpen); nothing goes to the server:
//    a file is opened at its first read or write, or kept open from its creation. Writes lost
//    since the last look are found now.
//  - read, write, fsync, fstat, fsetstat: through the unlinked file when the item has one, else
//    through the path's file (writable for a write, which replaces a read-only one). A write that
//    reaches beyond kSpreadFrom goes over the path's file and its handles on the connection's
//    other file channels (Connection::writeLanes); an fsync goes to every one of them. A read,
//    and a STAT or SETSTAT of the item, first waits for writes sent over another channel than
//    its own, so that it sees them. An append
//    goes through the unlinked file, else the path's file for appending, else (a server without
//    appending writes) the path's writable file.
//  - last close (the item's count, not the host node's, reaches zero): the writes are waited
//    for (a failure left over is logged), the data is dropped, the unlinked file and then the
//    path's files are closed.
//  - a name that goes (remove, or replaced by a rename) while the item is open: the file is
//    opened first (writable, read-only where writing is refused) and taken out of the path's
//    table as the unlinked file, so that the open file keeps its data (an OpenSSH server keeps
//    an open file's data until its CLOSE) and a new file under the name gets a handle of its own.
//    Whatever still serves the name is closed.
//  - rename: the path's files at and below the old name move to the new one; files under the
//    new name are closed.
//  - reclaim (the host forgets the item): its unlinked file and its path's files are closed.
//  - reconnect, offline: the path's files are the session's and go with it (Connection); the
//    next read or write opens the path again on the new session. An unlinked file stays on the
//    channel it was opened on and fails with it.
//  - deactivate: the unlinked files' CLOSEs are sent; the Connection's close() then closes the
//    path's files and the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs/Types.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/volume/Node.h"
#include "sftp-module/volume/ReadAhead.h"
#include "sftp-module/volume/WriteBehind.h"

namespace veldrin::sftp {

class OpenFiles {
  public:
    // The reads asked for ahead and the writes not yet answered of a file the host has open.
    // Made at the first read or write, dropped at the last close (after the writes were
    // answered). Thread-safe itself.
    struct FileData {
        explicit FileData(std::shared_ptr<WriteBudget> budget) : writes(std::move(budget)) {}
        ReadAhead readAhead;
        WriteBehind writes;
    };
    // Gives, for an item, what is to happen when writes of it were lost. Called when the item's
    // data is made, by the volume, which is alive then; what it returns may be called later from
    // any thread, with no lock of this class held, and must hold the volume only weakly.
    using LostWrites = std::function<std::function<void()>(fs::ItemID)>;

    OpenFiles(std::shared_ptr<Connection> connection, LostWrites lostWrites);
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

    // ---- The host's opens and closes ----
    // One of the host's handles opened on the item.
    void opened(Node& node);
    // One of the host's handles closed; whether the item is still open.
    bool closed(Node& node);
    // After a close: when the item is no longer open, its writes are waited for, its data is
    // dropped and its files are closed. Waits for the server: on a task only. Never fails.
    // `named`: the item still has its path. One whose name went (removed, or replaced by a
    // rename) has only the file kept for it; the path's files belong to whatever item has the
    // name now, which may be open and writing, and stay.
    void closeIfLast(const Node& node, bool named);
    // The host forgot the item whose path was `path`: its files are closed (the path's only when
    // `named`, as above). Never fails.
    void reclaimed(const Node& node, const std::string& path, bool named);

    // ---- The remote file for a request ----
    // Creates the file exclusively and keeps its handle as the path's writable file
    // (Connection::createFile). Throws what the OPEN throws.
    Attributes create(const std::string& path, const Attributes& initial);
    // The file for reads (`writable` false) or writes of the item.
    OpenFile fileFor(const Node& node, bool writable);
    // The files a write of the item that ends at `end` goes over: its file, and for a write
    // beyond kSpreadFrom the path's handles on the other file channels too.
    std::vector<OpenFile> writeFilesFor(const Node& node, std::uint64_t end);
    static constexpr std::uint64_t kSpreadFrom = 4 * 1024 * 1024;
    // The file a change of the item's mode or times goes over behind its writes
    // (WriteBehind::change): while the item is open, its unlinked file, else the path's writable
    // file when one is open and the file is not spread over several handles. Nothing otherwise
    // (the change then goes by name and waits, as any other). Opens nothing.
    std::optional<OpenFile> writingFile(const Node& node);
    // Before a request on `channel` that must see the item's writes so far (WriteBehind::
    // orderBefore).
    void orderBefore(const Node& node, const Client* channel);
    // The file an append of the item goes through.
    OpenFile appendFileFor(const Node& node);
    // The item's unlinked file, if its name went while it was open.
    std::optional<OpenFile> unlinkedFile(const Node& node) const;
    // Whether an append of the item went through its unlinked file, which nobody else reaches.
    bool appendsPrivately(const Node& node) const { return unlinkedFile(node).has_value(); }
    // Every handle of the item written through (the unlinked file, or the path's file and its
    // other handles): an fsync goes to each. Only a file written through this volume has
    // anything of ours to put on the disk, so empty when the item has no writable file (opening
    // one just for this would sync nothing).
    std::vector<OpenFile> writtenFiles(const Node& node);
    // Reads the range of the item: what was read ahead serves it, or its first part; the rest
    // is read from the item's file. Throws what the reads throw.
    void read(const Node& node, Client::RangeRead& range);

    // ---- The data of open files ----
    std::shared_ptr<FileData> data(const Node& node);
    // The item's data if it has any; nothing is made.
    std::shared_ptr<FileData> existingData(const Node& node) const;
    // The data of every file with writes not yet answered.
    std::vector<std::shared_ptr<FileData>> withPendingWrites() const;

    // ---- Names ----
    // Before the name of the open item is removed or replaced: keeps its data (see above). A
    // file that cannot be kept is logged; the name goes all the same. Never fails.
    void keepBeforeNameGoes(Node& node);
    // The name `path` went or now names another item: whatever the path's table still has for
    // it is closed. Never fails.
    void nameGone(const std::string& path);
    // After a rename of `from` to `to`.
    void nameMoved(const std::string& from, const std::string& to);

    // ---- End ----
    // Before the connection closes: the CLOSE of every unlinked file is sent.
    void closeUnlinkedFiles();

  private:
    void forgetData(const Node& node);
    void closeUnlinked(const Node& node);

    // Set at construction, never replaced; thread-safe themselves.
    const std::shared_ptr<Connection> connection_;
    const LostWrites lostWrites_;
    // The writes in flight of all the volume's files (WriteBudget).
    const std::shared_ptr<WriteBudget> writeBudget_ = std::make_shared<WriteBudget>();
    // Guards data_ for a lookup, an insertion or a removal; what it holds is thread-safe itself
    // and is used after the lock is released. A leaf but for the node's own lock, taken under
    // it when new data is tied to its node (Node::watchWrites).
    mutable std::mutex dataMutex_;
    std::unordered_map<fs::ItemID, std::shared_ptr<FileData>> data_;
    // Guards unlinked_ for a lookup, an insertion or a removal; the CLOSE of a file taken out of
    // it is sent after the lock is released. A leaf.
    mutable std::mutex unlinkedMutex_;
    // Files whose name was removed or replaced while open, by item id.
    std::unordered_map<fs::ItemID, OpenFile> unlinked_;
};

}  // namespace veldrin::sftp
