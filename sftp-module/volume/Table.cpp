#include "sftp-module/volume/Table.h"

#include "platform/errors/Errno.h"
#include "sftp-module/session/PathKey.h"
#include "shared/Paths.h"

namespace veldrin::sftp {
namespace {

// `path` (at or below `oldPath`) moved to `newPath`.
std::string rebase(const std::string& path, const std::string& oldPath,
                   const std::string& newPath) {
    // With oldPath /a/b and newPath /x, /a/b/c keeps its tail /c and becomes /x/c; oldPath itself
    // has an empty tail and becomes /x. A path shorter than oldPath would make substr throw.
    return newPath + path.substr(oldPath.size());
}

}  // namespace

std::shared_ptr<const Node::Listing> Node::Listing::make(std::vector<DirEntry> entries,
                                                         std::uint64_t generation,
                                                         std::chrono::steady_clock::time_point time,
                                                         bool provesAbsence) {
    auto listing = std::make_shared<Listing>();
    listing->provesAbsence = provesAbsence;
    listing->entries = std::move(entries);
    listing->generation = generation;
    listing->time = time;
    listing->positions.reserve(listing->entries.size());
    for (std::size_t i = 0; i < listing->entries.size(); ++i) {
        const std::string& name = listing->entries[i].filename;
        listing->positions.emplace(name, i);
        listing->canonicalPositions.emplace(canonicalKey(name), i);
    }
    return listing;
}

std::shared_ptr<const Node::Listing> Node::Listing::changed(const std::string& name,
                                                            const Attributes* attributes,
                                                            std::uint64_t removedGeneration) const {
    if (entries.size() > kMostEntriesChanged) return nullptr;
    std::vector<DirEntry> copy;
    copy.reserve(entries.size() + 1);
    bool found = false;
    bool removed = false;
    for (const auto& entry : entries) {
        if (entry.filename != name) {
            copy.push_back(entry);
        } else if (attributes != nullptr && !found) {
            copy.push_back(DirEntry{name, {}, *attributes});
            found = true;
        } else {
            removed = true;
        }
    }
    if (attributes != nullptr && !found) copy.push_back(DirEntry{name, {}, *attributes});
    return make(std::move(copy), removed ? removedGeneration : generation, time, provesAbsence);
}

const DirEntry* Node::Listing::find(std::string_view name) const {
    // The exact spelling goes first, so that two entries with one canonical key are each found
    // under their own name; the canonical key only serves a name spelled differently from the
    // server's.
    if (auto it = positions.find(std::string(name)); it != positions.end()) {
        return &entries[it->second];
    }
    auto it = canonicalPositions.find(canonicalKey(name));
    return it == canonicalPositions.end() ? nullptr : &entries[it->second];
}

NodePtr Table::node(const std::string& path, const Attributes& attributes,
                    std::optional<std::uint64_t> endWhenAsked,
                    std::optional<std::uint64_t> orderedWhenAsked) {
    const std::string& key = path;
    std::lock_guard lock(mutex_);
    if (auto idIt = ids_.find(key); idIt != ids_.end()) {
        if (auto nodeIt = nodes_.find(idIt->second); nodeIt != nodes_.end()) {
            nodeIt->second->setAttributesFromServer(attributes, endWhenAsked, orderedWhenAsked);
            return nodeIt->second;
        }
    }
    fs::ItemID id = nextID_++;
    auto created = std::make_shared<Node>(id, Node::State{path, attributes, nullptr});
    nodes_[id] = created;
    ids_[key] = id;
    return created;
}

void Table::setRoot(const NodePtr& root) {
    std::string key = root->path();
    std::lock_guard lock(mutex_);
    nodes_[root->id] = root;
    ids_[key] = root->id;
}

void Table::move(const std::string& oldPath, const std::string& newPath) {
    const std::string& oldKey = oldPath;
    const std::string& newKey = newPath;
    std::lock_guard lock(mutex_);

    // The matches are collected first, because erasing and inserting while iterating over the map
    // would invalidate the iteration.
    std::vector<std::pair<std::string, fs::ItemID>> moved;
    for (const auto& [key, id] : ids_) {
        if (paths::isAtOrBelow(key, oldKey)) moved.emplace_back(key, id);
    }
    // All old keys go before any new one is entered, since the two sets can overlap: moving /a/b
    // to /a turns /a/b/b into /a/b, which a later erase of the old /a/b would drop.
    for (const auto& [key, id] : moved) ids_.erase(key);
    for (const auto& [key, id] : moved) {
        // An identifier already at the new path is overwritten here; its node stays in nodes_
        // until it is reclaimed.
        ids_[rebase(key, oldKey, newKey)] = id;
        if (auto it = nodes_.find(id); it != nodes_.end()) {
            it->second->setPath(rebase(it->second->path(), oldPath, newPath));
        }
    }

    std::vector<std::string> movedXattrs;
    for (const auto& [key, value] : xattrs_) {
        if (paths::isAtOrBelow(key, oldKey)) movedXattrs.push_back(key);
    }
    std::vector<std::pair<std::string, std::map<std::string, std::vector<std::uint8_t>>>> values;
    for (const auto& key : movedXattrs) {
        values.emplace_back(rebase(key, oldKey, newKey), std::move(xattrs_[key]));
        xattrs_.erase(key);
    }
    for (auto& [key, value] : values) xattrs_[key] = std::move(value);
}

void Table::forget(const std::string& path) {
    const std::string& key = path;
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(key); it != ids_.end()) {
        // Only the table's reference goes; whoever still holds the node can go on using it.
        if (it->second != fs::kRootDirectoryItemID) nodes_.erase(it->second);
        ids_.erase(it);
    }
    xattrs_.erase(key);
}

