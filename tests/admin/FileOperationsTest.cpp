// The checked file operations on real files, run as root on behalf of a real test user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "helper/admin/FileOperations.h"
#include "platform/errors/Errno.h"
#include "tests/admin/AdminTestSupport.h"

namespace veldrin::admin {
namespace {

using test::exists;
using test::namesIn;
using test::readFile;
using test::ScratchDir;
using test::statOf;
using test::TestUser;
using test::writeFile;
namespace fs = std::filesystem;

// The code of the failure the call throws, none when it throws none.
template <class F>
err::Code codeOf(F&& call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure.code();
    }
    return err::Code{};
}

// Fixture for the tests that mount, change owners or set inode flags. The AdminNames tests use
// plain TEST instead, because they only compare names and paths and can run as an ordinary user.
class FileOperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping inside SetUp keeps the test body from running at all, so the bodies may rely on
        // being root without checking again.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
};

TEST(AdminNames, OperationsAreMatchedExactly) {
    EXPECT_EQ(operationNamed("trash"), Operation::Trash);
    EXPECT_EQ(operationNamed("mkdir"), Operation::Mkdir);
    // The near misses cover case, a trailing blank, the empty text and an unknown word: the lookup
    // neither trims nor folds case, and has no default operation.
    for (const char* name : {"Trash", "trash ", "", "remove", "MKDIR"}) {
        EXPECT_FALSE(operationNamed(name)) << name;
    }
    // A round trip from operation to name and back, so the two mappings cannot drift apart. The
    // list is written by hand, so a new operation has to be added here to be covered.
    for (Operation op : {Operation::Trash, Operation::Delete, Operation::Move, Operation::Copy,
                         Operation::Rename, Operation::Mkdir}) {
        EXPECT_EQ(operationNamed(nameOf(op)), op);
    }
}

TEST(AdminNames, PlainNamesAndStandardForm) {
    using std::string_literals::operator""s;
    // The last entry needs the s suffix. As a plain literal it would end at the NUL and become
    // "a", which is a plain name, and the expectation of false would fail.
    struct {
        std::string name;
        bool plain;
    } names[] = {{"a", true},     {"untitled folder", true},
                 {"..a", true},   {"", false},
                 {".", false},    {"..", false},
                 {"a/b", false},  {"/", false},
                 {"a\0b"s, false}};
    for (const auto& c : names) EXPECT_EQ(FileOperations::isPlainName(c.name), c.plain) << c.name;

    // Standard form means absolute, with no empty, "." or ".." component and no trailing slash,
    // the root alone excepted. Only whole components count: "/a/.b" passes because ".b" is an
    // ordinary name, while "/a/./b" does not.
    struct {
        std::string path;
        bool standard;
    } paths[] = {{"/", true},        {"/a/b", true},   {"/a/.b", true},  {"a/b", false},
                 {"", false},        {"/a/", false},   {"/a//b", false}, {"/a/./b", false},
                 {"/a/../b", false}, {"/a/..", false}, {"/.", false},    {"/a/b\0c"s, false}};
    for (const auto& c : paths) {
        EXPECT_EQ(FileOperations::isStandardForm(c.path), c.standard) << c.path;
    }
}

TEST(AdminNames, ProtectedPlaces) {
    // Protection covers the place itself. "/home/alice" and "/Users/someone" show that a direct
    // child of the folder that holds the homes counts as well, although no list could name it.
    for (const char* path :
         {"/", "/Applications", "/Users", "/usr/local", "/private/var", "/etc", "/home", "/boot",
          "/proc", "/root", "/run", "/sys", "/var", "/lib", "/home/alice", "/Users/someone"}) {
        EXPECT_TRUE(FileOperations::isProtected(path)) << path;
    }
    // What lies below a protected place is not protected by that: "/etc" is refused but
    // "/etc/hosts" is not. "/Users/Shared" is the exception among the direct children of "/Users".
    for (const char* path : {"/Applications/Some.app", "/Users/Shared", "/Users/someone/Desktop/x",
                             "/home/alice/Documents", "/etc/hosts", "/usr/local/bin", "/data"}) {
        EXPECT_FALSE(FileOperations::isProtected(path)) << path;
    }
}

