// The value types and the reply-once handler of the file-system host interface.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors/Errno.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"

namespace veldrin::fs {
namespace {

// Checks the small value types that volumes and hosts exchange, without a mount. The Reply tests
// count calls of two handlers, the answer and the fallback, to show that a request ends in exactly
// one of them however many copies or threads are involved. The remaining tests pin how names,
// UUIDs and errors convert to text and which raw values they keep.
TEST(Reply, AnswersOnceIgnoresAndLogsASecondCall) {
    log::Capture capture;
    int calls = 0, fallbacks = 0, last = 0;
    {
        // The inner block destroys both copies before the checks, so a fallback run on release
        // would already be counted.
        Reply<int> reply(
            "lookupItem", [&](int v) { ++calls, last = v; }, [&] { ++fallbacks; });
        Reply<int> copy = reply;  // copies share one state
        reply(1);
        copy(2);
        EXPECT_TRUE(copy.called());
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(fallbacks, 0);
    ASSERT_EQ(capture.matching("zweite Antwort auf lookupItem verworfen").size(), 1u);
    EXPECT_EQ(capture.matching("keine Antwort").size(), 0u);
}

TEST(Reply, DroppedWithoutAnswerLogsAndRunsTheFallbackOnce) {
    log::Capture capture;
    int calls = 0, fallbacks = 0;
    {
        // Two copies go away unanswered, yet the fallback runs once: it belongs to the shared
        // state, not to each copy.
        Reply<OptionalError> reply(
            "read", [&](OptionalError) { ++calls; }, [&] { ++fallbacks; });
        Reply<OptionalError> copy = reply;
        (void)copy;
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(fallbacks, 1);
    EXPECT_EQ(capture.matching("keine Antwort auf read").size(), 1u);
}

TEST(Reply, ConcurrentCallersProduceExactlyOneAnswer) {
    std::atomic<int> calls{0};
    Reply<> reply("write", [&] { ++calls; });
    std::vector<std::thread> threads;
    // Each thread captures its own copy of the reply, so eight calls compete for the one shared
    // state.
    for (int i = 0; i < 8; ++i) threads.emplace_back([reply] { reply(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
}

TEST(FileName, HasAStringFormOnlyForValidUTF8) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The overlong rows carry a valid value in too many bytes: C0 AF holds the bits 00000 101111,
    // which is 0x2F. F4 90 80 80 gives 0x110000, the first value past the limit.
    const Case cases[] = {
        {"", true},
        {"plain.txt", true},
        {"\xC3\xA4pfel", true},       // ä
        {"\xE2\x82\xAC", true},       // €
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xFF", false},              // never valid
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"a\x80", false},             // stray continuation byte
    };
    for (const Case& c : cases) {
        FileName name = FileName::fromBytes(c.bytes);
        // The bytes come back unchanged even when no string form exists, so such a name can still
        // be passed on.
        EXPECT_EQ(name.bytes(), c.bytes);
        EXPECT_EQ(name.string().has_value(), c.valid) << testing::PrintToString(c.bytes);
        if (c.valid) {
            EXPECT_EQ(*name.string(), c.bytes);
        }
    }
}

TEST(UUID, PrintsUpperCaseWithHyphens) {
    std::array<std::uint8_t, 16> bytes{0xf2, 0x4a, 0x55, 0xc4, 0x08, 0x1d, 0x54, 0x13,
                                       0x95, 0x46, 0x92, 0x18, 0xad, 0x55, 0xff, 0x72};
    // Hyphens follow bytes 4, 6, 8 and 10, and 0x08 keeps its leading zero.
    EXPECT_EQ(UUID(bytes).uuidString(), "F24A55C4-081D-5413-9546-9218AD55FF72");
    EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Error, KeepsTheSystemCodeAndDescribesIt) {
    Error e = errorForPOSIXError(err::kEAUTH);
    EXPECT_EQ(e.code().value(), 80);
    EXPECT_EQ(e.description(), "Authentication error");
    EXPECT_EQ(errorForPOSIXError(err::kENOENT), Error(err::Code{2}));
}

}  // namespace
}  // namespace veldrin::fs
