// The FUSE host through the real kernel: mounting with its options, activation failures,
// unmounting, termination signals and mounts by ordinary users.
#include "tests/fuse/FuseHostTestSupport.h"

namespace veldrin::fuse::test {
namespace {

// ---- Mount, lifecycle ----

TEST(FuseHostOptions, FsnameEscapesCommasAndBackslashesAndPassesUserOptions) {
    // The comma separates mount options, so a bare one in fsname would cut the source short and
    // turn the rest into an option of its own. The escape character is escaped too: the text a,b\c
    // comes out as a\,b\\c, with each backslash doubled again in the literals here.
    MountOptions options;
    options.options = {"ro", "max_read=65536"};
    EXPECT_EQ(FuseHost::mountOptionText("sftp://h/a,b\\c", options),
              "fsname=sftp://h/a\\,b\\\\c,subtype=veldrinsftp,ro,max_read=65536");
    options.subtype = "other";
    options.options.clear();
    EXPECT_EQ(FuseHost::mountOptionText("sftp://h", options), "fsname=sftp://h,subtype=other");
}

TEST(FuseHostOptions, MaxReadIsTakenFromTheOptions) {
    struct Case {
        std::vector<std::string> options;
        std::uint32_t maxRead;
    } cases[] = {
        {{}, 0},
        {{"ro"}, 0},
        {{"max_read=131072"}, 131072},
        {{"ro,max_read=65536,allow_other"}, 65536},
        {{"max_read=65536", "max_read=4096"}, 4096},  // the last one counts, as for libfuse
        {{"max_read=12ab"}, 0},
        {{"max_read="}, 0},
        {{"xmax_read=4096"}, 0},
    };
    for (const auto& c : cases) {
        MountOptions options;
        options.options = c.options;
        EXPECT_EQ(FuseHost::maxReadOption(options), c.maxRead)
            << ::testing::PrintToString(c.options);
    }
}

TEST_F(FuseHostTest, MaxReadBoundsTheKernelsReadRequests) {
    std::string contents(4 << 20, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<char>((i * 2654435761u) >> 13);
    volume_->addFile("big", contents);
    Mount mount(volume_);
    MountOptions options;
    options.options = {"max_read=65536"};
    ASSERT_TRUE(mount.start(options));
    std::ifstream in(mount.path("big"), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == contents) << "read " << got.size() << " bytes";
    EXPECT_GT(volume_->calls("read"), 0);
    EXPECT_LE(volume_->largestRead(), 65536);
}

// The kernel's table shows a FUSE mount's type as "fuse." plus the subtype, and the fsname option
// as its source. The counts show that one mount costs one probe, one load, one activation and one
// mount call.
TEST_F(FuseHostTest, MountTableShowsURLAsSourceAndVeldrinSFTPAsType) {
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    auto entry = mountEntry(mount.dir());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.veldrinsftp");
    EXPECT_EQ(entry->source, kURL);  // the comma survived the option parser
    EXPECT_EQ(volume_->calls("activate"), 1);
    EXPECT_EQ(volume_->calls("mount"), 1);
    EXPECT_EQ(mount.fileSystem().probes.load(), 1);
    EXPECT_EQ(mount.fileSystem().loads.load(), 1);
}

TEST_F(FuseHostTest, UserOptionsReachTheKernelAndUnknownOnesFailTheMount) {
    {
        Mount mount(volume_);
        MountOptions options;
        options.options = {"ro"};
        ASSERT_TRUE(mount.start(options));
        auto entry = mountEntry(mount.dir());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->options.rfind("ro", 0), 0u) << entry->options;
        // The refusal comes from the kernel because of the ro option; the volume has no read-only
        // state and would create the folder.
        EXPECT_EQ(mkdir(mount.path("d").c_str(), 0755), -1);
        EXPECT_EQ(errno, EROFS);
    }
    Mount bad(std::make_shared<MemoryVolume>());
    MountOptions options;
    options.options = {"no_such_option_here"};
    EXPECT_FALSE(bad.start(options));
    EXPECT_FALSE(mountEntry(bad.dir()));
}

// Built without Mount, whose start() folds the steps into one result. Here loading must succeed,
// activation must carry the volume's code unchanged, and mount() must then refuse by itself; the
// volume's mount count of 0 shows that the volume was not asked.
TEST_F(FuseHostTest, ActivationErrorIsReportedBeforeAnythingIsMounted) {
    volume_->setActivationError(err::kEAUTH);
    auto fileSystem = std::make_shared<MemoryFileSystem>(volume_);
    FuseHost host(fileSystem, std::make_shared<fs::GenericURLResource>(kURL));
    ASSERT_FALSE(host.probeAndLoad());
    auto error = host.activate();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), err::kEAUTH);
    EXPECT_TRUE(host.mount("/tmp"));  // refused: nothing active
    EXPECT_EQ(volume_->calls("mount"), 0);
}

