// The item table of a volume: ties item identifiers to remote paths, and holds the extended
// attributes the volume keeps in memory. Paths are keys as the server spells them: two names that
// differ only in Unicode normalisation are two files on an ordinary server, and stay two items.
//
// Every public operation takes the table lock for its few steps and releases it; it never calls
// the server. Lock order: the table lock may be held while a node lock is taken, never the other
// way round.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/errors/Errno.h"
#include "sftp-module/volume/Node.h"

namespace veldrin::sftp {

class Table {
  public:
    // Finds or creates the item for a path and stores the attributes in it.
    // Attributes the server gave without waiting for the writes under way: `endWhenAsked`,
    // `orderedWhenAsked` and the rule, see Node::setAttributesFromServer.
    NodePtr node(const std::string& path, const Attributes& attributes,
                 std::optional<std::uint64_t> endWhenAsked = std::nullopt,
                 std::optional<std::uint64_t> orderedWhenAsked = std::nullopt);
    // The end this volume's unanswered writes of the path's item reach (Node::writesUnderWay),
    // taken before a request for its attributes goes out.
    std::optional<std::uint64_t> writesUnderWay(const std::string& path) const;
    // The path's Node::orderedChanges, taken before such a request goes out; nothing for a path
    // without an item.
    std::optional<std::uint64_t> orderedChanges(const std::string& path) const;
    // Enters the root item under its identifier 2, replacing an earlier root.
    void setRoot(const NodePtr& root);
    // Re-keys the table after a successful rename: the path itself and every path below it.
    void move(const std::string& oldPath, const std::string& newPath);
    // Drops a removed path: its identifier, its node (unless it is the root) and its extended
    // attributes. Paths below it are left alone.
    void forget(const std::string& path);
    // Drops a node the host no longer needs, unless another item has taken its place.
    void reclaim(const NodePtr& node);
    // The parent's identifier: 1 for the root, 2 when the parent path is unknown.
    fs::ItemID parentID(const Node& node, const Node* root) const;
    // Raises the generation and returns the new value.
    std::uint64_t nextGeneration();

    // Lookup helpers for the volume and tests.
    NodePtr nodeForID(fs::ItemID id) const;
    std::optional<fs::ItemID> idForPath(const std::string& path) const;

    // Extended attributes, kept per path. Results are system error codes (none for success).
    std::optional<std::vector<std::uint8_t>> xattr(const std::string& path,
                                                   const std::string& name) const;
    err::Code setXattr(const std::string& path, const std::string& name,
                       std::optional<std::vector<std::uint8_t>> value, fs::SetXattrPolicy policy);
    std::vector<std::string> xattrNames(const std::string& path) const;

    // The path of the child `name` of the directory at `directoryPath`.
    static std::string child(const std::string& directoryPath, const std::string& name);
    // The path without its last component: /a/b -> /a, /a -> /, a trailing slash dropped first.
    static std::string parentPath(const std::string& path);

  private:
    // Guards every field below, for the few steps of one public operation; never held across a
    // remote request. A node's own lock may be taken while it is held, never the other way round.
    mutable std::mutex mutex_;
    std::unordered_map<fs::ItemID, NodePtr> nodes_;
    std::unordered_map<std::string, fs::ItemID> ids_;  // path -> identifier
    std::unordered_map<std::string, std::map<std::string, std::vector<std::uint8_t>>> xattrs_;
    std::uint64_t nextID_ = 3;
    std::uint64_t generation_ = 1;
};

}  // namespace veldrin::sftp
