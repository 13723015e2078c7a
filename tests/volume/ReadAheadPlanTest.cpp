// Read-ahead's decisions as a table: when a read starts a stream, grows it, is a seek or a late
// part of a burst (the kernel's requests arrive out of order), what is dropped (another file,
// pieces too old, pieces far behind), how far ahead it asks (the link's limit, the end of the
// file) and when the pieces held serve a read.
// The reads through a real server are in VolumeDataTest.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "sftp-module/volume/ReadAhead.h"

namespace veldrin::sftp {
namespace {

constexpr std::uint64_t P = ReadAhead::kPiece;
constexpr std::uint64_t S = ReadAhead::kStreamSlack;
constexpr std::uint64_t L = ReadAhead::kLateSlack;
static_assert(L < 40 * P, "the late-slack cases of the table assume a smaller slack");
using Stream = ReadAhead::Stream;
using Verdict = ReadAhead::Verdict;

TEST(ReadAheadPlan, DecisionsForOneRead) {
    constexpr auto none = std::nullopt;
    struct Case {
        const char* what;
        Stream before;
        std::uint64_t offset, end;
        std::optional<std::uint64_t> size;
        std::uint64_t limit;
        bool sameFile, stale;
        ReadAhead::Plan plan;
    } cases[] = {
        {"the first read of a file is no stream yet",
         {},
         0,
         P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kStart, {P, P, 0, 0}}},
        {"the read that follows on asks its first piece where it starts",
         {P, P, 0, 0},
         P,
         2 * P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kServe, {2 * P, 2 * P, P, P}, true, 4 * P}},
        {"the stream doubles how far it asks",
         {3 * P, 2 * P, P, 5 * P},
         3 * P,
         4 * P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kServe, {4 * P, 4 * P, P, 5 * P}, false, 8 * P}},
        {"never further than the link needs",
         {10 * P, 16 * P, 8 * P, 30 * P},
         10 * P,
         11 * P,
         none,
         20 * P,
         true,
         false,
         {Verdict::kServe, {11 * P, 20 * P, 8 * P, 30 * P}, false, 31 * P}},
        {"nor past the end of the file",
         {P, P, 0, 0},
         P,
         2 * P,
         3 * P,
         32 * P,
         true,
         false,
         {Verdict::kServe, {2 * P, 2 * P, P, P}, true, 3 * P}},
        {"pieces further than the late slack behind the stream are dropped, the rest kept",
         {50 * P, 8 * P, 8 * P, 60 * P},
         50 * P,
         51 * P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kServe, {51 * P, 16 * P, 51 * P - L, 60 * P}, false, 67 * P}},
        {"a read far from the stream is a seek: everything goes",
         {10 * P, 8 * P, 8 * P, 20 * P},
         100 * P,
         101 * P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kSeek, {101 * P, 0, 0, 0}}},
        {"a read just within the slack ahead still belongs to the stream",
         {10 * P, 8 * P, 0, 0},
         10 * P + S,
         11 * P + S,
         none,
         32 * P,
         true,
         false,
         {Verdict::kServe, {11 * P + S, 16 * P, 10 * P + S, 10 * P + S}, true, 27 * P + S}},
        {"one byte further is a seek",
         {10 * P, 8 * P, 0, 0},
         10 * P + S + 1,
         11 * P + S + 1,
         none,
         32 * P,
         true,
         false,
         {Verdict::kSeek, {11 * P + S + 1, 0, 0, 0}}},
        {"a read inside the pieces held is no seek however far ahead, and keeps the pieces "
         "behind it that the kernel's late requests still need",
         {2 * P, 2 * P, P, 20 * P},
         10 * P,
         11 * P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kServe, {11 * P, 4 * P, P, 20 * P}, false, 15 * P}},
        {"a late request inside the pieces kept behind the stream is served from them",
         {20 * P, 32 * P, 16 * P, 40 * P},
         17 * P,
         18 * P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kServe, {20 * P, 32 * P, 16 * P, 40 * P}, false, 50 * P}},
        {"a late request behind the pieces but within the late slack is late, not a seek",
         {40 * P, 32 * P, 36 * P, 60 * P},
         20 * P,
         21 * P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kLate, {40 * P, 32 * P, 36 * P, 60 * P}}},
        {"a read further behind than the late slack is a seek",
         {40 * P, 32 * P, 36 * P, 60 * P},
         40 * P - L - 1,
         41 * P - L - 1,
         none,
         32 * P,
         true,
         false,
         {Verdict::kSeek, {41 * P - L - 1, 0, 0, 0}}},
        {"without a stream reading ahead only the small slack holds behind: random reads start "
         "none",
         {20 * P, 0, 0, 0},
         20 * P - S - 1,
         21 * P - S - 1,
         none,
         32 * P,
         true,
         false,
         {Verdict::kSeek, {21 * P - S - 1, 0, 0, 0}}},
        {"a late part of a burst is read the ordinary way, the stream unchanged",
         {10 * P, 4 * P, 8 * P, 14 * P},
         7 * P,
         8 * P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kLate, {10 * P, 4 * P, 8 * P, 14 * P}}},
        {"a read behind a stream that is not reading ahead yet starts it",
         {10 * P, 0, 0, 0},
         7 * P,
         8 * P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kStart, {10 * P, P, 0, 0}}},
        {"another file of the path: what was asked of the old one goes, the stream starts over",
         {2 * P, 4 * P, P, 6 * P},
         2 * P,
         3 * P,
         none,
         32 * P,
         false,
         false,
         {Verdict::kStart, {3 * P, P, 0, 0}}},
        {"pieces too old go, the stream goes on",
         {2 * P, 4 * P, P, 6 * P},
         2 * P,
         3 * P,
         none,
         32 * P,
         true,
         true,
         {Verdict::kServe, {3 * P, 8 * P, 2 * P, 2 * P}, true, 11 * P}},
        {"nothing is asked at or after the end of the file",
         {2 * P, 2 * P, 0, 0},
         2 * P,
         3 * P,
         2 * P,
         32 * P,
         true,
         false,
         {Verdict::kPastEnd, {3 * P, 4 * P, 0, 0}}},
        {"pieces that begin after the read do not serve it",
         {2 * P, 2 * P, 4 * P, 6 * P},
         2 * P,
         3 * P,
         none,
         32 * P,
         true,
         false,
         {Verdict::kBehind, {3 * P, 4 * P, 4 * P, 6 * P}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto plan =
            ReadAhead::plan(c.before, c.offset, c.end, c.size, c.limit, c.sameFile, c.stale);
        EXPECT_EQ(plan.verdict, c.plan.verdict);
        EXPECT_EQ(plan.stream.next, c.plan.stream.next);
        EXPECT_EQ(plan.stream.ahead, c.plan.stream.ahead);
        EXPECT_EQ(plan.stream.heldFrom, c.plan.stream.heldFrom);
        EXPECT_EQ(plan.stream.heldTo, c.plan.stream.heldTo);
        EXPECT_EQ(plan.firstPiece, c.plan.firstPiece);
        EXPECT_EQ(plan.askUntil, c.plan.askUntil);
    }
}