// The file system's probe answers "not recognised" without an error, so EINVAL is the host's
// translation of that answer. The load count of 0 shows that it stops there.
TEST_F(FuseHostTest, UnrecognisedResourceFailsTheProbeWithEINVAL) {
    auto fileSystem = std::make_shared<MemoryFileSystem>(volume_);
    FuseHost host(fileSystem, std::make_shared<fs::GenericURLResource>("ftp://h/"));
    auto error = host.probeAndLoad();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), err::kEINVAL);
    EXPECT_EQ(fileSystem->loads.load(), 0);
}

// ---- Unmounting ----

TEST_F(FuseHostTest, BusyUnmountFailsAndALaterOneDeactivatesOnce) {
    volume_->addDirectory("work");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A process whose working directory is on the volume.
        if (chdir((mount.dir() + "/work").c_str()) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    EXPECT_EQ(umount2(mount.dir().c_str(), 0), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(mountEntry(mount.dir()));
    struct stat st {};
    EXPECT_EQ(stat((mount.dir() + "/work").c_str(), &st), 0);  // still served
    EXPECT_EQ(volume_->calls("deactivate"), 0);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(umount2(mount.dir().c_str(), 0), 0);
    mount.joinLoop();
    EXPECT_EQ(mount.loopResult(), err::Code{});
    EXPECT_FALSE(mountEntry(mount.dir()));
    mount.host().deactivate();
    mount.host().deactivate();
    EXPECT_EQ(volume_->calls("unmount"), 1);
    EXPECT_EQ(volume_->calls("deactivate"), 1);
    EXPECT_EQ(mount.fileSystem().unloads.load(), 1);
}

// Runs the host as a process of its own and ends it with a signal.
class HostProcess {
  public:
    // `prefix`: words put before the host's command line (to run it as another user);
    // `flags`: options of the host.
    HostProcess(const std::string& mountPoint, const std::string& url,
                std::vector<std::string> prefix = {}, std::vector<std::string> flags = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);  // only standard output holds it
        // The strings live in a member and argv points into them, so the pointers are taken after
        // the last push_back; a later one could move the strings.
        words_ = prefix;
        words_.push_back(VELDRIN_FUSE_MEMHOST);
        words_.insert(words_.end(), flags.begin(), flags.end());
        words_.push_back(mountPoint);
        words_.push_back(url);
        std::vector<char*> argv;
        for (auto& w : words_) argv.push_back(w.data());
        argv.push_back(nullptr);
        // The p variant searches PATH, which a prefix such as setpriv needs. setpriv replaces
        // itself with the command, so pid_ is then the host's own pid.
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // If the parent kept a write end, line() would never see end of file; the --detach test
        // depends on seeing it.
        close(out[1]);
        output_ = fdopen(out[0], "r");
    }
    ~HostProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_) fclose(output_);
    }
    // Blocks until a newline, end of file or 255 characters. End of file, a read error and an
    // empty line all give the same empty string.
    std::string line() {
        char buffer[256];
        if (!output_ || !fgets(buffer, sizeof buffer, output_)) return {};
        std::string s = buffer;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Clears pid_ so that the destructor cannot signal a pid the system may have given to another
    // process. pid() is -1 from here on.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    pid_t pid() const { return pid_; }

  private:
    std::vector<std::string> words_;
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

// A thread of `pid` other than its main thread that does not block `signal` (a thread of the
// volume, as the module's network thread would be).
pid_t otherThread(pid_t pid, int signal) {
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(base.c_str());
    pid_t found = -1;
    while (dirent* e = tasks ? readdir(tasks) : nullptr) {
        pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        // atoi gives 0 for "." and "..", and the main thread's tid equals the pid.
        if (tid <= 0 || tid == pid) continue;
        std::ifstream status(base + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            // The mask is hexadecimal, and signal n is bit n - 1: SIGTERM is 15, so its bit is 14,
            // or 4000 in hex. A mask of 4000 rules the thread out, a mask of 0 accepts it. The 7
            // skips the label.
            unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            if (!(blocked & (1ull << (signal - 1)))) found = tid;
        }
    }
    if (tasks) closedir(tasks);
    return found;
}

TEST_F(FuseHostTest, TerminationSignalsUnmountAndDeactivateCleanly) {
    struct Case {
        int signal;
        bool toOtherThread;  // delivered to a thread that does not run the loop
    };
    for (Case c :
         {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGHUP, false}, Case{SIGTERM, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.toOtherThread ? " to a worker" : ""));
        std::string dir = makeTempDirectory();
        HostProcess process(dir, kURL);
        ASSERT_GT(process.pid(), 0);
        // The host installs its handlers before it mounts, so a signal sent after this line finds
        // them in place.
        ASSERT_EQ(process.line(), "mounted");
        auto entry = mountEntry(dir);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->type, "fuse.veldrinsftp");
        EXPECT_EQ(readFile(dir + "/hello.txt"), "hello");

        if (c.toOtherThread) {
            // Let the connection go idle, so that no request wakes the loop by chance.
            std::this_thread::sleep_for(300ms);
            pid_t tid = otherThread(process.pid(), c.signal);
            ASSERT_GT(tid, 0);
            // tgkill names one thread, while kill() lets the kernel choose among those that do not
            // block the signal. So this checks that a signal taken off the loop's thread still
            // ends the loop.
            ASSERT_EQ(syscall(SYS_tgkill, process.pid(), tid, c.signal), 0);
        } else {
            kill(process.pid(), c.signal);
        }
        auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(process.line(), "loop 0");
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);  // not by chance later
        // Printed after the host object is gone, so a teardown step repeated by its destructor
        // would show here as a 2.
        EXPECT_EQ(process.line(), "activate 1 deactivate 1 mount 1 unmount 1 unload 1");
        int status = process.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(mountEntry(dir));
        rmdir(dir.c_str());
    }
}

