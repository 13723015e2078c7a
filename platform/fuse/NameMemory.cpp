#include "platform/fuse/NameMemory.h"

#include "platform/errors/Errno.h"

namespace veldrin::fuse {

void NameMemory::remember(const Key& name, std::uint64_t node, const fs::ItemPtr& item) {
    std::lock_guard lock(mutex_);
    auto known = byNode_.find(node);
    if (known != byNode_.end()) {
        if (known->second == name) return;
        // The name goes first: known->second is the key for this erase and dies with the node's
        // record.
        byName_.erase(known->second);
        byNode_.erase(known);
    }
    auto [it, added] = byName_.try_emplace(name, Entry{node, item});
    if (!added) {
        // The name stands for another item now.
        byNode_.erase(it->second.node);
        it->second = Entry{node, item};
    }
    byNode_[node] = name;
}

fs::ItemPtr NameMemory::recall(const Key& name) const {
    std::lock_guard lock(mutex_);
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second.item;
}

void NameMemory::forget(const Key& name) {
    std::lock_guard lock(mutex_);
    eraseName(name);
}

void NameMemory::forgetNode(std::uint64_t node) {
    std::lock_guard lock(mutex_);
    auto it = byNode_.find(node);
    if (it == byNode_.end()) return;
    byName_.erase(it->second);
    byNode_.erase(it);
}

NameMemory::AfterFailure NameMemory::afterFailure(const fs::OptionalError& error, bool remembered) {
    if (!error || error->code() != err::kENOENT) return {};
    return {true, remembered};
}

bool NameMemory::lookUpAgain(const Key& name, const fs::OptionalError& error, bool remembered) {
    const AfterFailure rule = afterFailure(error, remembered);
    if (rule.forget) forget(name);
    return rule.lookUpAgain;
}

void NameMemory::eraseName(const Key& name) {
    auto it = byName_.find(name);
    if (it == byName_.end()) return;
    // The node number is read from the name's entry, so that entry goes last.
    byNode_.erase(it->second.node);
    byName_.erase(it);
}

}  // namespace veldrin::fuse
