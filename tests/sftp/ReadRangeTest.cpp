// The pipelined read of a byte range against the scripted server: how many READs are outstanding
// together, answers out of order joined in offset order, short answers asked again, the end of
// the file in the middle of the range, and a failure that leaves the progress for a caller to go
// on from.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <optional>

#include "tests/sftp/SftpTestSupport.h"

namespace veldrin::sftp::test {
namespace {

using namespace std::chrono_literals;

// Answers a READ from `content`, at most `cap` bytes, end of file at or after its end; OPEN with
// a handle.
void answerFrom(const std::vector<uint8_t>& content, size_t cap, const Request& r,
                ScriptedServer& s) {
    if (r.type == wire::kOpen) return s.reply(handleReply(r.id, "h"));
    if (r.type != wire::kReadPacket) return s.reply(statusReply(r.id, status::kOk));
    if (r.offset >= content.size()) return s.reply(statusReply(r.id, status::kEof));
    size_t n = std::min<size_t>({r.length, cap, content.size() - r.offset});
    s.reply(dataReply(r.id, content.data() + r.offset, n));
}

// A read of `length` bytes from `offset` into all of `buffer`.
Client::RangeRead rangeInto(std::vector<uint8_t>& buffer, uint64_t offset, uint64_t length) {
    Client::RangeRead range;
    range.offset = offset;
    range.length = length;
    range.out = buffer.data();
    range.space = buffer.size();
    return range;
}

std::vector<Request> readsOf(const ScriptedServer& server) {
    std::vector<Request> reads;
    for (const auto& r : server.requests())
        if (r.type == wire::kReadPacket) reads.push_back(r);
    return reads;
}

TEST(ReadRange, KeepsAWindowOfReadsOutstandingAndJoinsAnswersInOrder) {
    const auto content = pattern(21, 0, 3 * 1024 * 1024);
    // The server holds READs until a full window is outstanding (or the rest of the range is),
    // then answers them last first. A read that waited for each answer would never get one.
    std::vector<Request> held;
    size_t largestWindow = 0;
    ScriptedServer server([&](const Request& r, ScriptedServer& s) {
        if (r.type != wire::kReadPacket) return answerFrom(content, SIZE_MAX, r, s);
        held.push_back(r);
        if (held.size() < Client::kReadWindow && r.offset + r.length < content.size()) return;
        largestWindow = std::max(largestWindow, held.size());
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            answerFrom(content, SIZE_MAX, *it, s);
        held.clear();
    });
    auto client = server.connect();
    auto file = client->open("/f", kRead, {});

    std::vector<uint8_t> buffer(content.size());
    Client::RangeRead range = rangeInto(buffer, 0, content.size());
    auto reading = std::async(std::launch::async, [&] { client->readRange(*file, range); });
    if (reading.wait_for(10s) != std::future_status::ready) {
        client->closed("test gives up");
        FAIL() << "the READs of a range were not outstanding together";
    }
    reading.get();

    EXPECT_EQ(buffer, content);
    EXPECT_EQ(range.copied, content.size());
    EXPECT_EQ(range.received, content.size());
    EXPECT_FALSE(range.atEnd);
    EXPECT_EQ(largestWindow, Client::kReadWindow);
    // Consecutive pieces of kReadPiece bytes (the last one shorter), nothing asked twice.
    auto reads = readsOf(server);
    ASSERT_EQ(reads.size(), (content.size() + Client::kReadPiece - 1) / Client::kReadPiece);
    uint64_t next = 0;
    for (const auto& r : reads) {
        EXPECT_EQ(r.offset, next);
        EXPECT_EQ(r.length, std::min<uint64_t>(Client::kReadPiece, content.size() - r.offset));
        next += r.length;
    }
}

TEST(ReadRange, ShortAnswersAndTheEndOfTheFile) {
    constexpr size_t kAll = SIZE_MAX;
    struct Case {
        const char* name;
        size_t fileSize;
        uint64_t offset;
        uint64_t length;
        size_t space;
        size_t cap;  // largest answer of the server
        std::optional<uint64_t> knownSize;
        size_t copied;
        uint64_t received;
        bool atEnd;
        // Whether a READ asked at the file's size, where only the end of the file is to hear.
        bool askedAtEnd;
    };
    const Case cases[] = {
        {"short answers are asked again",
         1024 * 1024,
         1000,
         600000,
         600000,
         100000,
         {},
         600000,
         600000,
         false,
         false},
        {"end of file in the middle",
         500000,
         100000,
         1024 * 1024,
         1024 * 1024,
         kAll,
         {},
         400000,
         400000,
         true,
         true},
        {"end of file after short answers",
         500000,
         0,
         2 * 1024 * 1024,
         2 * 1024 * 1024,
         100000,
         {},
         500000,
         500000,
         true,
         true},
        {"a short answer that reaches the known size ends the read", 500000, 0, 1024 * 1024,
         1024 * 1024, 100000, 500000, 500000, 500000, true, false},
        {"a short answer before the known size is asked again", 500000, 0, 1024 * 1024, 1024 * 1024,
         100000, 900000, 500000, 500000, true, true},
        {"bytes beyond the space are received, not stored",
         1024 * 1024,
         0,
         300000,
         200000,
         kAll,
         {},
         200000,
         300000,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = pattern(22, 0, c.fileSize);
        ScriptedServer server(
            [&](const Request& r, ScriptedServer& s) { answerFrom(content, c.cap, r, s); });
        auto client = server.connect();
        auto file = client->open("/f", kRead, {});

        std::vector<uint8_t> buffer(c.space);
        Client::RangeRead range = rangeInto(buffer, c.offset, c.length);
        if (c.knownSize) range.knownSize = [&] { return c.knownSize; };
        client->readRange(*file, range);

        EXPECT_EQ(range.copied, c.copied);
        EXPECT_EQ(range.received, c.received);
        EXPECT_EQ(range.atEnd, c.atEnd);
        buffer.resize(range.copied);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), content.begin() + c.offset))
            << "bytes differ";
        auto reads = readsOf(server);
        EXPECT_EQ(std::any_of(reads.begin(), reads.end(),
                              [&](const Request& r) { return r.offset == c.fileSize; }),
                  c.askedAtEnd);
        for (const auto& r : reads) EXPECT_LE(r.length, Client::kReadPiece);
        EXPECT_FALSE(client->hasOutstandingRequests());
    }
}