void Table::reclaim(const NodePtr& node) {
    std::string key = node->path();
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node->id);
    // Compares the node itself, not just its identifier: an old root reclaimed after setRoot()
    // shares its identifier with the new one and must not remove it.
    if (it == nodes_.end() || it->second != node) return;
    nodes_.erase(it);
    // After a rename over this path, the key belongs to another item and has to stay. Extended
    // attributes are kept too, so a later node for the path finds them again.
    if (auto idIt = ids_.find(key); idIt != ids_.end() && idIt->second == node->id) {
        ids_.erase(idIt);
    }
}

fs::ItemID Table::parentID(const Node& node, const Node* root) const {
    if (&node == root) return fs::kParentOfRootItemID;
    std::string parentKey = parentPath(node.path());
    std::lock_guard lock(mutex_);
    auto it = ids_.find(parentKey);
    return it == ids_.end() ? fs::kRootDirectoryItemID : it->second;
}

std::uint64_t Table::nextGeneration() {
    std::lock_guard lock(mutex_);
    return ++generation_;
}

NodePtr Table::nodeForID(fs::ItemID id) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second;
}

std::optional<std::uint64_t> Table::writesUnderWay(const std::string& path) const {
    NodePtr found;
    {
        std::lock_guard lock(mutex_);
        auto idIt = ids_.find(path);
        if (idIt == ids_.end()) return std::nullopt;
        auto nodeIt = nodes_.find(idIt->second);
        if (nodeIt == nodes_.end()) return std::nullopt;
        found = nodeIt->second;
    }
    return found->writesUnderWay();
}

std::optional<std::uint64_t> Table::orderedChanges(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto idIt = ids_.find(path);
    if (idIt == ids_.end()) return std::nullopt;
    auto nodeIt = nodes_.find(idIt->second);
    if (nodeIt == nodes_.end()) return std::nullopt;
    return nodeIt->second->orderedChanges();
}

std::optional<fs::ItemID> Table::idForPath(const std::string& path) const {
    const std::string& key = path;
    std::lock_guard lock(mutex_);
    auto it = ids_.find(key);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::vector<std::uint8_t>> Table::xattr(const std::string& path,
                                                      const std::string& name) const {
    const std::string& key = path;
    std::lock_guard lock(mutex_);
    auto it = xattrs_.find(key);
    if (it == xattrs_.end()) return std::nullopt;
    auto valueIt = it->second.find(name);
    if (valueIt == it->second.end()) return std::nullopt;
    return valueIt->second;
}

err::Code Table::setXattr(const std::string& path, const std::string& name,
                          std::optional<std::vector<std::uint8_t>> value,
                          fs::SetXattrPolicy policy) {
    const std::string& key = path;
    std::lock_guard lock(mutex_);
    auto pathIt = xattrs_.find(key);
    bool exists = pathIt != xattrs_.end() && pathIt->second.count(name) != 0;
    switch (policy) {
        case fs::SetXattrPolicy::MustCreate:
            if (exists) return err::kEEXIST;
            break;
        case fs::SetXattrPolicy::MustReplace:
            if (!exists) return err::kENOATTR;
            break;
        case fs::SetXattrPolicy::Delete:
            if (!exists) return err::kENOATTR;
            pathIt->second.erase(name);  // the path's map stays, even when empty
            return err::Code{};
        case fs::SetXattrPolicy::AlwaysSet:
        default:
            break;
    }
    xattrs_[key][name] = value ? std::move(*value) : std::vector<std::uint8_t>{};
    return err::Code{};
}

std::vector<std::string> Table::xattrNames(const std::string& path) const {
    const std::string& key = path;
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    if (auto it = xattrs_.find(key); it != xattrs_.end()) {
        for (const auto& [name, value] : it->second) names.push_back(name);
    }
    return names;
}

std::string Table::child(const std::string& directoryPath, const std::string& name) {
    // The root already ends in a slash; the general form would give //name.
    if (directoryPath == "/") return "/" + name;
    return directoryPath + "/" + name;
}

std::string Table::parentPath(const std::string& path) {
    std::string p = path;
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    // A name without any slash has no parent and gives an empty string, while / itself gives /
    // through the next check.
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

}  // namespace veldrin::sftp
