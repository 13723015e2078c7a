// Blocking forms of single SFTP requests that only the tests need: each is built on the client's
// asynchronous requests and waits for their answers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "sftp-module/session/sftp/Client.h"

namespace veldrin::sftp::test {

// Largest piece of one WRITE sent by writeInPieces() and writePipelined().
inline constexpr std::size_t kWriteChunk = 32000;
// Pieces writePipelined() keeps outstanding together by default (about 2 MiB).
inline constexpr std::size_t kWriteWindow = 64;

// One READ: the bytes of the DATA reply (possibly fewer than asked), empty at end of file.
inline std::vector<std::uint8_t> readPiece(Client& client, RemoteFile& file, std::uint64_t offset,
                                           std::uint32_t length) {
    return client.readAsync(file, offset, length).get();
}

// WRITEs of at most kWriteChunk bytes at consecutive offsets, each awaited before the next; the
// first failure fails the whole write (earlier pieces are on the server by then).
inline void writeInPieces(Client& client, RemoteFile& file, std::uint64_t offset,
                          const std::uint8_t* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        const std::size_t piece = std::min(size - sent, kWriteChunk);
        client.writeAsync(file, offset + sent, data + sent, piece).get();
        sent += piece;
    }
}

// The same pieces, up to `window` of them outstanding at once. Returns once every piece sent is
// answered; the first failing piece (in offset order) fails the whole write, and nothing more is
// sent after it.
inline void writePipelined(Client& client, RemoteFile& file, std::uint64_t offset,
                           const std::uint8_t* data, std::size_t size,
                           std::size_t window = kWriteWindow) {
    if (window == 0) window = 1;
    std::deque<Future<void>> inflight;
    std::exception_ptr firstError;
    auto settleOldest = [&] {
        try {
            inflight.front().get();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
        inflight.pop_front();
    };
    for (std::size_t sent = 0; sent < size && !firstError;) {
        if (inflight.size() >= window) {
            settleOldest();
            continue;
        }
        const std::size_t piece = std::min(size - sent, kWriteChunk);
        inflight.push_back(client.writeAsync(file, offset + sent, data + sent, piece));
        sent += piece;
    }
    while (!inflight.empty()) settleOldest();
    if (firstError) std::rethrow_exception(firstError);
}

// SETSTAT: the attribute flags name exactly the fields present in `attrs`.
inline void setstat(Client& client, const std::string& path, const Attributes& attrs) {
    client.setstatAsync(path, attrs).get();
}

}  // namespace veldrin::sftp::test
