// The FUSE host through the real kernel: the reply rule (once, never lost, killed callers),
// concurrency, listing in pieces, forgetting items and the errors callers see.
#include "tests/fuse/FuseHostTestSupport.h"

namespace veldrin::fuse::test {
namespace {

// ---- The reply rule ----

TEST_F(FuseHostTest, SecondReplyIsIgnoredAndLogged) {
    volume_->addFile("twice", "x");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    log::Capture capture;
    volume_->setReplyMode("getAttributes", ReplyMode::Twice);
    struct stat st {};
    ASSERT_EQ(stat(mount.path("twice").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
    // The second call comes after the first has already answered the kernel.
    EXPECT_TRUE(waitUntil(
        [&] { return !capture.matching("zweite Antwort auf getAttributes verworfen").empty(); }));
    EXPECT_TRUE(waitUntil([&] { return mount.host().outstandingRequests() == 0; }));
}

TEST_F(FuseHostTest, MissingReplyAnswersTheKernelWithEIOAndIsLogged) {
    volume_->addFile("never", "x");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    log::Capture capture;
    // A dropped reply must not leave the kernel (and the caller) waiting.
    volume_->setReplyMode("getXattr", ReplyMode::Never);
    char value[16];
    EXPECT_EQ(getxattr(mount.path("never").c_str(), "user.x", value, sizeof value), -1);
    EXPECT_EQ(errno, EIO);
    volume_->setReplyMode("read", ReplyMode::Never);
    int fd = open(mount.path("never").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, value, sizeof value), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_FALSE(capture.matching("keine Antwort auf getXattr").empty());
    EXPECT_FALSE(capture.matching("keine Antwort auf read").empty());
    EXPECT_TRUE(waitUntil([&] { return mount.host().outstandingRequests() == 0; }));
}

// A request whose caller is killed is answered at once, so the caller does not stay in state D
// until the volume answers. A caller that survives its signal (it has a handler) gets the
// volume's answer, not EINTR; and when it is killed afterwards (the kernel sends no second
// INTERRUPT), it is gone at once all the same.
TEST_F(FuseHostTest, KilledCallersGoAtOnceAndSurvivorsGetTheVolumesAnswer) {
    volume_->addFile("slow", "x")->xattrs["user.v"] = {'v'};
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    constexpr auto kDelay = 5s;
    volume_->setDelay("getXattr", kDelay);
    const std::string path = mount.path("slow");
    struct Case {
        const char* name;
        bool signalFirst;  // SIGUSR1, which the caller handles
        bool kill;
    };
    const Case cases[] = {{"killed", false, true},
                          {"survives a signal", true, false},
                          {"survives a signal, then killed", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        const auto started = std::chrono::steady_clock::now();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only async-signal-safe calls: the parent runs threads.
            struct sigaction action {};
            action.sa_handler = [](int) {};
            sigaction(SIGUSR1, &action, nullptr);
            char value[8];
            long outcome[2] = {static_cast<long>(getxattr(path.c_str(), "user.v", value, 8)), 0};
            outcome[1] = errno;
            if (write(result[1], outcome, sizeof outcome) < 0) _exit(2);
            _exit(0);
        }
        close(result[1]);
        auto exitedWithin = [&](std::chrono::milliseconds limit, int& status) {
            auto end = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < end) {
                if (waitpid(child, &status, WNOHANG) == child) return true;
                std::this_thread::sleep_for(10ms);
            }
            return false;
        };
        int status = 0;
        ASSERT_FALSE(exitedWithin(500ms, status)) << "the request did not wait for the volume";
        if (c.signalFirst) {
            kill(child, SIGUSR1);
            EXPECT_FALSE(exitedWithin(500ms, status)) << "a handled signal ended the request";
        }
        if (c.kill) {
            const auto killed = std::chrono::steady_clock::now();
            kill(child, SIGKILL);
            ASSERT_TRUE(exitedWithin(3s, status));
            EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            ASSERT_TRUE(exitedWithin(kDelay + 5s, status));
            long outcome[2] = {0, 0};
            ASSERT_EQ(read(result[0], outcome, sizeof outcome),
                      static_cast<ssize_t>(sizeof outcome));
            EXPECT_EQ(outcome[0], 1) << "errno " << outcome[1];
            EXPECT_GE(std::chrono::steady_clock::now() - started, kDelay - 500ms);
        }
        close(result[0]);
    }
    // The volume's late answers went nowhere; every request is settled.
    EXPECT_TRUE(waitUntil([&] { return mount.host().outstandingRequests() == 0; }, 10s));
}

// ---- Concurrency ----

TEST_F(FuseHostTest, ConcurrentReadsAndWritesOverlapInTheVolume) {
    constexpr int kThreads = 8;
    const std::string chunk(256 * 1024, 'r');
    for (int i = 0; i < kThreads; ++i) volume_->addFile("in" + std::to_string(i), chunk);
    for (int i = 0; i < kThreads; ++i) volume_->addFile("out" + std::to_string(i));
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    volume_->setDelay("read", 100ms);
    volume_->setDelay("write", 100ms);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            if (readFile(mount.path("in" + std::to_string(i))) != chunk) ++failures;
            int fd = open(mount.path("out" + std::to_string(i)).c_str(), O_WRONLY);
            if (fd < 0 ||
                write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                ++failures;
            if (fd >= 0) close(fd);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(volume_->contents("out" + std::to_string(i)), chunk);
    EXPECT_GE(volume_->maxConcurrent("read"), 4);
    EXPECT_GE(volume_->maxConcurrent("write"), 4);
}

TEST_F(FuseHostTest, OneSequentialReaderKeepsSeveralReadsInFlight) {
    const std::size_t size = 16u << 20;
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    volume_->addFile("big", data);
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    volume_->setDelay("read", 20ms);
    EXPECT_EQ(readFile(mount.path("big")), data);
    // Readahead runs beside the reader: the volume sees overlapping reads from one reader.
    EXPECT_GE(volume_->maxConcurrent("read"), 2);
    // As root the host raised the readahead limit: the file came in pieces of about 1 MiB,
    // not of the kernel's default 128 KiB (which would take 128 requests).
    EXPECT_LE(volume_->calls("read"), 32);
}

TEST_F(FuseHostTest, LargeWritesArriveInRequestsOfUpToOneMebibyte) {
    volume_->addFile("big");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    const std::string data(8u << 20, 'w');
    int fd = open(mount.path("big").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    EXPECT_EQ(volume_->contents("big"), data);
    EXPECT_LE(volume_->calls("write"), 8);  // 1 MiB per request
}

// ---- Enumeration ----

TEST_F(FuseHostTest, LargeDirectoryIsListedInPiecesEachEntryOnce) {
    constexpr int kEntries = 3000;
    std::set<std::string> expected;
    for (int i = 0; i < kEntries; ++i) {
        std::string name = "entry-with-a-longish-name-" + std::to_string(i);
        volume_->addFile("big/" + name);
        expected.insert(name);
    }
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    volume_->resetCounters();

    // A small getdents buffer makes the kernel ask in many pieces.
    std::multiset<std::string> seen;
    bool dot = false, dotdot = false;
    int fd = open(mount.path("big").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    alignas(8) char buffer[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        ASSERT_GE(n, 0) << strerror(errno);
        if (n == 0) break;
        for (long pos = 0; pos < n;) {
            auto* e = reinterpret_cast<struct dirent64*>(buffer + pos);
            std::string name = e->d_name;
            if (name == ".") {
                dot = true;
            } else if (name == "..") {
                dotdot = true;
            } else {
                seen.insert(name);
            }
            pos += e->d_reclen;
        }
    }
    close(fd);
    EXPECT_TRUE(dot);
    EXPECT_TRUE(dotdot);
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);

    auto calls = volume_->enumerateCalls();
    ASSERT_GT(calls.size(), 10u);
    EXPECT_EQ(calls.front().cookie, 0u);
    EXPECT_EQ(calls.front().verifier, 0u);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        // Each continuation goes on from the previous piece (where the kernel stopped taking
        // entries) and hands back the verifier it was given.
        EXPECT_GT(calls[i].cookie, calls[i - 1].cookie) << i;
        EXPECT_LE(calls[i].cookie, calls[i - 1].cookie + calls[i - 1].packed) << i;
        EXPECT_EQ(calls[i].verifier, calls[i - 1].repliedVerifier) << i;
    }
    EXPECT_EQ(calls.back().cookie + calls.back().packed, static_cast<std::uint64_t>(kEntries));
}

// Programs copy names into NAME_MAX buffers: a name over 255 bytes that the volume lists is left
// out of the listing, and one asked for is ENAMETOOLONG before the volume hears of it.
TEST_F(FuseHostTest, NamesOverNameMaxAreLeftOutAndRefused) {
    const std::string tooLong(300, 'x');
    const std::string longest(255, 'y');
    volume_->addFile("d/short");
    volume_->addFile("d/" + tooLong);
    volume_->addFile("d/" + longest);
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mount.path("d"))) {
        names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"short", longest}));
    struct stat st {};
    errno = 0;
    EXPECT_EQ(stat(mount.path("d/" + tooLong).c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(open(mount.path("d/" + std::string(256, 'z')).c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(stat(mount.path("d/" + longest).c_str(), &st), 0);
}

// A listing that came whole in one answer is not asked of the volume again for its end: an
// empty folder's second call (after the dot entries, from cookie 0) would be a new listing, and
// every folder's would be a call for nothing.
TEST_F(FuseHostTest, AListingThatCameWholeEndsWithoutAskingTheVolumeAgain) {
    const std::vector<int> sizes{0, 1, 5};
    for (int n : sizes) {
        volume_->addDirectory("d" + std::to_string(n));
        for (int i = 0; i < n; ++i)
            volume_->addFile("d" + std::to_string(n) + "/f" + std::to_string(i));
    }
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    for (int n : sizes) {
        SCOPED_TRACE(n);
        volume_->resetCounters();
        DIR* dir = opendir(mount.path("d" + std::to_string(n)).c_str());
        ASSERT_NE(dir, nullptr);
        int entries = 0;
        while (readdir(dir)) ++entries;
        closedir(dir);
        EXPECT_EQ(entries, n + 2);
        EXPECT_EQ(volume_->enumerateCalls().size(), 1u);
    }
}

TEST_F(FuseHostTest, RewindStartsANewListingWithVerifierZero) {
    for (int i = 0; i < 5; ++i) volume_->addFile("d/f" + std::to_string(i));
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    volume_->resetCounters();
    DIR* dir = opendir(mount.path("d").c_str());
    ASSERT_NE(dir, nullptr);
    int first = 0, second = 0;
    while (readdir(dir)) ++first;
    volume_->addFile("d/late");
    rewinddir(dir);
    while (readdir(dir)) ++second;
    closedir(dir);
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 8);
    auto calls = volume_->enumerateCalls();
    ASSERT_GE(calls.size(), 2u);
    int starts = 0;
    for (const auto& c : calls) {
        if (c.cookie == 0) {
            EXPECT_EQ(c.verifier, 0u);
            ++starts;
        }
    }
    EXPECT_EQ(starts, 2);
}

// ---- Forget and reclaim ----

TEST_F(FuseHostTest, ForgottenItemsAreReclaimedOnceAndTheRootNever) {
    constexpr int kFiles = 40;
    std::set<fs::ItemID> ids;
    for (int i = 0; i < kFiles; ++i) ids.insert(volume_->addFile("r/f" + std::to_string(i))->id);
    ids.insert(volume_->find("r")->id);
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    for (int i = 0; i < kFiles; ++i) {
        struct stat st {};
        ASSERT_EQ(stat(mount.path("r/f" + std::to_string(i)).c_str(), &st), 0);
    }
    EXPECT_TRUE(volume_->reclaimed().empty());
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
    bool all = waitUntil([&] {
        auto r = volume_->reclaimed();
        return std::all_of(ids.begin(), ids.end(), [&](fs::ItemID id) { return r.count(id); });
    });
    EXPECT_TRUE(all);
    auto reclaimed = volume_->reclaimed();
    EXPECT_EQ(reclaimed.count(fs::kRootDirectoryItemID), 0u);
    for (fs::ItemID id : ids) EXPECT_EQ(reclaimed[id], 1) << id;

    // Looked up again, an item gets a fresh node and is reclaimed again later.
    struct stat st {};
    ASSERT_EQ(stat(mount.path("r/f0").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, volume_->find("r/f0")->id);
}

// ---- Errors ----

TEST_F(FuseHostTest, VolumeErrorsReachTheCallerAsLinuxErrno) {
    volume_->addFile("file", "content");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    struct Case {
        err::Code code;  // the system's numbering
        int linuxErrno;  // what the system call sees
    };
    const Case cases[] = {
        {err::kENOENT, ENOENT},
        {err::kEACCES, EACCES},
        {err::kENOTSUP, EOPNOTSUPP},
        {err::kEAUTH, EACCES},
        {err::kENEEDAUTH, EACCES},
        {err::kENOTCONN, ENOTCONN},
        {err::kEHOSTUNREACH, EHOSTUNREACH},
        {err::kETIMEDOUT, ETIMEDOUT},
        {err::kENAMETOOLONG, ENAMETOOLONG},
        {err::kECONNREFUSED, ECONNREFUSED},
        {err::kECANCELED, ECANCELED},
        {err::kEDEADLK, EDEADLK},
        {err::kEAGAIN, EAGAIN},
        {err::kENOTEMPTY, ENOTEMPTY},
        {err::kEDQUOT, EDQUOT},
        {err::Code{999}, EIO},  // no Linux peer
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(err::name(c.code));
        // A name never looked up before, so the kernel has to ask.
        volume_->setError("lookupItem", c.code);
        struct stat st {};
        EXPECT_EQ(stat(mount.path("missing-" + std::to_string(i++)).c_str(), &st), -1);
        EXPECT_EQ(errno, c.linuxErrno);
    }
    volume_->setError("lookupItem", err::Code{});

    // Other operations translate the same way.
    int fd = open(mount.path("file").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    volume_->setError("read", err::kEAUTH);
    char buffer[8];
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EACCES);
    volume_->setError("write", err::kENOTCONN);
    EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
    EXPECT_EQ(errno, ENOTCONN);
    close(fd);
    volume_->setError("openItem", err::kEHOSTUNREACH);
    EXPECT_EQ(open(mount.path("file").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    volume_->setError("createItem", err::kENOSPC);
    EXPECT_EQ(mkdir(mount.path("dir").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(FuseHostTest, AChangeTheVolumeDidNotTakeIsNotReportedAsDone) {
    volume_->addFile("f", "abc");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    volume_->setUnconsumedAttributes(fs::attr::kSize);
    EXPECT_EQ(truncate(mount.path("f").c_str(), 1), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(chmod(mount.path("f").c_str(), 0600), 0);  // mode is consumed
}

}  // namespace
}  // namespace veldrin::fuse::test
