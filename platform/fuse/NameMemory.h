// What the host remembers of the names it handed to the kernel: for each name in a directory,
// the node and item it last answered with (lookups, creates, listings with attributes).
//
// The kernel looks a name up through the host just before it unlinks, removes or renames it, so
// the item remembered for the name spares the volume a second lookup. The name may have changed
// behind the kernel's back, though (another client removed it, perhaps created it again): when
// the volume does not find a remembered item under its name, the name is forgotten and looked up
// once more (lookUpAgain).
//
// A node keeps one name here (the latest) and loses it when the kernel forgets the node, so this
// never holds more than the node table.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/fs/FileSystem.h"

namespace veldrin::fuse {

class NameMemory {
  public:
    // A name in a directory: the directory's node id and the name's bytes.
    using Key = std::pair<std::uint64_t, std::string>;

    // `node` (holding `item`) now stands under `name`. The node's earlier name, and the node
    // the name stood for before, are let go.
    void remember(const Key& name, std::uint64_t node, const fs::ItemPtr& item);
    // The item last handed to the kernel under `name`, or null.
    fs::ItemPtr recall(const Key& name) const;
    // The name is gone or stands for something else than the host last said.
    void forget(const Key& name);
    // The kernel forgot the node: its name goes with it.
    void forgetNode(std::uint64_t node);

    // The rule for an operation on the item found for `name`, which the volume answered with
    // `error`. A name the volume does not find (ENOENT) is forgotten. When the item came from
    // this memory (`remembered`), the name changed behind the kernel's back: true, the caller
    // looks the name up and tries once more. An item just looked up that the volume does not
    // find is a plain ENOENT: false.
    bool lookUpAgain(const Key& name, const fs::OptionalError& error, bool remembered);

    // That rule alone: whether the name is to be forgotten, and whether to look it up and try
    // once more.
    struct AfterFailure {
        bool forget = false;
        bool lookUpAgain = false;
        bool operator==(const AfterFailure&) const = default;
    };
    static AfterFailure afterFailure(const fs::OptionalError& error, bool remembered);

  private:
    struct Entry {
        std::uint64_t node;
        fs::ItemPtr item;
    };

    // With mutex_ held.
    void eraseName(const Key& name);

    // Guards both maps. Callers may hold the node table's mutex when they call in; nothing is
    // called from here with it held.
    mutable std::mutex mutex_;
    std::map<Key, Entry> byName_;                    // guarded by mutex_
    std::unordered_map<std::uint64_t, Key> byNode_;  // guarded by mutex_: each node's one name
};

}  // namespace veldrin::fuse
