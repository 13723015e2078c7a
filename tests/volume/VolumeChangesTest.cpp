// The volume's changes of names against the real server: create, remove, rename (also over an
// existing item), and what becomes of open files and cached listings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/errors/Errno.h"
#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/Keychain.h"
#include "tests/fixtures/SshServer.h"
#include "tests/fixtures/TestSupport.h"
#include "tests/volume/VolumeTestSupport.h"

namespace veldrin::test {
namespace {

// ---- Create -------------------------------------------------------------------------------------

TEST_F(VolumeTest, CreateRefusals) {
    put("exists", "keep me");
    struct Case {
        const char* what;
        fs::FileName name;
        fs::ItemType type;
        err::Code code;
        bool anyRequest;
    };
    const Case cases[] = {
        {"an existing file is not touched", fs::FileName::fromString("exists"), fs::ItemType::File,
         err::kEEXIST, true},
        {"an existing name as a directory", fs::FileName::fromString("exists"),
         fs::ItemType::Directory, err::kEEXIST, true},
        {"a fifo", fs::FileName::fromString("fifo"), fs::ItemType::FIFO, err::kENOTSUP, false},
        {"a name that is not UTF-8", fs::FileName::fromBytes("bad\xff\xfe"), fs::ItemType::File,
         err::kEINVAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::SetAttributesRequest attributes;
        attributes.setMode(0100600);
        auto mark = server().logMark();
        auto created = h().create(root(), c.name, c.type, attributes);
        auto log = server().logSince(mark);
        EXPECT_EQ(created.code(), c.code);
        EXPECT_FALSE(created.node);
        EXPECT_FALSE(created.name);
        EXPECT_EQ(!requestsIn(log).empty(), c.anyRequest) << describe(requestsIn(log));
    }
    EXPECT_EQ(onDisk(path("exists")), "keep me");
    EXPECT_EQ(statOf(path("exists")).st_mode & 07777, 0644u);
    EXPECT_EQ(namesIn(directory_), (std::set<std::string>{"exists"}));
}

TEST_F(VolumeTest, CreateAppliesTheModeAndEntersTheItem) {
    struct Case {
        const char* name;
        fs::ItemType type;
        std::uint32_t mode;
        const char* request;  // the SFTP request that creates it
    };
    const Case cases[] = {
        {"file", fs::ItemType::File, 0100600, "open"},
        {"dir", fs::ItemType::Directory, 040750, "mkdir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::SetAttributesRequest attributes;
        attributes.setMode(c.mode);
        attributes.setSize(99);  // not applied, not consumed
        auto mark = server().logMark();
        auto created = h().create(root(), fs::FileName::fromString(c.name), c.type, attributes);
        auto log = server().logSince(mark);
        ASSERT_EQ(created.code(), err::Code{});
        ASSERT_TRUE(created.node);
        ASSERT_TRUE(created.name);
        EXPECT_EQ(created.name->bytes(), c.name);
        EXPECT_TRUE(attributes.wasConsumed(fs::attr::kMode));
        EXPECT_FALSE(attributes.wasConsumed(fs::attr::kSize));
        EXPECT_EQ(requestCount(log, c.request), 1) << describe(requestsIn(log));
        auto st = statOf(path(c.name));
        EXPECT_EQ(st.st_mode, c.mode) << "on the server";
        EXPECT_EQ(st.st_size == 0 || c.type == fs::ItemType::Directory, true);
        EXPECT_EQ(created.node->attributes().permissions, c.mode) << "as the server reports it";
        EXPECT_EQ(h().table().idForPath(path(c.name)), created.node->id);
        EXPECT_EQ(created.node->path(), path(c.name));
    }
}

// A name made through the volume enters the folder's cached listing, which goes on answering
// lookups without a request: the new name with the attributes the server gave at the create, a
// name it lacks as absent. A folder made through the volume is known to be empty.
TEST_F(VolumeTest, CreateEntersTheNameInTheDirectoryListing) {
    ASSERT_EQ(h().enumerate(root(), 0, 0).code(), err::Code{});
    afterEverythingSent();  // the listing's CLOSE, sent without waiting
    auto mark = server().logMark();
    EXPECT_EQ(h().lookup(root(), "ghost").code(), err::kENOENT);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty());
    auto made = h().create(root(), "n");
    ASSERT_EQ(made.code(), err::Code{});
    auto folder = h().create(root(), "d", fs::ItemType::Directory);
    ASSERT_EQ(folder.code(), err::Code{});
    mark = server().logMark();
    EXPECT_EQ(h().lookup(root(), "ghost").code(), err::kENOENT);
    auto again = h().lookup(root(), "n");
    EXPECT_EQ(again.code(), err::Code{});
    EXPECT_EQ(again.node, made.node);
    EXPECT_EQ(h().lookup(root(), "d").node, folder.node);
    EXPECT_EQ(h().lookup(folder.node, "inside").code(), err::kENOENT);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty())
        << describe(requestsIn(server().logSince(mark)));
}

// ---- Remove -------------------------------------------------------------------------------------

TEST_F(VolumeTest, RemoveByKind) {
    put("file", "f");
    mkdir("empty");
    mkdir("full");
    put("full/child", "c");
    put("target", "t");
    mkdir("tdir");
    ASSERT_EQ(::symlink("target", path("lf").c_str()), 0);
    ASSERT_EQ(::symlink("tdir", path("ld").c_str()), 0);
    struct Case {
        const char* name;
        const char* request;  // decided by the cached attributes: a link is a link
        err::Code code;       // 0, or the code the server's refusal maps to
        bool gone;
    };
    // OpenSSH answers RMDIR of a full directory with "failure", which is ENOTEMPTY when the
    // directory still has entries.
    const Case cases[] = {
        {"file", "remove", {}, true},
        {"empty", "rmdir", {}, true},
        {"full", "rmdir", err::kENOTEMPTY, false},
        {"lf", "remove", {}, true},  // REMOVE deletes the link itself
        {"ld", "remove", {}, true},  // so does it for a link to a directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodePtr item = find(c.name);
        h().setXattr(item, "user.tag", "v");
        const auto unexpectedBefore = h().log().matching("unerwarteter Fehler").size();
        auto mark = server().logMark();
        auto error = h().remove(item, c.name, root());
        auto log = server().logSince(mark);
        EXPECT_EQ(codeOf(error), c.code);
        EXPECT_EQ(requestCount(log, c.request), 1) << describe(requestsIn(log));
        EXPECT_EQ(requestCount(log, "remove") + requestCount(log, "rmdir"), 1);
        EXPECT_EQ(fsys::exists(fsys::symlink_status(path(c.name))), !c.gone);
        if (c.gone) {
            EXPECT_FALSE(h().table().idForPath(path(c.name)));
            EXPECT_EQ(h().lookup(root(), c.name).code(), err::kENOENT);
        } else {
            // Nothing changes in the table when the server refuses.
            EXPECT_EQ(h().table().idForPath(path(c.name)), item->id);
            EXPECT_EQ(h().getXattr(item, "user.tag").code(), err::Code{});
            EXPECT_EQ(h().log().matching("unerwarteter Fehler").size(),
                      unexpectedBefore + (c.code == err::kEIO ? 1 : 0));
        }
    }
    // The links' targets are untouched.
    EXPECT_EQ(onDisk(path("target")), "t");
    EXPECT_TRUE(fsys::is_directory(path("tdir")));
}

TEST_F(VolumeTest, ReclaimClosesTheFileAndForgetsTheItem) {
    put("x", "data");
    NodePtr x = find("x");
    ASSERT_EQ(h().read(x, 0, 4).code(), err::Code{});
    h().setXattr(x, "user.a", "1");

    // The root is never released.
    EXPECT_EQ(codeOf(h().reclaim(root())), err::Code{});
    EXPECT_EQ(h().table().nodeForID(fs::kRootDirectoryItemID), root());

    auto mark = server().logMark();
    EXPECT_EQ(codeOf(h().reclaim(x)), err::Code{});
    EXPECT_EQ(h().connection().handleCount(), 0u) << "closed before the reply";
    afterEverythingSent();
    EXPECT_EQ(linesWith(server().logSince(mark), "close \"" + path("x") + "\""), 1);
    EXPECT_EQ(h().connection().handleCount(), 0u);
    EXPECT_FALSE(h().table().nodeForID(x->id));
    auto again = h().lookup(root(), "x");
    ASSERT_EQ(again.code(), err::Code{});
    EXPECT_GT(again.node->id, x->id) << "a new item with a new identifier";
    EXPECT_EQ(h().listXattrs(again.node), (std::vector<std::string>{"user.a"}))
        << "extended attributes belong to the path";
}

TEST_F(VolumeTest, UnmountKeepsTheConnectionDeactivateClosesIt) {
    put("x", "data");
    NodePtr x = find("x");
    ASSERT_EQ(h().write(x, 0, "D").code(), err::Code{});
    auto channel = h().connection().sftp();
    Awaited<> unmounted("unmount");
    h().volume().unmount(unmounted.reply());
    unmounted.wait();
    EXPECT_TRUE(channel->isActive());
    EXPECT_EQ(h().connection().handleCount(), 1u);

    auto mark = server().logMark();
    EXPECT_EQ(codeOf(h().deactivate()), err::Code{});
    EXPECT_EQ(linesWith(server().logSince(mark), "close \"" + path("x") + "\""), 1);
    EXPECT_EQ(h().connection().handleCount(), 0u);
    EXPECT_FALSE(h().connection().sftp());
    // The table and the root stay.
    EXPECT_EQ(h().table().nodeForID(x->id), x);
    EXPECT_EQ(h().root(), root());
}

TEST_F(VolumeTest, RemoveClosesTheFileAndTakesTheNameOutOfTheListing) {
    put("x", "data");
    ASSERT_EQ(h().enumerate(root(), 0, 0).code(), err::Code{});
    NodePtr x = find("x");
    ASSERT_EQ(h().write(x, 0, "D").code(), err::Code{});
    ASSERT_EQ(h().connection().handleCount(), 1u);
    afterEverythingSent();

    auto mark = server().logMark();
    ASSERT_EQ(codeOf(h().remove(x, "x", root())), err::Code{});
    EXPECT_EQ(linesWith(server().logSince(mark), "close \"" + path("x") + "\""), 1);
    EXPECT_EQ(h().connection().handleCount(), 0u);

    mark = server().logMark();
    EXPECT_EQ(h().lookup(root(), "x").code(), err::kENOENT);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty())
        << "the listing of the root lost the name";
}

// ---- Rename -------------------------------------------------------------------------------------

TEST_F(VolumeTest, RenameOverAnExistingFileKeepsTheIdentifier) {
    mkdir("a");
    mkdir("b");
    put("a/f", "new content");
    put("b/g", "old content");
    NodePtr a = find("a");
    NodePtr b = find("b");
    NodePtr f = find("a/f");
    NodePtr g = find("b/g");
    h().setXattr(f, "user.f", "F");
    h().setXattr(g, "user.g", "G");
    ASSERT_EQ(h().read(g, 0, 3).code(), err::Code{});  // g has an open file

    auto mark = server().logMark();
    auto renamed = h().rename(f, a, "f", "g", b, g);
    auto log = server().logSince(mark);
    ASSERT_EQ(renamed.code(), err::Code{});
    // OpenSSH's plain RENAME refuses an existing name; its POSIX rename replaces it in one step.
    EXPECT_EQ(requestCount(log, "posix-rename"), 1) << log;
    EXPECT_EQ(requestCount(log, "rename"), 0) << log;
    EXPECT_EQ(requestCount(log, "remove"), 0) << log;
    ASSERT_TRUE(renamed.name);
    EXPECT_EQ(renamed.name->bytes(), "g");
    EXPECT_EQ(onDisk(path("b/g")), "new content");
    EXPECT_FALSE(fsys::exists(path("a/f")));
    EXPECT_EQ(namesIn(path("b")), (std::set<std::string>{"g"})) << "nothing left over";
    EXPECT_EQ(f->path(), path("b/g"));
    EXPECT_EQ(h().table().idForPath(path("b/g")), f->id);
    EXPECT_FALSE(h().table().idForPath(path("a/f")));
    EXPECT_FALSE(h().table().nodeForID(g->id)) << "the replaced item is forgotten";
    EXPECT_EQ(h().connection().handleCount(), 0u) << "the replaced file was closed";
    EXPECT_EQ(h().listXattrs(f), (std::vector<std::string>{"user.f"}));
    EXPECT_EQ(h().lookup(b, "g").node, f);
    EXPECT_EQ(h().read(f, 0, 100).bytes, "new content");
}

TEST_F(VolumeTest, RenamingADirectoryRekeysItemsAndOpenFiles) {
    mkdir("a");
    mkdir("ab");
    put("a/x", "0123456789");
    put("ab/x", "other");
    NodePtr a = find("a");
    NodePtr x = find("a/x");
    NodePtr abx = find("ab/x");
    ASSERT_EQ(h().write(x, 10, "ABC").code(), err::Code{});
    ASSERT_EQ(h().read(abx, 0, 5).bytes, "other");
    ASSERT_EQ(h().connection().handleCount(), 2u);

    auto renamed = h().rename(a, root(), "a", "c", root());
    ASSERT_EQ(renamed.code(), err::Code{});
    EXPECT_EQ(a->path(), path("c"));
    EXPECT_EQ(x->path(), path("c/x"));
    EXPECT_EQ(h().table().idForPath(path("c/x")), x->id);
    EXPECT_FALSE(h().table().idForPath(path("a/x")));
    EXPECT_EQ(h().table().idForPath(path("ab/x")), abx->id) << "/ab is not below /a";
    EXPECT_EQ(abx->path(), path("ab/x"));
    EXPECT_EQ(h().connection().handleWritable(path("c/x")), true);
    EXPECT_FALSE(h().connection().handleWritable(path("a/x")));
    EXPECT_EQ(h().connection().handleWritable(path("ab/x")), false);

    // The open file goes on working under its new path, without a new OPEN.
    auto mark = server().logMark();
    EXPECT_EQ(h().write(x, 13, "DEF").code(), err::Code{});
    EXPECT_EQ(h().read(x, 0, 100).bytes, "0123456789ABCDEF");
    EXPECT_EQ(requestCount(server().logSince(mark), "open"), 0);
    EXPECT_EQ(onDisk(path("c/x")), "0123456789ABCDEF");
    EXPECT_EQ(h().lookup(a, "x").node, x);
}

TEST_F(VolumeTest, FailedRenameLosesNothing) {
    mkdir("a");
    mkdir("b");
    put("a/f", "source");
    put("b/g", "precious");
    NodePtr a = find("a");
    NodePtr b = find("b");
    NodePtr f = find("a/f");
    NodePtr g = find("b/g");
    h().setXattr(g, "user.g", "G");
    ::unlink(path("a/f").c_str());  // the source vanishes behind the volume's back

    struct Case {
        const char* what;
        NodePtr over;
    };
    const Case cases[] = {{"without an item to replace", nullptr}, {"with the item to replace", g}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto renamed = h().rename(f, a, "f", "g", b, c.over);
        EXPECT_EQ(renamed.code(), err::kENOENT);
        EXPECT_FALSE(renamed.name);
        EXPECT_EQ(onDisk(path("b/g")), "precious");
        EXPECT_EQ(namesIn(path("b")), (std::set<std::string>{"g"})) << "nothing left aside";
        EXPECT_EQ(h().table().idForPath(path("b/g")), g->id);
        EXPECT_EQ(g->path(), path("b/g"));
        EXPECT_EQ(f->path(), path("a/f"));
        EXPECT_EQ(h().getXattr(g, "user.g").code(), err::Code{});
    }
    EXPECT_EQ(h().read(g, 0, 100).bytes, "precious");
}

TEST_F(VolumeTest, FailedRenameKeepsTheDirectoryItWouldReplace) {
    mkdir("a");
    mkdir("a/sub");
    mkdir("b");
    makeDirectory(path("b/e"), 0750);
    NodePtr a = find("a");
    NodePtr b = find("b");
    NodePtr sub = find("a/sub");
    NodePtr e = find("b/e");
    ::rmdir(path("a/sub").c_str());  // the source vanishes behind the volume's back

    auto renamed = h().rename(sub, a, "sub", "e", b, e);
    EXPECT_EQ(renamed.code(), err::kENOENT);
    EXPECT_TRUE(fsys::is_directory(path("b/e"))) << "the directory to be replaced is still there";
    EXPECT_EQ(statOf(path("b/e")).st_mode & 07777, 0750u);
    EXPECT_EQ(namesIn(path("b")), (std::set<std::string>{"e"}));
    EXPECT_EQ(h().table().idForPath(path("b/e")), e->id);
    EXPECT_EQ(h().lookup(b, "e").code(), err::Code{});
}

TEST_F(VolumeTest, RenameOverAnEmptyDirectory) {
    mkdir("a");
    mkdir("a/sub");
    put("a/sub/inside", "i");
    mkdir("b");
    mkdir("b/e");
    mkdir("b/full");
    put("b/full/keep", "k");
    NodePtr a = find("a");
    NodePtr b = find("b");
    NodePtr sub = find("a/sub");
    NodePtr inside = find("a/sub/inside");
    NodePtr e = find("b/e");
    NodePtr full = find("b/full");

    // A directory that is not empty is not replaced.
    auto refused = h().rename(sub, a, "sub", "full", b, full);
    EXPECT_NE(refused.code(), err::Code{});
    EXPECT_EQ(onDisk(path("b/full/keep")), "k");
    EXPECT_EQ(onDisk(path("a/sub/inside")), "i");
    EXPECT_EQ(sub->path(), path("a/sub"));

    auto renamed = h().rename(sub, a, "sub", "e", b, e);
    ASSERT_EQ(renamed.code(), err::Code{});
    EXPECT_EQ(onDisk(path("b/e/inside")), "i");
    EXPECT_FALSE(fsys::exists(path("a/sub")));
    EXPECT_EQ(h().table().idForPath(path("b/e")), sub->id);
    EXPECT_EQ(inside->path(), path("b/e/inside"));
    EXPECT_FALSE(h().table().nodeForID(e->id));
}

}  // namespace
}  // namespace veldrin::test
