// The link targets kept with listings, on their own: handed out once and only while fresh, dropped
// for a changed name and everything below it, never kept when asked for before a change, and
// bounded in number. Against a real server and mount: tests/mount/LinksTest.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sftp-module/volume/LinkTargets.h"

namespace veldrin::sftp {
namespace {

using namespace std::chrono_literals;

// An answer that has arrived.
Future<std::string> answered(const std::string& target) {
    auto state = std::make_shared<detail::FutureState<std::string>>();
    state->setValue(target);
    return Future<std::string>(state);
}

std::string targetOf(LinkTargets& targets, const std::string& path) {
    auto kept = targets.take(path);
    return kept ? kept->get() : "<none>";
}

TEST(LinkTargets, HandedOutOnceWhileFresh) {
    LinkTargets targets(16, 200ms);
    const auto now = LinkTargets::Clock::now();
    targets.put("/r/l", answered("t"), now, targets.mark());
    targets.put("/r/old", answered("o"), now - 300ms, targets.mark());
    EXPECT_EQ(targetOf(targets, "/r/l"), "t");
    EXPECT_EQ(targetOf(targets, "/r/l"), "<none>") << "taken once";
    EXPECT_EQ(targetOf(targets, "/r/old"), "<none>") << "asked for longer ago than trusted";
    EXPECT_EQ(targets.size(), 0u);
}

// forget() of a changed name drops it and everything below it, nothing beside it; an answer
// asked for before any forget() is not kept.
TEST(LinkTargets, AChangedNameDropsItAndBelowAndAnswersAskedForBefore) {
    struct Case {
        const char* forgotten;
        std::vector<std::pair<const char*, const char*>> after;  // path, what take() gives
    };
    const std::vector<Case> cases{
        {"/r/d/l", {{"/r/d/l", "<none>"}, {"/r/d/m", "m"}, {"/r/dx/l", "x"}}},
        {"/r/d", {{"/r/d/l", "<none>"}, {"/r/d/m", "<none>"}, {"/r/dx/l", "x"}}},
        {"/r/other", {{"/r/d/l", "l"}, {"/r/d/m", "m"}, {"/r/dx/l", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forgotten);
        LinkTargets targets(16, 10s);
        const auto now = LinkTargets::Clock::now();
        const auto mark = targets.mark();
        targets.put("/r/d/l", answered("l"), now, mark);
        targets.put("/r/d/m", answered("m"), now, mark);
        targets.put("/r/dx/l", answered("x"), now, mark);
        targets.forget(c.forgotten);
        // Asked for with the mark from before the change: its answer may be from before it.
        targets.put("/r/late", answered("late"), now, mark);
        for (const auto& [path, expected] : c.after) EXPECT_EQ(targetOf(targets, path), expected);
        EXPECT_EQ(targetOf(targets, "/r/late"), "<none>");
        targets.put("/r/late", answered("late"), now, targets.mark());
        EXPECT_EQ(targetOf(targets, "/r/late"), "late");
    }
}

// No more than the bound are kept; expired ones make room.
TEST(LinkTargets, KeepsItsBound) {
    LinkTargets targets(2, 100ms);
    const auto now = LinkTargets::Clock::now();
    targets.put("/a", answered("a"), now - 150ms, targets.mark());
    targets.put("/b", answered("b"), now, targets.mark());
    EXPECT_EQ(targets.room(), 0u);
    targets.put("/c", answered("c"), now, targets.mark());
    EXPECT_EQ(targets.size(), 2u) << "the expired one made room";
    targets.put("/d", answered("d"), now, targets.mark());
    EXPECT_EQ(targets.size(), 2u);
    EXPECT_EQ(targetOf(targets, "/d"), "<none>") << "beyond the bound";
    EXPECT_EQ(targetOf(targets, "/b"), "b");
    EXPECT_EQ(targetOf(targets, "/c"), "c");
}

}  // namespace
}  // namespace veldrin::sftp
