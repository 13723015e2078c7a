// The one rule for READ answers (classifyAnswer) and how RangeRead::take() joins answers into a
// range: pieces that start before the range or run past it, a buffer smaller than the range,
// short answers before and at the end of the file, gaps, and when the file's size is asked.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sftp-module/session/sftp/RangeRead.h"

namespace veldrin::sftp::test {
namespace {

TEST(ReadAnswerRule, WhatAnAnswerMeans) {
    constexpr auto none = std::nullopt;
    struct Case {
        const char* what;
        std::uint64_t at;
        std::uint32_t asked;
        std::size_t got;
        std::optional<std::uint64_t> size;
        ReadAnswer meaning;
    } cases[] = {
        {"every byte", 0, 100, 100, none, ReadAnswer::kFull},
        {"every byte, past the size known", 0, 100, 100, 50, ReadAnswer::kFull},
        {"EOF status", 0, 100, 0, none, ReadAnswer::kEnd},
        {"EOF status before the size known", 0, 100, 0, 1000, ReadAnswer::kEnd},
        {"short, size unknown", 0, 100, 40, none, ReadAnswer::kShort},
        {"short, well before the size", 0, 100, 40, 1000, ReadAnswer::kShort},
        {"short, one byte before the size", 900, 100, 99, 1000, ReadAnswer::kShort},
        {"short, up to the size", 960, 100, 40, 1000, ReadAnswer::kEnd},
        {"short, past the size (the file grew)", 960, 100, 60, 1000, ReadAnswer::kEnd},
        {"short, a file known as empty", 0, 100, 40, 0, ReadAnswer::kEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(classifyAnswer(c.at, c.asked, c.got, c.size), c.meaning);
    }
}

std::vector<std::uint8_t> fileBytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

TEST(RangeReadTake, JoinsAnswersInOffsetOrder) {
    const auto file = fileBytes(4000);
    struct Answer {
        std::uint64_t at;
        std::uint32_t asked;
        std::size_t got;
        bool followsOn;  // what take() answers
    };
    struct Case {
        const char* what;
        std::uint64_t offset, length;
        std::size_t space;
        std::optional<std::uint64_t> size;  // absent: no knownSize at all
        std::vector<Answer> answers;
        std::uint64_t received;
        std::size_t copied;
        bool atEnd;
    } cases[] = {
        {"consecutive full answers",
         0,
         300,
         300,
         4000,
         {{0, 100, 100, true}, {100, 100, 100, true}, {200, 100, 100, true}},
         300,
         300,
         false},
        {"a piece read ahead that starts before the range",
         150,
         100,
         100,
         4000,
         {{100, 200, 200, true}},
         100,
         100,
         false},
        {"a piece that runs past the range",
         0,
         150,
         150,
         4000,
         {{0, 100, 100, true}, {100, 100, 100, true}},
         150,
         150,
         false},
        {"a buffer smaller than the range: the rest is received and dropped",
         0,
         200,
         120,
         4000,
         {{0, 100, 100, true}, {100, 100, 100, true}},
         200,
         120,
         false},
        {"short before the end: the run ends, not the file",
         0,
         300,
         300,
         4000,
         {{0, 100, 40, false}},
         40,
         40,
         false},
        {"short, size unknown", 0, 300, 300, std::nullopt, {{0, 100, 40, false}}, 40, 40, false},
        {"short up to the size known: the end",
         3900,
         300,
         300,
         4000,
         {{3900, 200, 100, false}},
         100,
         100,
         true},
        {"EOF status after full answers",
         3800,
         400,
         400,
         4000,
         {{3800, 200, 200, true}, {4000, 200, 0, false}},
         200,
         200,
         true},
        {"EOF status where the range starts",
         4000,
         100,
         100,
         std::nullopt,
         {{4000, 100, 0, false}},
         0,
         0,
         true},
        {"an answer beyond the range's position: a gap, nothing taken",
         0,
         300,
         300,
         4000,
         {{100, 100, 100, false}},
         0,
         0,
         false},
        {"a piece behind the position whose short answer ends before it",
         250,
         100,
         100,
         4000,
         {{200, 100, 30, false}},
         0,
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> out(c.space, 0xEE);
        RangeRead range;
        range.offset = c.offset;
        range.length = c.length;
        range.out = out.data();
        range.space = out.size();
        if (c.size) range.knownSize = [size = *c.size] { return std::optional(size); };
        for (const auto& a : c.answers) {
            std::span<const std::uint8_t> data(file.data() + a.at, a.got);
            EXPECT_EQ(range.take(a.at, a.asked, data), a.followsOn) << "answer at " << a.at;
        }
        EXPECT_EQ(range.received, c.received);
        EXPECT_EQ(range.copied, c.copied);
        EXPECT_EQ(range.atEnd, c.atEnd);
        EXPECT_EQ(range.position(), c.offset + c.received);
        ASSERT_LE(c.offset + c.copied, file.size());
        EXPECT_EQ(
            std::vector<std::uint8_t>(out.begin(), out.begin() + c.copied),
            std::vector<std::uint8_t>(file.begin() + c.offset, file.begin() + c.offset + c.copied));
        // Nothing is written beyond what was copied.
        for (std::size_t i = c.copied; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
    }
}

TEST(RangeReadTake, AsksTheSizeOnlyAfterAShortAnswer) {
    const auto file = fileBytes(1000);
    std::vector<std::uint8_t> out(1000);
    RangeRead range;
    range.length = 1000;
    range.out = out.data();
    range.space = out.size();
    int asked = 0;
    range.knownSize = [&asked] {
        ++asked;
        return std::optional<std::uint64_t>(1000);
    };
    EXPECT_TRUE(range.take(0, 500, {file.data(), 500}));
    EXPECT_FALSE(range.take(500, 500, {file.data() + 500, 0}));  // EOF status: no question
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(range.atEnd);

    RangeRead again;
    again.length = 1000;
    again.out = out.data();
    again.space = out.size();
    again.knownSize = range.knownSize;
    EXPECT_FALSE(again.take(0, 500, {file.data(), 300}));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(again.atEnd);
}

}  // namespace
}  // namespace veldrin::sftp::test
