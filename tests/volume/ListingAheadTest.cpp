// Listing ahead on its own, with a tree in memory in place of the server: which folders it lists,
// the bounds it keeps, and how a listing on its way, one only queued, and one forgotten are
// handed out. The listings against a real server are in tests/mount (BrowseTest, RoundTripTest).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "sftp-module/volume/ListingAhead.h"

namespace veldrin::sftp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DirEntry entry(const std::string& name, std::uint32_t type) {
    Attributes a;
    a.permissions = type | 0755;
    a.size = 1;
    return DirEntry{name, {}, a};
}

// A tree of folders in memory, listed by the object under test. A folder can be held: its
// listing waits until released, so that a listing "on its way" can be looked at.
class Tree {
  public:
    void folder(const std::string& path, std::vector<DirEntry> entries) {
        folders_[path] = std::move(entries);
    }
    void hold(const std::string& path) {
        std::lock_guard lock(mutex_);
        held_.insert(path);
    }
    void release(const std::string& path) {
        std::lock_guard lock(mutex_);
        held_.erase(path);
        changed_.notify_all();
    }
    // Waits (at most 5 s) until the listing of `path` has started.
    bool started(const std::string& path) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return listed_.count(path) != 0; });
    }
    std::multiset<std::string> listed() {
        std::lock_guard lock(mutex_);
        return listed_;
    }
    // The order in which listings started (0 for the first); -1 when never.
    int startedAt(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = std::find(order_.begin(), order_.end(), path);
        return it == order_.end() ? -1 : static_cast<int>(it - order_.begin());
    }
    std::thread::id listedOn(const std::string& path) {
        std::lock_guard lock(mutex_);
        return threads_[path];
    }

    ListingAhead::List lister() {
        return [this](const std::string& path, std::size_t maxEntries) {
            {
                std::unique_lock lock(mutex_);
                listed_.insert(path);
                order_.push_back(path);
                threads_[path] = std::this_thread::get_id();
                changed_.notify_all();
                if (!changed_.wait_for(lock, 5s, [&] { return held_.count(path) == 0; })) {
                    throw std::runtime_error("held too long");
                }
            }
            auto it = folders_.find(path);
            if (it == folders_.end()) throw std::runtime_error("no such folder");
            if (it->second.size() > maxEntries) throw std::runtime_error("too large");
            return Node::Listing::make(it->second, ++generation_, Clock::now(), false);
        };
    }

  private:
    std::map<std::string, std::vector<DirEntry>> folders_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    std::multiset<std::string> listed_;
    std::vector<std::string> order_;
    std::map<std::string, std::thread::id> threads_;
    std::atomic<std::uint64_t> generation_{0};
};

// Runs each piece of work on a thread of its own; joins them all at the end.
class Threads {
  public:
    ~Threads() {
        for (auto& t : threads_) t.join();
    }
    ListingAhead::Spawn spawner() {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back(std::move(work));
        };
    }

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

bool settled(ListingAhead& ahead) {
    const auto deadline = Clock::now() + 5s;
    while (ahead.pending() != 0) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class ListingAheadTest : public ::testing::Test {
  protected:
    ListingAheadTest() {
        tree.folder("/r", {entry("a", S_IFDIR), entry("b", S_IFDIR), entry("f", S_IFREG),
                           entry("up", S_IFLNK)});
        tree.folder("/r/a", {entry("c", S_IFDIR), entry("loop", S_IFLNK), entry("x", S_IFREG)});
        tree.folder("/r/a/c", {entry("d", S_IFDIR)});
        tree.folder("/r/a/c/d", {entry("e", S_IFDIR)});
        tree.folder("/r/a/c/d/e", {});
        tree.folder("/r/b", {entry("y", S_IFREG), entry("z", S_IFREG)});
    }
    std::shared_ptr<ListingAhead> make(ListingAhead::Limits limits,
                                       ListingAhead::Known known = nullptr) {
        return std::make_shared<ListingAhead>(tree.lister(), threads.spawner(), std::move(known),
                                              limits);
    }
    Tree tree;
    Threads threads;  // declared after the tree: joined before it goes
};

// Subfolders to the number of levels asked for; links (a link to a folder included, and one
// that makes a loop) are never listed; a folder known elsewhere is left out; each listing is
// handed out once.
TEST_F(ListingAheadTest, ListsFoldersToTheLevelsAskedForAndNeverThroughLinks) {
    auto ahead = make({}, [](const std::string& path) { return path == "/r/b"; });
    ahead->ahead({"/r/a", "/r/b"}, 3);
    ASSERT_TRUE(settled(*ahead));
    // /r/b was asked for directly (the known check is for subfolders found in a listing).
    EXPECT_EQ(tree.listed(), (std::multiset<std::string>{"/r/a", "/r/b", "/r/a/c", "/r/a/c/d"}));
    auto a = ahead->take("/r/a");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->entries.size(), 3u);
    EXPECT_EQ(a->entries[0].filename, "c");
    EXPECT_FALSE(a->provesAbsence);
    EXPECT_FALSE(ahead->take("/r/a")) << "taken once";
    EXPECT_FALSE(ahead->take("/r/a/c/d/e")) << "beyond the levels";

    auto known = make({}, [](const std::string& path) { return path == "/r/b"; });
    known->ahead({"/r"}, 2);
    ASSERT_TRUE(settled(*known));
    EXPECT_EQ(tree.listed().count("/r/b"), 1u) << "a subfolder with a listing elsewhere";
    EXPECT_EQ(tree.listed().count("/r/a"), 2u);
}

