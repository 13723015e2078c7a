// The SFTP client's reading of a whole directory: READDIRs kept outstanding together, the batches
// joined in order, the listing bounded in entries, name bytes and empty answers, a name that comes
// twice kept once.
#include "sftp-module/session/sftp/Client.h"

#include <algorithm>
#include <deque>
#include <iterator>

namespace veldrin::sftp {

std::vector<DirEntry> Client::listDirectory(const std::string& path, size_t maxEntries) {
    // The server opens the path as it is given, links on the way included: asking for its
    // canonical form first would cost a round trip for nothing.
    std::string handle = opendirAsync(path).get();
    std::vector<DirEntry> entries;
    size_t nameBytes = 0;
    size_t emptyInARow = 0;
    // "." and ".." are sent like entries but are none of the folder's: they do not count
    // against the bound, so that a folder of exactly the bound's size lists. Each counts once
    // (a server that repeats them gets no further room).
    bool dot = false, dotDot = false;
    // Several READDIRs go out together; their batches are joined in the order they were asked
    // for, which is the order the server read the directory in.
    std::deque<Future<std::optional<std::vector<DirEntry>>>> inflight;
    auto drain = [&] {
        for (auto& f : inflight) {
            try {
                f.get();
            } catch (...) {
                // Only the first error is reported.
            }
        }
        inflight.clear();
    };
    try {
        for (size_t i = 0; i < kReaddirWindow; ++i) inflight.push_back(readdirAsync(handle));
        while (!inflight.empty()) {
            auto batch = inflight.front().get();
            inflight.pop_front();
            if (!batch) break;  // end of the directory
            if (batch->empty()) {
                if (++emptyInARow >= kMaxEmptyBatches) {
                    throw ProtocolError("READDIR: " + std::to_string(emptyInARow) +
                                        " leere Antworten ohne Verzeichnisende");
                }
            } else {
                emptyInARow = 0;
            }
            // The long names (ls -l lines) are not used: they are counted, then dropped, so that
            // a large folder costs the memory of its names only.
            for (auto& e : *batch) {
                nameBytes += e.filename.size() + e.longname.size();
                std::string().swap(e.longname);
                dot = dot || e.filename == ".";
                dotDot = dotDot || e.filename == "..";
            }
            const size_t limit = std::min(listingLimit(), maxEntries);
            const size_t room = limit + (dot ? 1 : 0) + (dotDot ? 1 : 0);
            if (entries.size() + batch->size() > room || nameBytes > kMaxListingNameBytes) {
                throw LimitError("Verzeichnisliste zu gross (ueber " + std::to_string(limit) +
                                 " Eintraege oder " +
                                 std::to_string(kMaxListingNameBytes / (1024 * 1024)) +
                                 " MiB Namen)");
            }
            entries.insert(entries.end(), std::make_move_iterator(batch->begin()),
                           std::make_move_iterator(batch->end()));
            inflight.push_back(readdirAsync(handle));
        }
        // The READDIRs still out after the end answer the end again (a server answers one
        // handle's requests in order): nobody waits for them, which would cost a further round
        // trip for the one sent behind the last batch.
        inflight.clear();
    } catch (...) {
        drain();
        try {
            closeHandleAsync(handle).get();
        } catch (...) {
            // The listing's own error is the one that matters.
        }
        throw;
    }
    // The listing is complete; a CLOSE that fails now (the channel ending, say) would not undo it,
    // so its answer is not waited for: a round trip less per listing.
    (void)closeHandleAsync(handle);
    removeRepeatedNames(entries);
    return entries;
}

// A directory holds each name once; a server that sends a name twice in one listing (a broken or
// hostile one) must not make two items of it. The first entry stays, the order is kept.
void Client::removeRepeatedNames(std::vector<DirEntry>& entries) {
    if (entries.size() < 2) return;
    std::vector<uint32_t> order(entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return entries[a].filename < entries[b].filename;
    });
    std::vector<bool> repeated(entries.size(), false);
    bool any = false;
    for (size_t i = 1; i < order.size(); ++i) {
        if (entries[order[i]].filename == entries[order[i - 1]].filename) {
            repeated[order[i]] = true;
            any = true;
        }
    }
    if (!any) return;
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (repeated[i]) continue;
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.resize(kept);
}

}  // namespace veldrin::sftp