TEST_F(FuseHostTest, TerminationWhileBusyDetachesTheMountWithoutForce) {
    std::string dir = makeTempDirectory();
    HostProcess process(dir, kURL);
    ASSERT_GT(process.pid(), 0);
    ASSERT_EQ(process.line(), "mounted");
    // The open file would make a plain unmount fail as busy, so the mount can leave the tree only
    // by being detached.
    int fd = open((dir + "/hello.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.line(), "loop 0");
    EXPECT_EQ(process.line(), "activate 1 deactivate 1 mount 1 unmount 1 unload 1");
    process.wait();
    EXPECT_FALSE(mountEntry(dir));  // detached from the tree although a file was open
    char c;
    EXPECT_EQ(pread(fd, &c, 1, 0), -1);  // the connection is gone
    EXPECT_EQ(errno, ENOTCONN);
    close(fd);
    rmdir(dir.c_str());
}

TEST_F(FuseHostTest, DetachedHostKeepsServingOutsideTheCallersSession) {
    std::string dir = makeTempDirectory();
    HostProcess process(dir, kURL, {}, {"--detach"});
    ASSERT_GT(process.pid(), 0);
    ASSERT_EQ(process.line(), "mounted");
    // The empty string is end of file: the host has let go of the pipe, so its final counts cannot
    // be checked in this test.
    EXPECT_EQ(process.line(), "");  // standard output now goes to /dev/null
    EXPECT_EQ(getsid(process.pid()), process.pid());
    char cwd[PATH_MAX] = {};
    // readlink() adds no terminator; the zeroed buffer and the spare byte provide it.
    ASSERT_GT(
        readlink(("/proc/" + std::to_string(process.pid()) + "/cwd").c_str(), cwd, sizeof cwd - 1),
        0);
    EXPECT_STREQ(cwd, "/");
    EXPECT_EQ(readFile(dir + "/hello.txt"), "hello");
    kill(process.pid(), SIGTERM);
    int status = process.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(mountEntry(dir));
    rmdir(dir.c_str());
}

TEST_F(FuseHostTest, AnOrdinaryUserMountsThroughFusermount) {
    struct stat device {};
    // Others need both the read and the write bit: mode 0666 leaves 0006 and the test goes on,
    // 0660 leaves 0 and it is skipped.
    if (stat("/dev/fuse", &device) != 0 || (device.st_mode & 0006) != 0006)
        GTEST_SKIP() << "/dev/fuse is not open to ordinary users";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    const uid_t nobody = 65534;
    std::string dir = makeTempDirectory();
    // fusermount3 lets an ordinary user mount only on a folder that user may write to, and this
    // one was made by root.
    ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
    std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};
    HostProcess process(dir, kURL, asNobody);
    ASSERT_GT(process.pid(), 0);
    ASSERT_EQ(process.line(), "mounted");
    auto entry = mountEntry(dir);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.veldrinsftp");
    EXPECT_EQ(entry->source, kURL);  // the comma survived fusermount3 as well
    EXPECT_NE(entry->superOptions.find("user_id=65534"), std::string::npos);

    // The user unmounts it the ordinary way.
    pid_t unmounter = -1;
    // The same uid is needed, as fusermount3 -u lets an ordinary user unmount only that user's own
    // mounts. The loop ends here because the mount is gone, not through a signal.
    std::vector<std::string> words = asNobody;
    words.insert(words.end(), {"fusermount3", "-u", dir});
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&unmounter, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    waitpid(unmounter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(process.line(), "loop 0");
    EXPECT_EQ(process.line(), "activate 1 deactivate 1 mount 1 unmount 1 unload 1");
    process.wait();
    EXPECT_FALSE(mountEntry(dir));
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace veldrin::fuse::test
