/*
 * Checks the logger from formatting to output. Arguments are put into printf-like patterns, a
 * Capture collects the finished lines in memory while it lives, and logToFile sends them to a file
 * of bounded size. The rotation test reads its files back and uses the numbers in the lines to
 * prove that none fell out between them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/log/Log.h"

namespace veldrin::log {
namespace {

TEST(LogFormat, DirectivesOfTheLogTexts) {
    struct Case {
        const char* fmt;
        std::vector<Arg> args;
        const char* expected;
    };
    // Bad patterns must still yield a line: a directive without an argument prints <?>, while an
    // unknown one and a lone % stay as written. The bool form takes a bool or an integer, so 0
    // prints false.
    const std::vector<Case> cases{
        {"lade %{public}s", {std::string("sftp://h/d")}, "lade sftp://h/d"},
        {"Liste %{public}s: %ld in %fs",
         {std::string("/d"), std::int64_t{3}, 0.5},
         "Liste /d: 3 in 0.500000s"},
        {"code %d", {std::int64_t{-2}}, "code -2"},
        {"on %{bool}d", {true}, "on true"},
        {"on %{bool}d", {std::int64_t{0}}, "on false"},
        {"obj %{public}@", {std::string("x")}, "obj x"},
        {"100%% sure", {}, "100% sure"},
        {"missing %{public}s", {}, "missing <?>"},
        {"unknown %q stays", {}, "unknown %q stays"},
        {"trailing %", {}, "trailing %"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format(c.fmt, c.args), c.expected) << c.fmt;
    }
}

TEST(LogCapture, SeesLinesOfItsLifetimeWithLevelAndNames) {
    Logger logger("dev.veldrin.test", "unit");
    // Logged before the Capture exists, so it must not be among the three lines counted below.
    logger.notice("before");
    Capture capture;
    logger.debug("d %d", 1);
    logger.notice("n %{public}s", "x");
    logger.error("e %f", 1.5);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, Level::Debug);
    EXPECT_EQ(lines[0].message, "d 1");
    EXPECT_EQ(lines[1].level, Level::Default);
    EXPECT_EQ(lines[1].subsystem, "dev.veldrin.test");
    EXPECT_EQ(lines[1].category, "unit");
    EXPECT_EQ(lines[2].level, Level::Error);
    EXPECT_EQ(capture.matching("n x").size(), 1u);
}

TEST(LogCapture, ConcurrentLoggersLoseNothing) {
    Logger logger("dev.veldrin.test", "unit");
    Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) logger.debug("line %d", i);
        });
    }
    // All threads must be done before counting, 4 times 500 lines, and they use logger by
    // reference.
    for (auto& t : threads) t.join();
    EXPECT_EQ(capture.lines().size(), 2000u);
}

// A process without a terminal logs to a file that is rotated: the file never grows beyond the
// bound, the one older file holds the lines just before, and no line is lost between the two.
TEST(LogFile, RotatesAtTheBoundAndKeepsOneOlderFile) {
    namespace fs = std::filesystem;
    std::string dir = fs::temp_directory_path().string() + "/veldrin-logfile-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // A folder that does not exist is reported as false rather than created.
    EXPECT_FALSE(logToFile(dir + "/missing/folder/x.log", 400));
    const std::string path = dir + "/veldrin-sftp.log";
    ASSERT_TRUE(logToFile(path, 400));
    Logger logger("dev.veldrin.helper.sftp", "sftp");
    // Each line takes over 50 bytes with its level and names, so 40 lines come to more than 2000
    // and the 400-byte bound is reached several times. The older file is thus itself replaced
    // along the way.
    for (int i = 0; i < 40; ++i) logger.notice("Zeile %d von 40", i);

    auto lines = [](const std::string& file) {
        std::ifstream in(file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    auto current = lines(path), older = lines(path + ".1");
    EXPECT_LE(fs::file_size(path), 400u);
    EXPECT_LE(fs::file_size(path + ".1"), 400u);
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    EXPECT_NE(current.back().find("Zeile 39 von 40"), std::string::npos) << current.back();
    EXPECT_NE(current.back().find("<Default> dev.veldrin.helper.sftp:sftp"), std::string::npos);
    // The older file ends with the line right before the current file's first line.
    auto number = [](const std::string& line) {
        // Skips the six characters of "Zeile "; stoi then stops at the next space, so "Zeile 39
        // von 40" gives 39. A line without the word gives -1.
        auto at = line.find("Zeile ");
        return at == std::string::npos ? -1 : std::stoi(line.substr(at + 6));
    };
    EXPECT_EQ(number(older.back()) + 1, number(current.front()));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace veldrin::log
