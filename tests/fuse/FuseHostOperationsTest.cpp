// The FUSE host through the real kernel: file, folder, link, attribute and rename operations
// driven by ordinary system calls, and the names the kernel holds.
#include "tests/fuse/FuseHostTestSupport.h"

namespace veldrin::fuse::test {
namespace {

// ---- Operations through the kernel ----

TEST_F(FuseHostTest, FilesAreReadCreatedAndWrittenThroughTheKernel) {
    volume_->addFile("docs/readme.txt", "hello world");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    // Read an existing file; attributes come from the volume.
    EXPECT_EQ(readFile(mount.path("docs/readme.txt")), "hello world");
    struct stat st {};
    ASSERT_EQ(stat(mount.path("docs/readme.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 11);
    EXPECT_EQ(st.st_ino, volume_->find("docs/readme.txt")->id);
    EXPECT_EQ(st.st_blksize, 1048576);  // the volume's I/O size
    ASSERT_EQ(stat(mount.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, fs::kRootDirectoryItemID);

    // Create, write, reopen, append.
    int fd = open(mount.path("new.bin").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    ASSERT_EQ(pwrite(fd, "XY", 2, 10), 2);
    ASSERT_EQ(close(fd), 0);
    std::string expected = std::string("abc") + std::string(7, '\0') + "XY";
    EXPECT_EQ(volume_->contents("new.bin"), expected);
    EXPECT_EQ(volume_->find("new.bin")->mode, 0600u);
    EXPECT_EQ(open(mount.path("new.bin").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EEXIST);

    // Both fsync and a plain close reach the volume without error.
    fd = open(mount.path("docs/readme.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(volume_->calls("synchronize"), 1);
}

TEST_F(FuseHostTest, SizeModeAndTimesChangeThroughTheKernel) {
    volume_->addFile("new.bin", "abcdefgh");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    ASSERT_EQ(truncate(mount.path("new.bin").c_str(), 2), 0);
    EXPECT_EQ(volume_->contents("new.bin"), "ab");
    ASSERT_EQ(chmod(mount.path("new.bin").c_str(), 0640), 0);
    EXPECT_EQ(volume_->find("new.bin")->mode, 0640u);

    // Explicit times.
    struct timespec times[2] = {{1000, 5}, {2000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, mount.path("new.bin").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(mount.path("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);

    // "Now" is the host's clock at the time of the call.
    struct timespec nowTimes[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    std::int64_t before = std::time(nullptr);
    ASSERT_EQ(utimensat(AT_FDCWD, mount.path("new.bin").c_str(), nowTimes, 0), 0);
    auto change = volume_->lastSetAttributes();
    ASSERT_TRUE(change);
    EXPECT_TRUE(change->isValid(fs::attr::kModifyTime));
    EXPECT_GE(change->modifyTime().seconds, before);
    EXPECT_GE(change->accessTime().seconds, before);
}

TEST_F(FuseHostTest, DirectoriesAreMadeFilledAndRemovedThroughTheKernel) {
    volume_->addFile("new.bin", "ab");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    ASSERT_EQ(mkdir(mount.path("sub").c_str(), 0750), 0);
    EXPECT_EQ(volume_->find("sub")->type, fs::ItemType::Directory);
    EXPECT_EQ(volume_->find("sub")->mode, 0750u);
    ASSERT_EQ(rename(mount.path("new.bin").c_str(), mount.path("sub/moved.bin").c_str()), 0);
    EXPECT_EQ(volume_->contents("sub/moved.bin"), "ab");
    EXPECT_EQ(rmdir(mount.path("sub").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    ASSERT_EQ(unlink(mount.path("sub/moved.bin").c_str()), 0);
    EXPECT_FALSE(volume_->find("sub/moved.bin"));
    ASSERT_EQ(rmdir(mount.path("sub").c_str()), 0);
    EXPECT_FALSE(volume_->find("sub"));
}

TEST_F(FuseHostTest, LinksAreMadeAndFollowedAndRefusedTypesFail) {
    volume_->addFile("docs/readme.txt", "hello world");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    // Symbolic and hard links.
    ASSERT_EQ(symlink("docs/readme.txt", mount.path("link").c_str()), 0);
    char target[64] = {};
    ASSERT_EQ(readlink(mount.path("link").c_str(), target, sizeof target), 15);
    EXPECT_STREQ(target, "docs/readme.txt");
    EXPECT_EQ(readFile(mount.path("link")), "hello world");
    ASSERT_EQ(link(mount.path("docs/readme.txt").c_str(), mount.path("hard").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(mount.path("hard").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, volume_->find("docs/readme.txt")->id);
    EXPECT_EQ(st.st_nlink, 2u);

    // A type the volume refuses (the system's ENOTSUP is Linux's EOPNOTSUPP).
    EXPECT_EQ(mkfifo(mount.path("fifo").c_str(), 0644), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(FuseHostTest, CloseTellsTheVolumeWhichModesAreStillOpen) {
    auto file = volume_->addFile("f", "data");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    int reader = open(mount.path("f").c_str(), O_RDONLY);
    int writer = open(mount.path("f").c_str(), O_WRONLY);
    int both = open(mount.path("f").c_str(), O_RDWR);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    ASSERT_GE(both, 0);
    // The kernel releases a closed file in the background: wait for each before the next.
    close(writer);  // `both` still writes
    ASSERT_TRUE(waitUntil([&] { return volume_->calls("closeItem") == 1; }));
    close(both);  // only the reader is left
    ASSERT_TRUE(waitUntil([&] { return volume_->calls("closeItem") == 2; }));
    close(reader);  // nothing left
    ASSERT_TRUE(waitUntil([&] { return volume_->calls("closeItem") == 3; }));
    using M = MemoryVolume::OpenCall;
    std::vector<std::tuple<fs::ItemID, fs::OpenModes, bool>> calls;
    for (const M& c : volume_->openCalls()) calls.emplace_back(c.item, c.modes, c.close);
    const auto r = fs::open_mode::kRead, w = fs::open_mode::kWrite;
    std::vector<std::tuple<fs::ItemID, fs::OpenModes, bool>> expected = {
        {file->id, r, false},    {file->id, w, false}, {file->id, r | w, false},
        {file->id, r | w, true},  // after closing the writer: read (both) and write (both)
        {file->id, r, true},      // after closing `both`: the reader
        {file->id, 0u, true},     // fully closed
    };
    EXPECT_EQ(calls, expected);
}

TEST_F(FuseHostTest, CreateOfANameAnotherClientJustCreatedOpensItWithoutOExcl) {
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    struct stat st {};
    // The kernel remembers the absence (negative entry) and will ask to create.
    ASSERT_EQ(stat(mount.path("raced").c_str(), &st), -1);
    ASSERT_EQ(stat(mount.path("raced-excl").c_str(), &st), -1);
    volume_->addFile("raced", "theirs");
    volume_->addFile("raced-excl", "theirs");

    EXPECT_EQ(open(mount.path("raced-excl").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    int fd = open(mount.path("raced").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    char buffer[16] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 6);
    EXPECT_STREQ(buffer, "theirs");
    close(fd);
    // With O_EXCL the kernel looks the name up again itself; without it, it trusts its negative
    // entry and asks the volume to create, which finds the name taken.
    EXPECT_EQ(volume_->calls("createItem"), 1);
}

// ---- Extended attributes ----

TEST_F(FuseHostTest, ExtendedAttributesHonourFlagsAndTheSizeProtocol) {
    volume_->addFile("x");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    const std::string p = mount.path("x");
    char buffer[64];

    EXPECT_EQ(getxattr(p.c_str(), "user.a", buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ENODATA);  // the volume's ENOATTR
    EXPECT_EQ(listxattr(p.c_str(), buffer, sizeof buffer), 0);

    EXPECT_EQ(setxattr(p.c_str(), "user.a", "v1", 2, XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    ASSERT_EQ(setxattr(p.c_str(), "user.a", "value-one", 9, XATTR_CREATE), 0);
    EXPECT_EQ(setxattr(p.c_str(), "user.a", "v2", 2, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(setxattr(p.c_str(), "user.b", "", 0, 0), 0);  // empty value
    ASSERT_EQ(setxattr(p.c_str(), "user.c", "three", 5, 0), 0);
    ASSERT_EQ(setxattr(p.c_str(), "user.c", "3", 1, XATTR_REPLACE), 0);

    // Size probe, too small, exact.
    EXPECT_EQ(getxattr(p.c_str(), "user.a", nullptr, 0), 9);
    EXPECT_EQ(getxattr(p.c_str(), "user.a", buffer, 4), -1);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(getxattr(p.c_str(), "user.a", buffer, 9), 9);
    EXPECT_EQ(std::string(buffer, 9), "value-one");
    EXPECT_EQ(getxattr(p.c_str(), "user.b", buffer, sizeof buffer), 0);
    ASSERT_EQ(getxattr(p.c_str(), "user.c", buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], '3');

    const std::string names("user.a\0user.b\0user.c\0", 21);
    EXPECT_EQ(listxattr(p.c_str(), nullptr, 0), 21);
    EXPECT_EQ(listxattr(p.c_str(), buffer, 10), -1);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(listxattr(p.c_str(), buffer, sizeof buffer), 21);
    EXPECT_EQ(std::string(buffer, 21), names);

    ASSERT_EQ(removexattr(p.c_str(), "user.b"), 0);
    EXPECT_EQ(removexattr(p.c_str(), "user.b"), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(listxattr(p.c_str(), buffer, sizeof buffer), 14);
}

// ---- Volume statistics ----

TEST_F(FuseHostTest, StatfsReportsBlockSizeAndNameLengthWithoutVolumeSizes) {
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    struct statvfs st {};
    ASSERT_EQ(statvfs(mount.dir().c_str(), &st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    EXPECT_EQ(st.f_frsize, 4096u);
    EXPECT_EQ(st.f_namemax, 255u);
    EXPECT_EQ(st.f_blocks, 0u);
}

// ---- Rename ----

TEST_F(FuseHostTest, RenameOverAnExistingItemNamesItAndHonoursTheFlags) {
    auto source = volume_->addFile("a", "new");
    auto target = volume_->addFile("b", "old");
    volume_->addFile("c", "c");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    EXPECT_EQ(renameat2(AT_FDCWD, mount.path("a").c_str(), AT_FDCWD, mount.path("b").c_str(),
                        RENAME_NOREPLACE),
              -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(renameat2(AT_FDCWD, mount.path("a").c_str(), AT_FDCWD, mount.path("b").c_str(),
                        RENAME_EXCHANGE),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(volume_->contents("b"), "old");

    ASSERT_EQ(rename(mount.path("a").c_str(), mount.path("b").c_str()), 0);
    EXPECT_EQ(volume_->contents("b"), "new");
    EXPECT_FALSE(volume_->find("a"));
    auto calls = volume_->renameCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().item, source->id);
    EXPECT_EQ(calls.back().overItem, target->id);

    // Without a target no item is passed; NOREPLACE to a free name works.
    ASSERT_EQ(renameat2(AT_FDCWD, mount.path("c").c_str(), AT_FDCWD, mount.path("d").c_str(),
                        RENAME_NOREPLACE),
              0);
    calls = volume_->renameCalls();
    EXPECT_EQ(calls.back().overItem, 0u);
    EXPECT_EQ(calls.back().destinationName, "d");
}

// ---- Names the kernel holds ----

// Mounts with long kernel cache lifetimes, so that the kernel does not look a name up again on
// its own while a test runs: every lookupItem the volume counts then comes from the host.
class NamesTest : public FuseHostTest {
  protected:
    ::testing::AssertionResult start(Mount& mount) {
        mount.host().setCacheTimeouts({60.0, 60.0, 60.0});
        return mount.start();
    }
    static int listAll(const std::string& path) {
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) return -1;
        int count = 0;
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
        return count;
    }
};

TEST_F(NamesTest, UnlinkRmdirAndRenameOfANameTheKernelGotDoNotLookItUpAgain) {
    constexpr int kListed = 20;
    for (int i = 0; i < kListed; ++i) volume_->addFile("listed/f" + std::to_string(i));
    volume_->addFile("looked/file");
    volume_->addDirectory("looked/dir");
    auto source = volume_->addFile("looked/a", "new");
    auto target = volume_->addFile("looked/b", "old");
    Mount mount(volume_);
    ASSERT_TRUE(start(mount));
    auto path = [&](const std::string& relative) { return mount.path(relative); };
    struct stat st {};

    struct Case {
        const char* what;
        std::function<void()> give;  // how the kernel got the name
        std::function<int()> act;    // 0 on success
        int lookups;                 // the kernel's own: it always checks a rename target again
        int removals;
        int renames;
    };
    const Case cases[] = {
        {"unlink after a lookup", [&] { stat(path("looked/file").c_str(), &st); },
         [&] { return unlink(path("looked/file").c_str()); }, 0, 1, 0},
        {"rmdir after a lookup", [&] { stat(path("looked/dir").c_str(), &st); },
         [&] { return rmdir(path("looked/dir").c_str()); }, 0, 1, 0},
        {"rename over an existing name after lookups",
         [&] {
             stat(path("looked/a").c_str(), &st);
             stat(path("looked/b").c_str(), &st);
         },
         [&] { return rename(path("looked/a").c_str(), path("looked/b").c_str()); }, 1, 0, 1},
        {"unlink after a listing", [&] { EXPECT_EQ(listAll(path("listed")), kListed + 2); },
         [&] {
             int failed = 0;
             for (int i = 0; i < kListed; ++i)
                 failed += unlink(path("listed/f" + std::to_string(i)).c_str()) != 0;
             return failed;
         },
         0, kListed, 0},
        {"unlink after create",
         [&] {
             int fd = open(path("created").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
             EXPECT_GE(fd, 0);
             close(fd);
         },
         [&] { return unlink(path("created").c_str()); }, 0, 1, 0},
        {"rmdir after mkdir", [&] { EXPECT_EQ(mkdir(path("made").c_str(), 0755), 0); },
         [&] { return rmdir(path("made").c_str()); }, 0, 1, 0},
    };
    std::vector<MemoryVolume::RenameCall> renames;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.give();
        volume_->resetCounters();
        ASSERT_EQ(c.act(), 0) << strerror(errno);
        EXPECT_EQ(volume_->calls("lookupItem"), c.lookups);
        EXPECT_EQ(volume_->calls("removeItem"), c.removals);
        EXPECT_EQ(volume_->calls("renameItem"), c.renames);
        for (const auto& call : volume_->renameCalls()) renames.push_back(call);
    }
    for (const char* gone :
         {"looked/file", "looked/dir", "looked/a", "listed/f0", "created", "made"}) {
        EXPECT_FALSE(volume_->find(gone)) << gone;
    }
    EXPECT_TRUE(volume_->find("listed"));
    EXPECT_EQ(volume_->contents("looked/b"), "new");
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].item, source->id);
    EXPECT_EQ(renames[0].overItem, target->id);  // the replaced item still reaches the volume
}

TEST_F(NamesTest, ANameChangedBehindTheKernelsBackOrNotRememberedIsLookedUp) {
    volume_->addFile("recreated", "old");
    volume_->addFile("moved", "old");
    volume_->addFile("first", "linked");
    Mount mount(volume_);
    ASSERT_TRUE(start(mount));
    struct stat st {};
    for (const char* name : {"recreated", "moved", "first"})
        ASSERT_EQ(stat(mount.path(name).c_str(), &st), 0) << name;
    ASSERT_EQ(stat(mount.path("to").c_str(), &st), -1);  // the kernel keeps the absence

    // Another client removed the names and created them again: the kernel's entries still
    // name the old items.
    auto recreated = volume_->addFile("recreated", "new");
    auto moved = volume_->addFile("moved", "new");
    ASSERT_NE(stat(mount.path("recreated").c_str(), &st), -1);
    EXPECT_NE(st.st_ino, recreated->id);  // still cached

    volume_->resetCounters();
    ASSERT_EQ(unlink(mount.path("recreated").c_str()), 0) << strerror(errno);
    EXPECT_FALSE(volume_->find("recreated"));
    EXPECT_EQ(volume_->calls("lookupItem"), 1);

    ASSERT_EQ(rename(mount.path("moved").c_str(), mount.path("to").c_str()), 0) << strerror(errno);
    EXPECT_EQ(volume_->contents("to"), "new");
    EXPECT_FALSE(volume_->find("moved"));
    auto calls = volume_->renameCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().item, moved->id);

    // A hard link: the host keeps one name per item, the last one handed out. The other name
    // is looked up, and both are removed.
    ASSERT_EQ(link(mount.path("first").c_str(), mount.path("second").c_str()), 0);
    volume_->resetCounters();
    ASSERT_EQ(unlink(mount.path("first").c_str()), 0) << strerror(errno);
    EXPECT_EQ(volume_->calls("lookupItem"), 1);
    ASSERT_EQ(unlink(mount.path("second").c_str()), 0) << strerror(errno);
    EXPECT_EQ(volume_->calls("lookupItem"), 1);
    EXPECT_FALSE(volume_->find("first"));
    EXPECT_FALSE(volume_->find("second"));
    EXPECT_EQ(volume_->calls("removeItem"), 2);
}

}  // namespace
}  // namespace veldrin::fuse::test