TEST(ReadAheadPlan, ServesOnlyReadsThePiecesCover) {
    struct Case {
        const char* what;
        std::uint64_t heldFrom, heldTo, offset, end;
        std::optional<std::uint64_t> size;
        bool covers;
    } cases[] = {
        {"inside", 0, 2 * P, P, P + 100, std::nullopt, true},
        {"to the last byte held", 0, 2 * P, P, 2 * P, std::nullopt, true},
        {"past what is held", 0, 2 * P, 2 * P - 10, 2 * P + 10, std::nullopt, false},
        {"past what is held, which is the end of the file", 0, 2 * P, 2 * P - 10, 2 * P + 10, 2 * P,
         true},
        {"past what is held, the file longer", 0, 2 * P, 2 * P - 10, 2 * P + 10, 2 * P + 5, false},
        {"starting before what is held", P, 3 * P, P - 1, P + 10, std::nullopt, false},
        {"starting where what is held ends, at the end of the file", 0, P, P, P + 10, P, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReadAhead::covers(c.heldFrom, c.heldTo, c.offset, c.end, c.size), c.covers);
    }
}

TEST(ReadAheadPlan, HowFarTheLinkNeeds) {
    using namespace std::chrono_literals;
    struct Case {
        std::optional<std::chrono::nanoseconds> quickest;
        std::uint64_t ahead;
    } cases[] = {
        {std::nullopt, ReadAhead::kMaxAhead},  // nothing measured yet
        {0ns, ReadAhead::kMinAhead},           // loopback: the floor
        {1ms, ReadAhead::kMinAhead},           // 1 MB in flight: 4 whole pieces
        {2ms, 8 * P},                          // 2 MB: 7.7 pieces, rounded up
        {20ms, ReadAhead::kMaxAhead},          // beyond the cap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quickest ? c.quickest->count() : -1);
        EXPECT_EQ(ReadAhead::aheadFor(c.quickest), c.ahead);
    }
}

}  // namespace
}  // namespace veldrin::sftp
