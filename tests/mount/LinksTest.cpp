// Symbolic links, owners and replacing renames through the kernel, against the real server: a
// tool never reaches past the tree it was given, links come and go as links, an owner is shown
// and changed as the server has it, and a name replaced by a rename is never missing.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

namespace fsys = std::filesystem;

class Links : public ::testing::Test {
  protected:
    World& world = World::get();
    SshServer& server = world.server();

    // A link on the server, owned by the login user as one it made would be.
    void serverLink(const std::string& target, const std::string& relative) {
        const std::string p = world.serverPath(relative);
        ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p << ": " << std::strerror(errno);
        ASSERT_EQ(::lchown(p.c_str(), server.uid(), server.gid()), 0);
    }
    void serverDir(const std::string& relative) {
        const std::string p = world.serverPath(relative);
        ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
        ASSERT_EQ(::chown(p.c_str(), server.uid(), server.gid()), 0);
    }
    static std::string linkTarget(const std::string& path) {
        std::error_code ec;
        auto target = fsys::read_symlink(path, ec);
        return ec ? "<" + ec.message() + ">" : target.string();
    }
    // `find` of a tree as relative paths with their types, sorted.
    static std::string findTree(const std::string& root, const std::string& option = "") {
        auto r =
            sh("cd '" + root + "' && find " + option + " . -printf '%y %P\\n' 2>/dev/null | sort");
        return r.out;
    }
};

// rm -r and find -delete of a folder holding links to a folder beside it (relative and absolute),
// a link to its own folder and one to its parent: the links go, what they lead to stays.
TEST_F(Links, RecursiveRemovalNeverGoesThroughALink) {
    const std::string dir = world.makeServerDirectory("remove-walk");
    Mount m(world.url(dir));
    struct Case {
        const char* tool;
        std::vector<std::string> command;  // the folder is appended (or put in place of "{}")
    };
    const Case cases[] = {
        {"rm -r", {"rm", "-r"}},
        {"rm -rf", {"rm", "-rf"}},
        {"find -delete", {"find", "{}", "-delete"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const std::string here = dir + "/" + std::to_string(++n);
        serverDir(here);
        serverDir(here + "/target");
        server.writeFile(here + "/target/keep-1", "one");
        server.writeFile(here + "/target/keep-2", "two");
        serverDir(here + "/a");
        server.writeFile(here + "/a/own", "mine");
        serverLink("../target", here + "/a/rel");
        serverLink(world.serverPath(here + "/target"), here + "/a/abs");
        serverLink(".", here + "/a/loop");
        serverLink("..", here + "/a/up");
        serverLink("missing", here + "/a/dangling");

        std::vector<std::string> argv;
        const std::string folder = m / (std::to_string(n) + "/a");
        bool placed = false;
        for (const auto& word : c.command) {
            argv.push_back(word == "{}" ? folder : word);
            placed = placed || word == "{}";
        }
        if (!placed) argv.push_back(folder);
        auto r = run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(world.serverPath(here + "/a"))));
        EXPECT_EQ(server.readFile(here + "/target/keep-1"), "one");
        EXPECT_EQ(server.readFile(here + "/target/keep-2"), "two");
    }
}

// Walkers see the tree the server has: a link loop is one entry, not a copy of the tree, and
// find, find -L and du agree with the same commands run on the server's folder.
TEST_F(Links, TreeWalkersSeeTheServersTree) {
    const std::string dir = world.makeServerDirectory("walkers");
    serverDir(dir + "/sub");
    server.writeFile(dir + "/sub/file", "12345");
    server.writeFile(dir + "/top", "x");
    serverLink(".", dir + "/sub/loop");
    serverLink("../top", dir + "/sub/to-top");
    serverLink("sub", dir + "/to-sub");
    serverLink("nowhere", dir + "/dangling");
    Mount m(world.url(dir));
    const std::string serverDirPath = world.serverPath(dir);

    EXPECT_EQ(findTree(m.point()), findTree(serverDirPath));
    EXPECT_EQ(findTree(m.point(), "-L"), findTree(serverDirPath, "-L"));
    auto duMount = sh("du -s --inodes '" + m.point() + "' | cut -f1");
    auto duServer = sh("du -s --inodes '" + serverDirPath + "' | cut -f1");
    EXPECT_EQ(duMount.out, duServer.out);
}