TEST_F(FileOperationsTest, SourceChecksRefuseWithEINVAL) {
    ScratchDir dir;
    writeFile(dir / "a.txt", "a");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A link to "/" must not make the protected places reachable under another name.
    fs::create_symlink("/", dir / "root");
    // Bad form, a missing item and a protected place all give the same code, so a case proves that
    // the path is refused, not which check refused it.
    const std::string cases[] = {
        "a.txt",                 // relative
        dir / "sub/",            // trailing slash
        dir / "sub/../a.txt",    // ".." inside
        dir / "./a.txt",         // "." inside
        dir.path() + "//a.txt",  // empty component
        dir / "missing",         // nothing there
        "/etc",                  // protected
        "/Applications",         // protected, from the design's list
        "/home/nobody-at-all",   // a home folder
        dir / "root/etc",        // protected once the link is followed
        dir / "root/home",
    };
    for (const auto& path : cases) {
        EXPECT_EQ(codeOf([&] { FileOperations::checkedSource(path); }), err::kEINVAL) << path;
    }
    // A link whose target is missing still counts as an item, and folders as well as files.
    for (const auto& path : {dir / "dangling", dir / "a.txt", dir / "sub", dir.path()}) {
        // The item keeps the path exactly as it was given. For the dangling link this means the
        // link's own path and name, not those of its target, so later steps act on the link.
        Item item = FileOperations::checkedSource(path);
        EXPECT_EQ(item.path, path);
        EXPECT_EQ(item.name, fs::path(path).filename().string());
    }
}

// A protected place under another name: "/" bind-mounted into a folder in a mount namespace of
// its own (a user namespace lets any user make one), seen inside that namespace and from outside
// through /proc/<pid>/root; paths through the kernel's other magic links; a home folder outside
// /home.
TEST_F(FileOperationsTest, ProtectedPlacesUnderOtherNamesAreRefused) {
    TestUser user;  // its home folder lies in the temporary folder
    ScratchDir dir;
    fs::create_directory(dir / "mnt");
    writeFile(dir / "a.txt", "a");
    const std::vector<std::string> inside = {dir / "mnt/etc", dir / "mnt/home", dir / "mnt/usr",
                                             dir / "mnt"};
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t viewer = ::fork();
    ASSERT_GE(viewer, 0);
    if (viewer == 0) {
        ::close(pipeFds[0]);
        int failures = 0;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("/", (dir / "mnt").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            failures = -1;
        }
        for (std::size_t i = 0; failures >= 0 && i < inside.size(); ++i) {
            if (codeOf([&] { FileOperations::checkedSource(inside[i]); }) != err::kEINVAL) {
                failures |= 1 << i;
            }
        }
        (void)!::write(pipeFds[1], &failures, sizeof failures);
        ::pause();  // until killed: its namespace stays visible through /proc/<pid>/root
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    int failures = -2;
    ASSERT_EQ(::read(pipeFds[0], &failures, sizeof failures),
              static_cast<ssize_t>(sizeof failures));
    ::close(pipeFds[0]);
    EXPECT_EQ(failures, 0) << "bit i set: inside[i] was accepted inside the namespace";

    const std::string view = "/proc/" + std::to_string(viewer) + "/root" + dir.path() + "/mnt";
    EXPECT_TRUE(exists(view + "/etc/passwd"));  // the other view is there
    const std::string refused[] = {
        view + "/etc",        view + "/etc/passwd",
        view + "/home",       "/proc/self/root" + (dir / "a.txt"),
        "/proc/self/cwd/etc", user.home(),
    };
    for (const auto& path : refused) {
        EXPECT_EQ(codeOf([&] { FileOperations::checkedSource(path); }), err::kEINVAL) << path;
    }
    for (const auto& path : {view + "/tmp", std::string("/proc/self/root/tmp")}) {
        EXPECT_EQ(codeOf([&] { FileOperations::checkedDirectory(path); }), err::kENOTDIR) << path;
    }
    // The plain names of unprotected items still pass.
    EXPECT_EQ(codeOf([&] { FileOperations::checkedSource(dir / "a.txt"); }), err::Code{});
    EXPECT_EQ(codeOf([&] { FileOperations::checkedSource(user.home() + "/.profile"); }),
              exists(user.home() + "/.profile") ? err::Code{} : err::kEINVAL);
    ::kill(viewer, SIGKILL);
    ::waitpid(viewer, nullptr, 0);
}

TEST_F(FileOperationsTest, DirectoryChecks) {
    ScratchDir dir;
    writeFile(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink(dir / "folder", dir / "link");
    struct {
        std::optional<std::string> path;
        err::Code code;
    } cases[] = {
        {std::nullopt, err::kEINVAL},
        {std::string("relative"), err::kEINVAL},
        {std::string(""), err::kEINVAL},
        {dir / "folder/", err::kENOTDIR},
        {dir / "file", err::kENOTDIR},
        {dir / "missing", err::kENOTDIR},
        {dir / "folder", {}},
        {dir / "link", {}},
        {std::string("/etc"), {}},  // destinations are not checked against the protected list
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { FileOperations::checkedDirectory(c.path); }), c.code)
            << c.path.value_or("(none)");
    }
}