TEST(ReadRange, AFailureLeavesTheProgressToGoOnFrom) {
    const auto content = pattern(23, 0, 1024 * 1024);
    // READs from the third piece on are refused until the test allows them.
    std::atomic<bool> refuse{true};
    ScriptedServer server([&](const Request& r, ScriptedServer& s) {
        if (r.type == wire::kReadPacket && refuse && r.offset >= 2 * Client::kReadPiece)
            return s.reply(statusReply(r.id, status::kFailure, "kaputt"));
        answerFrom(content, SIZE_MAX, r, s);
    });
    auto client = server.connect();
    auto file = client->open("/f", kRead, {});

    std::vector<uint8_t> buffer(content.size());
    Client::RangeRead range = rangeInto(buffer, 0, content.size());
    try {
        client->readRange(*file, range);
        FAIL() << "the refused READ did not fail the read";
    } catch (const StatusError& e) {
        EXPECT_EQ(e.code(), status::kFailure);
    }
    // The answers before the refused piece count; every READ of the round was answered.
    EXPECT_EQ(range.received, 2 * Client::kReadPiece);
    EXPECT_EQ(range.copied, 2 * Client::kReadPiece);
    EXPECT_FALSE(client->hasOutstandingRequests());
    EXPECT_EQ(readsOf(server).size(), 5u);  // 1 MiB in pieces of 261120 bytes, one round

    // The same RangeRead goes on from where it stopped.
    refuse = false;
    size_t before = readsOf(server).size();
    client->readRange(*file, range);
    EXPECT_EQ(buffer, content);
    EXPECT_EQ(range.received, content.size());
    auto reads = readsOf(server);
    ASSERT_GT(reads.size(), before);
    EXPECT_EQ(reads[before].offset, 2 * Client::kReadPiece);
}

}  // namespace
}  // namespace veldrin::sftp::test
