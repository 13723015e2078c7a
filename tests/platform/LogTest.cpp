#include <gtest/gtest.h>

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
    for (auto& t : threads) t.join();
    EXPECT_EQ(capture.lines().size(), 2000u);
}

}  // namespace
}  // namespace veldrin::log