// A folder asked for again with more levels than it had gets them, and so do the folders below
// it, whether its listing is still on its way or already here; deepen() gives the folders at and
// below the one a walk took the levels of a walk, to the bottom of the tree, and no others.
TEST_F(ListingAheadTest, MoreLevelsLaterReachFoldersBelowAListingAlreadyMade) {
    struct Case {
        const char* what;
        bool onItsWay;  // the second request comes while /r/a is still being listed
        int levels;     // of the second request; 0: deepen(walked)
        std::multiset<std::string> listed;
        const char* walked = "/r/a";
    };
    const std::vector<Case> cases{
        {"ready, 3 levels", false, 3, {"/r/a", "/r/a/c", "/r/a/c/d"}},
        {"on its way, 3 levels", true, 3, {"/r/a", "/r/a/c", "/r/a/c/d"}},
        {"ready, deepened", false, 0, {"/r/a", "/r/a/c", "/r/a/c/d", "/r/a/c/d/e"}},
        {"on its way, deepened", true, 0, {"/r/a", "/r/a/c", "/r/a/c/d", "/r/a/c/d/e"}},
        {"ready, fewer levels", false, 1, {"/r/a"}},
        {"ready, deepened from above",
         false,
         0,
         {"/r/a", "/r/a/c", "/r/a/c/d", "/r/a/c/d/e"},
         "/r"},
        {"ready, deepened beside", false, 0, {"/r/a"}, "/r/b"},
        {"ready, deepened beside with a longer name", false, 0, {"/r/a"}, "/r/ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree local;
        local.folder("/r/a", {entry("c", S_IFDIR), entry("x", S_IFREG)});
        local.folder("/r/a/c", {entry("d", S_IFDIR)});
        local.folder("/r/a/c/d", {entry("e", S_IFDIR)});
        local.folder("/r/a/c/d/e", {});
        Threads localThreads;
        auto ahead = std::make_shared<ListingAhead>(local.lister(), localThreads.spawner(), nullptr,
                                                    ListingAhead::Limits{});
        if (c.onItsWay) local.hold("/r/a");
        ahead->ahead({"/r/a"}, 1);
        if (c.onItsWay) {
            ASSERT_TRUE(local.started("/r/a"));
        } else {
            ASSERT_TRUE(settled(*ahead));
        }
        if (c.levels == 0) {
            ahead->deepen(c.walked);
        } else {
            ahead->ahead({"/r/a"}, c.levels);
        }
        local.release("/r/a");
        ASSERT_TRUE(settled(*ahead));
        EXPECT_EQ(local.listed(), c.listed);
        EXPECT_TRUE(ahead->take("/r/a")) << "still kept, listed once";
    }
}

// The folders of a walk are listed before folders queued earlier for other reasons, and so are
// the folders below them.
TEST_F(ListingAheadTest, AWalksFoldersGoFirst) {
    ListingAhead::Limits limits;
    limits.concurrent = 1;  // one at a time, in the order chosen
    auto ahead = make(limits);
    tree.hold("/r/b");
    ahead->ahead({"/r/b"}, 1);
    ASSERT_TRUE(tree.started("/r/b"));
    ahead->ahead({"/r/a/c/d/e", "/r"}, 1);
    ahead->ahead({"/r/a"}, 2, true);
    tree.release("/r/b");
    ASSERT_TRUE(settled(*ahead));
    const std::vector<std::string> expected{"/r/b", "/r/a", "/r/a/c", "/r/a/c/d/e", "/r"};
    std::vector<std::string> order;
    for (const auto& path : expected) order.push_back(path);
    std::sort(order.begin(), order.end(), [&](const std::string& x, const std::string& y) {
        return tree.startedAt(x) < tree.startedAt(y);
    });
    EXPECT_EQ(order, expected);
}

// The volume's end: nothing queued is listed any more, nothing new is taken on, nothing kept is
// handed out, and stop() waits for the listing on its way (reporting when it is still going).
TEST_F(ListingAheadTest, StopListsNothingMoreAndWaitsForTheListingOnItsWay) {
    ListingAhead::Limits limits;
    limits.concurrent = 1;
    auto ahead = make(limits);
    ahead->ahead({"/r/b"}, 1);
    ASSERT_TRUE(settled(*ahead));
    tree.hold("/r/a");
    ahead->ahead({"/r/a", "/r"}, 1);
    ASSERT_TRUE(tree.started("/r/a"));
    EXPECT_FALSE(ahead->stop(std::chrono::milliseconds(50))) << "returned while /r/a was held";
    tree.release("/r/a");
    EXPECT_TRUE(ahead->stop(std::chrono::milliseconds(5000)));
    ahead->ahead({"/r/a/c"}, 1);
    EXPECT_EQ(ahead->pending(), 0u);
    EXPECT_FALSE(ahead->take("/r/b"));
    EXPECT_FALSE(ahead->take("/r/a"));
    EXPECT_EQ(tree.listed(), (std::multiset<std::string>{"/r/b", "/r/a"}));
}

// The bound of listings at once counts the runners that are free: folders queued while others
// are on their way start at once, up to the bound, instead of waiting for those to end.
TEST_F(ListingAheadTest, QueuedFoldersStartBesideListingsOnTheirWay) {
    ListingAhead::Limits limits;
    limits.concurrent = 3;
    auto ahead = make(limits);
    tree.hold("/r/a");
    tree.hold("/r/b");
    ahead->ahead({"/r/a"}, 1);
    ASSERT_TRUE(tree.started("/r/a"));
    ahead->ahead({"/r/b", "/r/a/c"}, 1);
    EXPECT_TRUE(tree.started("/r/b"));
    EXPECT_TRUE(tree.started("/r/a/c")) << "waited behind the held listings";
    tree.release("/r/a");
    tree.release("/r/b");
    ASSERT_TRUE(settled(*ahead));
}

// Entries kept in listings nobody took stay within their bound; a folder larger than the bound
// of one listing is not kept; no more folders are taken on than the bound of folders.
TEST_F(ListingAheadTest, KeepsItsBounds) {
    struct Case {
        const char* what;
        ListingAhead::Limits limits;
        std::vector<std::string> folders;
        std::size_t kept;      // entries kept afterwards
        std::size_t listings;  // folders listed
    };
    ListingAhead::Limits entries;
    entries.kept = 5;
    entries.concurrent = 1;  // listed in the order asked for
    ListingAhead::Limits perListing;
    perListing.perListing = 3;
    ListingAhead::Limits folders;
    folders.queued = 2;
    folders.concurrent = 1;
    const Case cases[] = {
        {"entries kept", entries, {"/r", "/r/a"}, 4, 2},  // 4 + 3 > 5: /r/a is dropped
        {"entries of one listing", perListing, {"/r", "/r/a", "/r/b"}, 5, 3},  // /r too large
        {"folders at once", folders, {"/r/a/c", "/r/a/c/d", "/r/a", "/r/b"}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ahead = make(c.limits);
        const auto before = tree.listed().size();
        ahead->ahead(c.folders, 1);
        ASSERT_TRUE(settled(*ahead));
        EXPECT_EQ(ahead->entriesKept(), c.kept);
        EXPECT_LE(ahead->entriesKept(), c.limits.kept);
        EXPECT_EQ(tree.listed().size() - before, c.listings);
    }
}

// A folder forgotten while its listing is on its way (a name in it changed) is not handed out:
// the listing may be from before the change. A take() waiting for it gets nothing.
TEST_F(ListingAheadTest, ForgottenWhileOnItsWayIsNotHandedOut) {
    auto ahead = make({});
    tree.hold("/r/a");
    ahead->ahead({"/r/a"}, 1);
    ASSERT_TRUE(tree.started("/r/a"));
    std::shared_ptr<const Node::Listing> waited;
    std::atomic<bool> returned{false};
    std::thread taker([&] {
        waited = ahead->take("/r/a");
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load()) << "take() waits for a listing on its way";
    ahead->forget("/r");
    tree.release("/r/a");
    taker.join();
    EXPECT_FALSE(waited);
    ASSERT_TRUE(settled(*ahead));
    EXPECT_FALSE(ahead->take("/r/a"));
    EXPECT_EQ(ahead->entriesKept(), 0u);
}

// take() of a folder only queued lists it on the caller's thread rather than waiting for a
// runner; a listing on its way is waited for and handed out; one older than the freshness is
// dropped unseen.
TEST_F(ListingAheadTest, TakeListsQueuedFoldersItselfWaitsForOnesOnTheirWayAndDropsOldOnes) {
    ListingAhead::Limits one;
    one.concurrent = 1;
    auto ahead = make(one);
    tree.hold("/r/a");
    ahead->ahead({"/r/a", "/r/b"}, 1);
    ASSERT_TRUE(tree.started("/r/a"));
    auto b = ahead->take("/r/b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->entries.size(), 2u);
    EXPECT_EQ(tree.listedOn("/r/b"), std::this_thread::get_id());

    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        tree.release("/r/a");
    });
    auto a = ahead->take("/r/a");
    opener.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->entries.size(), 3u);

    ListingAhead::Limits brief;
    brief.freshness = 50ms;
    auto old = make(brief);
    old->ahead({"/r/b"}, 1);
    ASSERT_TRUE(settled(*old));
    EXPECT_EQ(old->entriesKept(), 2u);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(old->holds("/r/b"), ListingAhead::Holds::Nothing);
    EXPECT_FALSE(old->take("/r/b"));
    EXPECT_EQ(old->entriesKept(), 0u);
}

}  // namespace
}  // namespace veldrin::sftp