TEST_F(FileOperationsTest, FreeNamesAreNumbered) {
    ScratchDir dir;
    writeFile(dir / "Report.pdf", "");
    writeFile(dir / "Report 2.pdf", "");
    fs::create_symlink(dir / "missing", dir / "Report 3.pdf");  // a dangling link takes a name
    fs::create_directory(dir / "Folder");
    writeFile(dir / "a.tar.gz", "");
    writeFile(dir / ".profile", "");
    // Names are looked up relative to this descriptor, so the answer concerns this very folder
    // even if its path comes to mean something else.
    Fd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    // Counting starts at 2 and the number goes before the last extension. "Report.pdf", 2 and 3
    // are taken, so 4 is free. "a.tar.gz" becomes "a.tar 2.gz" because only ".gz" counts as the
    // extension, and the leading dot of ".profile" starts none. A name that is not taken comes
    // back unchanged.
    struct {
        const char* name;
        const char* free;
    } cases[] = {{"Report.pdf", "Report 4.pdf"},
                 {"Folder", "Folder 2"},
                 {"a.tar.gz", "a.tar 2.gz"},
                 {".profile", ".profile 2"},
                 {"new.txt", "new.txt"}};
    for (const auto& c : cases) EXPECT_EQ(FileOperations::free(folder.get(), c.name), c.free);
    // A further reason to take a name is honoured.
    EXPECT_EQ(FileOperations::free(folder.get(), "new.txt",
                                   [](const std::string& n) { return n == "new.txt"; }),
              "new 2.txt");
}

TEST_F(FileOperationsTest, TrashNumbersNamesWritesInformationAndGivesItemsToTheUser) {
    TestUser user;
    ScratchDir dir;
    fs::create_directories(dir / "Documents");
    writeFile(dir / "Documents/a.txt", "third");
    // A trash that does not exist yet is made for the user.
    ASSERT_FALSE(exists(user.trash()));
    FileOperations ops(user.uid());
    {
        writeFile(dir / "a.txt", "first");
        ops.execute(Operation::Trash, {dir / "a.txt"}, std::nullopt);
        // The empty entry stands for the trash folder itself. All three folders are made by root
        // but must end up with the user's owner and group, or the user could not manage the trash
        // later.
        for (const char* sub : {"", "/files", "/info"}) {
            auto st = statOf(user.trash() + sub);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
            EXPECT_EQ(st.st_uid, user.uid()) << sub;
            EXPECT_EQ(st.st_gid, user.gid()) << sub;
        }
        // Parents made on the way to the trash count too: left to root, .local would be closed to
        // the user's other programs.
        EXPECT_EQ(statOf(user.home() + "/.local").st_uid, user.uid());
    }
    // Put there directly, without an information file. An entry in "files" alone is enough to take
    // a name, so with "a.txt" from the first call and this one the next item becomes "a 3.txt".
    writeFile(user.trash() + "/files/a 2.txt", "second");
    ops.execute(Operation::Trash, {dir / "Documents/a.txt"}, std::nullopt);
    // The expected order is by byte value: the blank in "a 2.txt" sorts before the dot in "a.txt".
    EXPECT_EQ(namesIn(user.trash() + "/files"),
              (std::vector<std::string>{"a 2.txt", "a 3.txt", "a.txt"}));
    EXPECT_FALSE(exists(dir / "Documents/a.txt"));
    EXPECT_EQ(readFile(user.trash() + "/files/a 3.txt"), "third");
    auto item = statOf(user.trash() + "/files/a 3.txt");
    EXPECT_EQ(item.st_uid, user.uid());
    EXPECT_EQ(item.st_gid, user.gid());

    // The information file is named after the numbered name, but Path records where the item came
    // from, under its old name. Searching backwards from position 0 can match only at the start,
    // so this tests for a prefix.
    std::string info = readFile(user.trash() + "/info/a 3.txt.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + dir.path() + "/Documents/a.txt\nDeletionDate=", 0),
              0u)
        << info;
    EXPECT_NE(info.find("T"), std::string::npos);
    EXPECT_EQ(statOf(user.trash() + "/info/a 3.txt.trashinfo").st_uid, user.uid());

    // A name whose information file alone is left over is not reused; a path is percent-encoded.
    writeFile(user.trash() + "/info/b.txt.trashinfo", "");
    writeFile(dir / "b.txt", "");
    ops.execute(Operation::Trash, {dir / "b.txt"}, std::nullopt);
    EXPECT_TRUE(exists(user.trash() + "/files/b 2.txt"));
    writeFile(dir / "c d%.txt", "");
    ops.execute(Operation::Trash, {dir / "c d%.txt"}, std::nullopt);
    // Only the Path value is encoded: the blank becomes %20 and the percent sign %25. The
    // information file's own name keeps both characters as they are, since it has to match the
    // name in "files".
    EXPECT_NE(readFile(user.trash() + "/info/c d%.txt.trashinfo").find("/c%20d%25.txt\n"),
              std::string::npos);
}

