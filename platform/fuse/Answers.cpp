/*
 * Turns results from the volume into FUSE answers. The early checks return an errno for the caller
 * to refuse with, while the later steps answer through the request's token, which the callbacks
 * capture by value so that it outlives the calling function. Answers with an entry also update the
 * core's lookup count, which has to match what the kernel received.
 */
#include "platform/fuse/Answers.h"

#include <climits>
#include <cstring>

#include "platform/fuse/Conversions.h"

namespace veldrin::fuse {

namespace {

constexpr std::size_t kNameMax = NAME_MAX;

}  // namespace

bool tooLong(const char* name) {
    return std::strlen(name) > kNameMax;
}

bool tooLong(const std::string& name) {
    return name.size() > kNameMax;
}

int itemOf(fuse_req_t req, fuse_ino_t ino, fs::ItemPtr& item) {
    item = coreOf(req).itemFor(ino);
    // On ESTALE `item` has been overwritten with null.
    return item ? 0 : ESTALE;
}

int directoryFor(fuse_req_t req, fuse_ino_t parent, const char* name, fs::ItemPtr& directory) {
    // Length is checked first, so a too-long name under a stale parent gives ENAMETOOLONG and
    // leaves `directory` untouched.
    if (tooLong(name)) return ENAMETOOLONG;
    return itemOf(req, parent, directory);
}

fuse_entry_param entryParam(const Core& core, std::uint64_t nodeID,
                            const fs::ItemAttributes& attributes) {
    fuse_entry_param e{};
    e.ino = nodeID;
    e.generation = 0;  // item ids are never reused while the volume lives
    e.attr = toStat(attributes, core.ioSize);
    e.attr_timeout = core.timeouts.attributes;
    e.entry_timeout = core.timeouts.entry;
    return e;
}

void replyEntry(const TokenPtr& token, const fs::ItemPtr& item, const Core::NameKey& name,
                const fs::ItemAttributes& attributes) {
    Core& core = token->core();
    // Settled before the lookup is counted, so this failure has nothing to take back.
    auto nodeID = nodeIDFor(attributes);
    if (!nodeID) {
        logger().error("Objekt ohne gueltige Kennung");
        token->error(EIO);
        return;
    }
    fuse_entry_param e = entryParam(core, *nodeID, attributes);
    // Once the answer is out, the kernel may use or forget the node at once, so the count must
    // already be there.
    core.addLookup(*nodeID, item, name);
    if (!token->send([&](fuse_req_t r) { return fuse_reply_entry(r, &e); })) {
        core.forget(*nodeID, 1);
    }
}

void replyEntryAfterAttributes(const TokenPtr& token, const fs::ItemPtr& item,
                               const Core::NameKey& name) {
    token->core().volume->getAttributes(
        fs::GetAttributesRequest{}, item,
        unlessFailed<std::optional<fs::ItemAttributes>>(
            token, "getAttributes",
            [token, item, name](std::optional<fs::ItemAttributes> attributes) {
                // Success without attributes still needs an answer, hence EIO.
                if (!attributes) return token->error(EIO);
                replyEntry(token, item, name, *attributes);
            }));
}

void replyAttributes(const TokenPtr& token, const fs::ItemAttributes& attributes) {
    struct stat st = toStat(attributes, token->core().ioSize);
    double timeout = token->core().timeouts.attributes;
    // The lambda refers to locals of this function, so it has to run before send returns.
    token->send([&](fuse_req_t r) { return fuse_reply_attr(r, &st, timeout); });
}

void getAttributesAndReply(const TokenPtr& token, const fs::ItemPtr& item) {
    token->core().volume->getAttributes(
        fs::GetAttributesRequest{}, item,
        unlessFailed<std::optional<fs::ItemAttributes>>(
            token, "getAttributes", [token](std::optional<fs::ItemAttributes> attributes) {
                if (!attributes) return token->error(EIO);
                replyAttributes(token, *attributes);
            }));
}

}  // namespace veldrin::fuse