// ln -s through the mount makes the same link on the server; readlink gives what the server has,
// except that an absolute target inside the mounted folder is given relative to the link, so
// that it leads to the same item through the mount.
TEST_F(Links, LinksRoundTripAsTheServerHasThem) {
    const std::string dir = world.makeServerDirectory("round-trip");
    serverDir(dir + "/sub");
    server.writeFile(dir + "/file", "file content");
    server.writeFile(dir + "/sub/inner", "inner content");
    const std::string abs = world.serverPath(dir);
    Mount m(world.url(dir));

    struct Made {
        const char* link;
        const char* target;
        const char* content;  // what reading through the link gives; null: not readable
    };
    const Made made[] = {
        {"l-file", "file", "file content"},
        {"sub/l-up", "../file", "file content"},
        {"l-inner", "sub/inner", "inner content"},
        {"l-dangling", "no/such/thing", nullptr},
        {"l-outside", "/nonexistent-veldrin-target", nullptr},
    };
    for (const auto& c : made) {
        SCOPED_TRACE(c.link);
        auto r = run({"ln", "-s", c.target, m / c.link});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(linkTarget(world.serverPath(dir + "/" + c.link)), c.target);
        EXPECT_EQ(linkTarget(m / c.link), c.target);
        struct stat st {};
        ASSERT_EQ(::lstat((m / c.link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen(c.target)));
        if (c.content) {
            EXPECT_EQ(readWhole(m / c.link), c.content);
        }
    }
    auto again = run({"ln", "-s", "file", m / "l-file"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;

    struct Found {
        const char* link;
        std::string target;   // on the server
        const char* shown;    // through the mount
        const char* content;  // through the link, or null
    };
    const Found found[] = {
        {"s-abs-file", abs + "/file", "file", "file content"},
        {"sub/s-abs-up", abs + "/file", "../file", "file content"},
        {"sub/s-abs-root", abs, "..", nullptr},
        {"s-abs-self-dir", abs + "/sub/", "sub/", nullptr},
        {"s-beside", abs + "-other/x", nullptr, nullptr},
    };
    for (const auto& c : found) {
        SCOPED_TRACE(c.link);
        serverLink(c.target, dir + "/" + c.link);
        EXPECT_EQ(linkTarget(m / c.link), c.shown ? std::string(c.shown) : c.target);
        if (c.content) {
            EXPECT_EQ(readWhole(m / c.link), c.content);
        }
    }
    EXPECT_EQ(readWhole(m / "sub/s-abs-root/sub/inner"), "inner content");
}

// A dangling link is listed, can be looked at with lstat and is removed by rm (the link itself).
TEST_F(Links, DanglingLinksAreListedAndRemovable) {
    const std::string dir = world.makeServerDirectory("dangling");
    serverLink("gone", dir + "/dangling");
    serverDir(dir + "/d");
    serverLink("../d", dir + "/to-dir");
    Mount m(world.url(dir));
    auto ls = run({"ls", m.point()});
    EXPECT_EQ(ls.out, "d\ndangling\nto-dir\n") << ls.err;
    struct stat st {};
    ASSERT_EQ(::lstat((m / "dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    errno = 0;
    EXPECT_EQ(::stat((m / "dangling").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    for (const char* name : {"dangling", "to-dir"}) {
        SCOPED_TRACE(name);
        auto rm = run({"rm", m / name});
        EXPECT_EQ(rm.exitCode, 0) << rm.err;
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(world.serverPath(dir + "/" + name))));
    }
    EXPECT_TRUE(fsys::is_directory(world.serverPath(dir + "/d")));
    EXPECT_EQ(run({"ls", m.point()}).out, "d\n");
}

// A listing brings its links' targets along (ls -l reads them all): a target read that way is
// the link's as it is now. One replaced through the mount (ln -sfn, a rename over it, its folder
// renamed away and another renamed into its place) reads the new target at once; one another
// client changed reads the new target once the link's attributes are not trusted any more (a
// second). The renames are plain rename() calls: mv reads the link it replaces first.
TEST_F(Links, TargetsReadWithAListingAreTheLinksAsTheyAreNow) {
    struct Case {
        const char* what;
        std::string change;   // shell commands, in the mount (%m) or on the server (%s)
        bool waitAttributes;  // the change is another client's: read after a second
        const char* target;   // what readlink of d/l then gives
    };
    const std::string rename =
        "python3 -c \"import os, sys; os.rename(sys.argv[1], sys.argv[2])\" ";
    const std::vector<Case> cases{
        {"ln -sfn through the mount", "ln -sfn new %m/d/l", false, "new"},
        {"renamed over through the mount", rename + "%m/d/other %m/d/l", false, "other-target"},
        {"its folder renamed away, another into its place",
         rename + "%m/d %m/gone && " + rename + "%m/x %m/d", false, "elsewhere"},
        {"another client's change", "ln -sfn theirs %s/d/l", true, "theirs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = world.makeServerDirectory("targets");
        serverDir(dir + "/d");
        serverLink("old", dir + "/d/l");
        serverLink("other-target", dir + "/d/other");
        serverDir(dir + "/x");
        serverLink("elsewhere", dir + "/x/l");
        Mount m(world.url(dir));
        auto ls = run({"ls", "-lR", m.point()});
        ASSERT_EQ(ls.exitCode, 0) << ls.err;
        ASSERT_NE(ls.out.find("l -> old"), std::string::npos) << ls.out;
        // A second listing of the folder, whose targets are kept unread.
        ASSERT_EQ(run({"ls", m / "d"}).exitCode, 0);
        std::string change = c.change;
        for (std::size_t at; (at = change.find("%m")) != std::string::npos;) {
            change.replace(at, 2, m.point());
        }
        for (std::size_t at; (at = change.find("%s")) != std::string::npos;) {
            change.replace(at, 2, world.serverPath(dir));
        }
        auto changed = sh(change);
        ASSERT_EQ(changed.exitCode, 0) << changed.err;
        if (c.waitAttributes) ::usleep(1'100'000);
        EXPECT_EQ(linkTarget(m / "d/l"), c.target);
    }
}

// The login's own items show as the mounting user's; an item of another server user shows that
// user's numbers. chown and chgrp go to the server, and one it refuses fails with EPERM.
TEST_F(Links, OwnersAreShownAndChangedAsTheServerHasThem) {
    const std::string dir = world.makeServerDirectory("owners");
    server.writeFile(dir + "/mine", "m");
    server.writeFile(dir + "/theirs", "t");
    ASSERT_EQ(::chown(world.serverPath(dir + "/theirs").c_str(), 4242, 4343), 0);
    Mount m(world.url(dir));

    struct stat st {};
    ASSERT_EQ(::stat((m / "mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    ASSERT_EQ(::stat((m / "theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);

    struct Change {
        const char* what;
        std::vector<std::string> command;
        bool allowed;
    };
    const std::string own = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
    const Change changes[] = {
        {"chown to another user", {"chown", "4242", m / "mine"}, false},
        {"chgrp to another group", {"chgrp", "4343", m / "mine"}, false},
        {"chown to oneself", {"chown", own, m / "mine"}, true},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        auto r = run(c.command);
        if (c.allowed) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
        } else {
            EXPECT_NE(r.exitCode, 0);
            EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
        }
        struct stat onServer {};
        ASSERT_EQ(::stat(world.serverPath(dir + "/mine").c_str(), &onServer), 0);
        EXPECT_EQ(onServer.st_uid, server.uid());
        EXPECT_EQ(onServer.st_gid, server.gid());
    }
    errno = 0;
    EXPECT_EQ(::chown((m / "mine").c_str(), 4242, static_cast<gid_t>(-1)), -1);
    EXPECT_EQ(errno, EPERM);
}

// Saving by rename over the old file (editors, sed -i, rsync): another client watching the name
// the whole time never finds it missing, and the last content wins.
TEST_F(Links, RenameOverNeverLeavesTheNameMissing) {
    const std::string dir = world.makeServerDirectory("rename-over");
    server.writeFile(dir + "/doc", "version 0\n");
    Mount m(world.url(dir));
    const std::string watched = world.serverPath(dir + "/doc");

    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::atomic<int> looks{0};
    std::thread watcher([&] {
        while (!done.load()) {
            struct stat st {};
            if (::lstat(watched.c_str(), &st) != 0 && errno == ENOENT) ++missing;
            ++looks;
        }
    });
    constexpr int kSaves = 30;
    for (int i = 1; i <= kSaves; ++i) {
        const std::string temporary = m / (".doc.tmp" + std::to_string(i));
        writeWhole(temporary, "version " + std::to_string(i) + "\n");
        ASSERT_EQ(::rename(temporary.c_str(), (m / "doc").c_str()), 0) << std::strerror(errno);
    }
    auto sed = run({"sed", "-i", "s/version/edition/", m / "doc"});
    EXPECT_EQ(sed.exitCode, 0) << sed.err;
    done = true;
    watcher.join();
    EXPECT_GT(looks.load(), 0);
    EXPECT_EQ(missing.load(), 0) << "the name was missing in " << missing << " of " << looks
                                 << " looks";
    EXPECT_EQ(server.readFile(dir + "/doc"), "edition " + std::to_string(kSaves) + "\n");
    EXPECT_EQ(run({"ls", "-A", world.serverPath(dir)}).out, "doc\n");
}

// cp -a, rsync -a, tar and git into and out of the mount keep links as links, with their
// targets, and leave no copies of what they lead to.
TEST_F(Links, ToolsCopyLinksAsLinks) {
    const std::string dir = world.makeServerDirectory("tools");
    Mount m(world.url(dir));
    TempDir local("veldrin-links");
    const std::string tree = local / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0755), 0);
    writeWhole(tree + "/sub/file", "content");
    const std::pair<const char*, const char*> links[] = {
        {"to-file", "sub/file"}, {"to-sub", "sub"},
        {"dangling", "missing"}, {"outside", "/nonexistent-veldrin-target"},
        {"sub/loop", "."},
    };
    for (const auto& [name, target] : links) {
        ASSERT_EQ(::symlink(target, (tree + "/" + name).c_str()), 0);
    }
    const std::string expected = findTree(tree);

    struct Tool {
        const char* name;
        const char* copy;  // the copy's name
        std::string in;    // copies `tree` to {to} (a name on the mount)
        std::string out;   // copies {from} (on the mount) to a local name
    };
    const Tool tools[] = {
        {"cp -a", "cp", "cp -a '" + tree + "' '{to}'", "cp -a '{from}' '{to}'"},
        {"rsync -a", "rsync", "rsync -a '" + tree + "/' '{to}/'", "rsync -a '{from}/' '{to}/'"},
        {"tar", "tar", "mkdir '{to}' && tar -C '" + tree + "' -cf - . | tar -C '{to}' -xf -",
         "mkdir '{to}' && tar -C '{from}' -cf - . | tar -C '{to}' -xf -"},
    };
    auto fill = [](std::string text, const std::string& key, const std::string& value) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), value);
        return text;
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.name);
        const std::string name = std::string("copy-") + t.copy;
        auto in = sh(fill(t.in, "{to}", m / name));
        ASSERT_EQ(in.exitCode, 0) << in.err;
        const std::string onServer = world.serverPath(dir + "/" + name);
        EXPECT_EQ(findTree(onServer), expected);
        for (const auto& [link, target] : links) {
            EXPECT_EQ(linkTarget(onServer + "/" + link), target) << link;
        }
        const std::string back = local / ("back-" + name);
        auto out = sh(fill(fill(t.out, "{from}", m / name), "{to}", back));
        ASSERT_EQ(out.exitCode, 0) << out.err;
        EXPECT_EQ(findTree(back), expected);
        for (const auto& [link, target] : links) {
            EXPECT_EQ(linkTarget(back + "/" + link), target) << link;
        }
    }

    // git: a repository with links cloned onto the mount is clean there.
    const std::string repo = local / "repo";
    auto init =
        sh("git init -q '" + repo + "' && cp -a '" + tree + "/.' '" + repo + "/' && cd '" + repo +
           "' && git -c user.name=t -c user.email=t@t add -A && "
           "git -c user.name=t -c user.email=t@t commit -qm links");
    ASSERT_EQ(init.exitCode, 0) << init.err;
    auto clone = run({"git", "clone", "-q", repo, m / "clone"});
    ASSERT_EQ(clone.exitCode, 0) << clone.err;
    auto status = run({"git", "-C", m / "clone", "status", "--porcelain"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(linkTarget(world.serverPath(dir + "/clone/to-sub")), "sub");
}

}  // namespace
}  // namespace veldrin::test::mount