TEST_F(FileOperationsTest, TrashedTreesBelongToTheUserButLinksAreNotFollowed) {
    TestUser user;
    ScratchDir dir;
    ScratchDir outside;
    // Stays root's throughout. If the change of owner followed the link inside the tree, this file
    // would be given to the user.
    writeFile(outside / "secret", "root's");
    fs::create_directories(dir / "tree/inner");
    writeFile(dir / "tree/inner/file", "x");
    fs::create_symlink(outside / "secret", dir / "tree/inner/link");
    fs::create_symlink(dir / "gone", dir / "dangling");
    FileOperations ops(user.uid());
    ops.execute(Operation::Trash, {dir / "tree", dir / "dangling"}, std::nullopt);
    for (const char* path : {"/files/tree", "/files/tree/inner", "/files/tree/inner/file",
                             "/files/tree/inner/link", "/files/dangling"}) {
        // Relies on statOf describing a link itself: "dangling" has no target to ask, and the
        // target of "link" must still show root as its owner below.
        EXPECT_EQ(statOf(user.trash() + path).st_uid, user.uid()) << path;
    }
    EXPECT_EQ(statOf(outside / "secret").st_uid, 0u);
    EXPECT_FALSE(exists(dir / "dangling"));
    EXPECT_TRUE(fs::is_symlink(user.trash() + "/files/dangling"));
}

// Deleting a tree stops at a file system mounted inside it: the delete fails with EXDEV and
// what the mounted file system holds stays; giving a tree away leaves it alone too. Run in a
// mount namespace of its own.
TEST_F(FileOperationsTest, TreesAreDeletedAndGivenAwayOnTheirOwnFileSystemOnly) {
    TestUser user;
    ScratchDir dir;
    fs::create_directories(dir / "tree/mnt");
    writeFile(dir / "tree/file", "x");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (dir / "tree/mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
            ::_exit(10);
        }
        writeFile(dir / "tree/mnt/kept", "mounted");
        const bool flagged = test::setFlags(dir / "tree/mnt/kept", FS_IMMUTABLE_FL);
        err::Code code = codeOf([&] {
            FileOperations(user.uid()).execute(Operation::Delete, {dir / "tree"}, std::nullopt);
        });
        if (code != err::kEXDEV) ::_exit(11);
        if (!exists(dir / "tree/mnt/kept")) ::_exit(12);
        if (flagged && !(test::flagsOf(dir / "tree/mnt/kept") & FS_IMMUTABLE_FL)) ::_exit(15);
        test::setFlags(dir / "tree/mnt/kept", 0);
        Item item = FileOperations::checkedSource(dir / "tree");
        FileOperations(user.uid()).chownTree(item.parent.get(), item.name);
        if (statOf(dir / "tree").st_uid != user.uid()) ::_exit(13);
        if (statOf(dir / "tree/mnt/kept").st_uid != 0) ::_exit(14);
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no namespace, 11 not EXDEV, 12 mounted file gone, "
                                         "13 tree not given, 14 mounted file given, "
                                         "15 mounted file's flag cleared";
}

