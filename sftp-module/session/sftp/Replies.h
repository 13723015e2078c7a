// Inside the SFTP client: how a reply reaches the request it answers, and how the fields of the
// reply packets are decoded. The packet parser (Replies.cpp) hands each reply to its outstanding
// request; the requests (Client.cpp, Listing.cpp) decode it with the functions below. Not for
// use outside the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "sftp-module/session/sftp/Attributes.h"
#include "sftp-module/session/sftp/Wire.h"

namespace veldrin::sftp::detail {

// One reply as handed to the request it answers: its type, its fields after the id, and for DATA
// the data bytes (which the parser has already taken out).
struct Reply {
    uint8_t type;
    wire::Reader body;
    std::vector<uint8_t>* data;
};

// An outstanding request: completed exactly once, by a reply or by the channel's failure.
struct Pending {
    virtual ~Pending() = default;
    // When the request was handed to the transport's queue (for the answer time).
    std::chrono::steady_clock::time_point sent{};
    virtual void complete(Reply& reply) noexcept = 0;
    virtual void fail(std::exception_ptr error) noexcept = 0;
};

struct Status {
    uint32_t code;
    std::string message;
};

// A reply of a kind the request does not take: ProtocolError.
[[noreturn]] void unexpected(const Reply& reply, const char* request);
// The fields of a STATUS. Message and language tag are read when present: some servers send the
// code alone.
Status parseStatus(wire::Reader& r);
// A request whose only answer is a STATUS: anything but OK fails it.
void expectOk(Reply& reply, const char* request);
// A STATUS to a request that answers with a value: a refusal. OK carries no value and is as wrong
// as any other unexpected answer.
[[noreturn]] void refused(Reply& reply, const char* request);
// The entries of a NAME reply.
std::vector<DirEntry> parseName(wire::Reader& r);
// The handle of a HANDLE reply; a STATUS is a refusal.
std::string parseHandle(Reply& reply, const char* request);
// The figures of a "statvfs@openssh.com" reply.
FileSystemStatistics parseStatvfs(Reply& reply);
// The answer to a READ of `length` bytes: the data (never more than asked for), empty at end of
// file.
std::vector<uint8_t> parseData(Reply& reply, uint32_t length);
// The answer to a READDIR: one batch of entries, nullopt at the end of the directory.
std::optional<std::vector<DirEntry>> parseBatch(Reply& reply);

}  // namespace veldrin::sftp::detail