// Only what belongs to the trashed tree alone is given to the user: a file hard-linked from
// elsewhere (root's file, reachable under its other name) and a device keep their owner.
TEST_F(FileOperationsTest, HardLinkedFilesAndDevicesKeepTheirOwnerInTheTrash) {
    TestUser user;
    ScratchDir dir;
    ScratchDir outside;
    writeFile(outside / "secret", "root's", 0600);
    fs::create_directory(dir / "tree");
    // All three names refer to one inode, so a change of owner through either name in the trash
    // would show at once on the file outside.
    fs::create_hard_link(outside / "secret", dir / "tree/secret");
    fs::create_hard_link(outside / "secret", dir / "linked");
    writeFile(dir / "tree/own", "x");
    ASSERT_EQ(::mknod((dir / "tree/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    FileOperations(user.uid())
        .execute(Operation::Trash, {dir / "tree", dir / "linked"}, std::nullopt);
    const std::string files = user.trash() + "/files";
    // Folders and files with a single name go to the user; the hard-linked file and the device
    // stay with root. The trashed names must exist as well, so leaving an item out of the trash
    // does not count as keeping its owner.
    struct {
        std::string path;
        uid_t owner;
    } expected[] = {
        {outside / "secret", 0},   {files + "/tree/secret", 0},   {files + "/linked", 0},
        {files + "/tree/null", 0}, {files + "/tree", user.uid()}, {files + "/tree/own", user.uid()},
    };
    for (const auto& e : expected) {
        ASSERT_TRUE(exists(e.path)) << e.path;
        EXPECT_EQ(statOf(e.path).st_uid, e.owner) << e.path;
    }
    EXPECT_EQ(statOf(outside / "secret").st_mode & 07777, 0600u);
}

TEST_F(FileOperationsTest, TrashNeverFollowsALinkInTheTrashPath) {
    TestUser user;
    ScratchDir dir;
    ScratchDir elsewhere;
    // The user puts a link where the trash's "files" folder belongs.
    fs::create_directories(user.trash() + "/info");
    fs::create_directory_symlink(elsewhere.path(), user.trash() + "/files");
    writeFile(dir / "a.txt", "");
    FileOperations ops(user.uid());
    EXPECT_NE(codeOf([&] { ops.execute(Operation::Trash, {dir / "a.txt"}, std::nullopt); }),
              err::Code{});
    EXPECT_TRUE(exists(dir / "a.txt"));
    EXPECT_TRUE(namesIn(elsewhere.path()).empty());
    EXPECT_TRUE(namesIn(user.trash() + "/info").empty());
}

TEST_F(FileOperationsTest, UsersWithoutRecordGetENOENT) {
    ScratchDir dir;
    writeFile(dir / "a", "");
    // Needs a user id that has no account on the machine. Construction happens outside codeOf and
    // must not throw: the missing record is reported only when an operation needs it.
    FileOperations ops(4000000000u);
    EXPECT_EQ(codeOf([&] { ops.userTrash(); }), err::kENOENT);
    EXPECT_EQ(codeOf([&] { ops.execute(Operation::Mkdir, {dir.path()}, std::string("x")); }),
              err::kENOENT);
}

TEST_F(FileOperationsTest, DeleteClearsImmutableFlagsAndRemovesLinksThemselves) {
    ScratchDir dir;
    ScratchDir outside;
    writeFile(outside / "keep", "keep");
    fs::create_directories(dir / "tree/inner");
    writeFile(dir / "tree/inner/locked", "x");
    writeFile(dir / "single", "x");
    fs::create_directory_symlink(outside.path(), dir / "tree/link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // Each flag blocks the delete in its own way: an immutable file cannot be unlinked, and an
    // append-only folder does not let go of its entries. The folder's flag must therefore be
    // cleared before its content is removed, not just before the folder itself.
    if (!test::setFlags(dir / "tree/inner/locked", FS_IMMUTABLE_FL) ||
        !test::setFlags(dir / "tree/inner", FS_APPEND_FL) ||
        !test::setFlags(dir / "single", FS_IMMUTABLE_FL)) {
        GTEST_SKIP() << "no inode flags on this file system";
    }
    ASSERT_NE(::unlink((dir / "single").c_str()), 0);  // the flag holds
    FileOperations ops(0);
    // The dangling link and the link inside the tree are removed as links. The content check on
    // "keep" shows that the folder behind the second one was not entered.
    ops.execute(Operation::Delete, {dir / "single", dir / "tree", dir / "dangling"}, std::nullopt);
    EXPECT_TRUE(namesIn(dir.path()).empty());
    EXPECT_EQ(readFile(outside / "keep"), "keep");
}

TEST_F(FileOperationsTest, ClearFlagsKeepsOtherFlagsAndIgnoresFailures) {
    ScratchDir dir;
    writeFile(dir / "f", "x");
    // An ordinary flag ("no access time"), set while the file can still be changed.
    const int noatime = FS_NOATIME_FL;
    if (test::runCommand({"chattr", "+A", dir / "f"}) != 0 ||
        !test::setFlags(dir / "f", FS_IMMUTABLE_FL | FS_APPEND_FL)) {
        GTEST_SKIP() << "no inode flags";
    }
    // Makes sure that adding the two protecting flags left the ordinary one set. Without this the
    // last comparison would say nothing about what clearFlags keeps.
    ASSERT_NE(test::flagsOf(dir / "f") & noatime, 0);
    Fd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    FileOperations::clearFlags(folder.get(), "f");
    EXPECT_EQ(test::flagsOf(dir / "f") & (FS_IMMUTABLE_FL | FS_APPEND_FL), 0);
    EXPECT_NE(test::flagsOf(dir / "f") & noatime, 0);
    FileOperations::clearFlags(folder.get(), "missing");  // nothing to do, nothing thrown
}

TEST_F(FileOperationsTest, MoveStopsAtTheFirstCollision) {
    ScratchDir dir;
    fs::create_directories(dir / "to");
    writeFile(dir / "one", "1");
    writeFile(dir / "two", "2");
    writeFile(dir / "to/two", "already");
    FileOperations ops(0);
    EXPECT_EQ(codeOf([&] {
                  // Items are handled in the order given and nothing is rolled back: "one" has
                  // already moved when "two" meets the existing file. That collision overwrites
                  // neither side.
                  ops.execute(Operation::Move, {dir / "one", dir / "two"}, dir / "to");
              }),
              err::kEEXIST);
    EXPECT_EQ(readFile(dir / "to/one"), "1");
    EXPECT_FALSE(exists(dir / "one"));
    EXPECT_EQ(readFile(dir / "two"), "2");
    EXPECT_EQ(readFile(dir / "to/two"), "already");
}

TEST_F(FileOperationsTest, MoveAcrossFileSystemsCopiesAndRemoves) {
    // /dev/shm is a tmpfs, a file system other than the one of the temporary folders.
    struct stat shm, tmp;
    // Needs two different devices. Within one file system a plain rename would do the move and the
    // copying path would not be exercised.
    if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    ScratchDir dir;
    // The process id keeps runs at the same time apart.
    std::string target = "/dev/shm/veldrin-admin-" + std::to_string(::getpid());
    fs::create_directory(target);
    fs::create_directories(dir / "tree/sub");
    // The unusual mode shows that the copy carries permissions over and does not take those a new
    // file would get.
    writeFile(dir / "tree/sub/f", "data", 0640);
    FileOperations ops(0);
    ops.execute(Operation::Move, {dir / "tree"}, target);
    EXPECT_FALSE(exists(dir / "tree"));
    EXPECT_EQ(readFile(target + "/tree/sub/f"), "data");
    EXPECT_EQ(statOf(target + "/tree/sub/f").st_mode & 07777, 0640u);
    // The target is no ScratchDir and lies outside the temporary folder, so it is removed by hand.
    fs::remove_all(target);
}

TEST_F(FileOperationsTest, CopyKeepsTheSourceAndRefusesCollisionsAndNonFolders) {
    TestUser user;
    ScratchDir dir;
    fs::create_directories(dir / "src/sub");
    fs::create_directories(dir / "to");
    // Mode and owner both differ from what root would get by just creating a file, so the checks
    // on the copy show that the two are carried over.
    writeFile(dir / "src/sub/f", "data", 0600);
    ::chown((dir / "src/sub/f").c_str(), user.uid(), user.gid());
    // The link text is relative. It must be copied as text, so that the copied link points into
    // the copied tree and not back into the source.
    fs::create_symlink("sub/f", dir / "src/link");
    writeFile(dir / "file", "x");
    FileOperations ops(0);
    ops.execute(Operation::Copy, {dir / "src"}, dir / "to");
    EXPECT_EQ(readFile(dir / "src/sub/f"), "data");
    EXPECT_EQ(readFile(dir / "to/src/sub/f"), "data");
    auto copied = statOf(dir / "to/src/sub/f");
    EXPECT_EQ(copied.st_mode & 07777, 0600u);
    EXPECT_EQ(copied.st_uid, user.uid());
    EXPECT_EQ(fs::read_symlink(dir / "to/src/link"), "sub/f");

    // The first copy is still there, so the same call now meets its own result. A folder that
    // exists is not merged into.
    EXPECT_EQ(codeOf([&] { ops.execute(Operation::Copy, {dir / "src"}, dir / "to"); }),
              err::kEEXIST);
    EXPECT_EQ(codeOf([&] { ops.execute(Operation::Copy, {dir / "src"}, dir / "file"); }),
              err::kENOTDIR);
    // Into itself: refused, and nothing is left half-made.
    EXPECT_EQ(codeOf([&] { ops.execute(Operation::Copy, {dir / "src"}, dir / "src/sub"); }),
              err::kEINVAL);
    EXPECT_FALSE(exists(dir / "src/sub/src"));
}

TEST_F(FileOperationsTest, RenameTakesOnlyAPlainFreeName) {
    ScratchDir dir;
    writeFile(dir / "a", "a");
    writeFile(dir / "b", "b");
    FileOperations ops(0);
    using std::string_literals::operator""s;
    struct {
        std::vector<std::string> paths;
        std::optional<std::string> target;
        err::Code code;
    } cases[] = {
        {{dir / "a"}, ""s, err::kEINVAL},
        {{dir / "a"}, "."s, err::kEINVAL},
        {{dir / "a"}, ".."s, err::kEINVAL},
        {{dir / "a"}, "x/y"s, err::kEINVAL},
        {{dir / "a"}, "x\0y"s, err::kEINVAL},
        {{dir / "a"}, std::nullopt, err::kEINVAL},
        {{dir / "a", dir / "b"}, "c"s, err::kEINVAL},
        {{dir / "a"}, "b"s, err::kEEXIST},
        {{dir / "missing"}, "c"s, err::kEINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { ops.execute(Operation::Rename, c.paths, c.target); }), c.code)
            << c.target.value_or("(none)");
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a", "b"}));
    ops.execute(Operation::Rename, {dir / "a"}, "c"s);
    EXPECT_EQ(readFile(dir / "c"), "a");
    EXPECT_FALSE(exists(dir / "a"));
}

TEST_F(FileOperationsTest, MkdirNumbersTakenNamesAndGivesTheFolderToTheUser) {
    TestUser user;
    ScratchDir dir;
    fs::create_directory(dir / "untitled folder");
    FileOperations ops(user.uid());
    // For Mkdir the single path is the parent folder and the target is the wanted name, not a
    // destination.
    ops.execute(Operation::Mkdir, {dir.path()}, std::string("untitled folder"));
    auto made = statOf(dir / "untitled folder 2");
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, user.uid());
    EXPECT_EQ(made.st_gid, user.gid());
    // Only the new folder is given away. The one that already had the name keeps its owner.
    EXPECT_EQ(statOf(dir / "untitled folder").st_uid, 0u);
    EXPECT_EQ(codeOf([&] {
                  ops.execute(Operation::Mkdir, {dir.path(), dir.path()}, std::string("x"));
              }),
              err::kEINVAL);
    // The path is judged as a folder and not as a source, hence ENOTDIR where Rename gives EINVAL
    // for a missing item.
    EXPECT_EQ(codeOf([&] { ops.execute(Operation::Mkdir, {dir / "missing"}, std::string("x")); }),
              err::kENOTDIR);
}

// A folder that was checked and then replaced by a link to another place: the work still
// happens in the checked folder, and the other place is not touched.
TEST_F(FileOperationsTest, ALinkSwappedInAfterTheCheckLeadsNowhere) {
    ScratchDir dir;
    ScratchDir outside;
    fs::create_directories(dir / "checked");
    fs::create_directories(dir / "dest");
    writeFile(dir / "checked/victim", "in the checked place");
    writeFile(outside / "victim", "outside");

    // Both results hold on to folders that are already open. A rename changes the path but not
    // what an open descriptor refers to, and the operations below depend on that.
    Item item = FileOperations::checkedSource(dir / "checked/victim");
    Folder dest = FileOperations::checkedDirectory(dir / "dest");
    fs::rename(dir / "checked", dir / "checked.moved");
    fs::create_directory_symlink(outside.path(), dir / "checked");
    fs::rename(dir / "dest", dir / "dest.moved");
    fs::create_directory_symlink(outside.path(), dir / "dest");

    // Copy comes first because the move takes the source away. Resolving the paths again would
    // read "outside" as content or put new names into the outside folder; both would show in the
    // checks that follow.
    FileOperations::copy(item, dest, "copy");
    FileOperations::move(item, dest, "moved");
    EXPECT_EQ(namesIn(outside.path()), (std::vector<std::string>{"victim"}));
    EXPECT_EQ(readFile(outside / "victim"), "outside");
    EXPECT_EQ(readFile(dir / "dest.moved/moved"), "in the checked place");
    EXPECT_EQ(readFile(dir / "dest.moved/copy"), "in the checked place");

    // The move has used up the first victim, so the delete gets a folder and a swap of its own.
    fs::create_directories(dir / "other");
    writeFile(dir / "other/victim", "to go");
    Item doomed = FileOperations::checkedSource(dir / "other/victim");
    fs::rename(dir / "other", dir / "other.moved");
    fs::create_directory_symlink(outside.path(), dir / "other");
    FileOperations::remove(doomed);
    EXPECT_FALSE(exists(dir / "other.moved/victim"));
    EXPECT_EQ(readFile(outside / "victim"), "outside");
}

// The same while the operation runs: a folder inside the tree being deleted keeps trading places
// with a link to another place (an atomic exchange, so the window between looking at an entry
// and opening it is hit often). Whatever the timing, the other place stays whole.
TEST_F(FileOperationsTest, DeletingATreeWhileLinksAreSwappedInNeverReachesOutside) {
    ScratchDir dir;
    ScratchDir outside;
    for (int i = 0; i < 20; ++i) writeFile(outside / ("keep" + std::to_string(i)), "keep");
    FileOperations ops(0);
    // One round may miss the window, so the race is run many times. Each round needs a fresh tree
    // because the delete uses it up.
    for (int round = 0; round < 400; ++round) {
        std::string tree = dir / ("tree" + std::to_string(round));
        fs::create_directories(tree + "/sub");
        for (int i = 0; i < 20; ++i) writeFile(tree + "/sub/f" + std::to_string(i), "x");
        fs::create_directory_symlink(outside.path(), tree + "/link");
        Fd folder(::open(tree.c_str(), O_PATH | O_DIRECTORY));
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) {
                // The exchange is a single step, so neither name is ever missing because of it. It
                // fails once the delete has removed one of the two; the thread then yields and
                // tries again until it is told to stop.
                if (::renameat2(folder.get(), "sub", folder.get(), "link", RENAME_EXCHANGE) != 0) {
                    std::this_thread::yield();
                }
            }
        });
        try {
            ops.execute(Operation::Delete, {tree}, std::nullopt);
        } catch (const Failure&) {
            // The exchanges may make a step fail; what matters is what it touched.
        }
        // The thread uses stop and folder by reference, so it has to be joined before the round
        // ends and both go out of scope.
        stop = true;
        swapper.join();
        // Ends the test at the first loss, since later rounds would start from a damaged outside
        // folder.
        ASSERT_EQ(namesIn(outside.path()).size(), 20u) << "round " << round;
    }
}

// Giving a tree to the user while the user trades a folder in it for a link to a place of root's:
// the place of root's keeps its owner.
TEST_F(FileOperationsTest, GivingATreeAwayWhileLinksAreSwappedInNeverReachesOutside) {
    TestUser user;
    ScratchDir dir;
    ScratchDir outside;
    writeFile(outside / "root-owned", "x");
    fs::create_directories(dir / "tree/sub");
    writeFile(dir / "tree/sub/f", "x");
    fs::create_directory_symlink(outside.path(), dir / "tree/link");
    Fd folder(::open((dir / "tree").c_str(), O_PATH | O_DIRECTORY));
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) ::renameat2(folder.get(), "sub", folder.get(), "link", RENAME_EXCHANGE);
    });
    FileOperations ops(user.uid());
    // Unlike the delete, giving a tree away does not use it up, so one tree serves all rounds.
    // Both names are visited each time, so whichever one holds the link at that moment is covered.
    for (int round = 0; round < 5000; ++round) {
        ops.chownTree(folder.get(), "sub");
        ops.chownTree(folder.get(), "link");
    }
    stop = true;
    swapper.join();
    // The folder behind the link is checked as well as the file in it: a change of owner that
    // followed the link without descending would alter only the folder.
    EXPECT_EQ(statOf(outside / "root-owned").st_uid, 0u);
    EXPECT_EQ(statOf(outside.path()).st_uid, 0u);
}

}  // namespace
}  // namespace veldrin::admin
