// Open files of a connection, many threads on one channel, and a server that dies, against a real
// OpenSSH server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/Errno.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/session/ErrorMapping.h"
#include "sftp-module/session/IoLoop.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/session/sftp/Errors.h"
#include "tests/session/Support.h"
#include "tests/sftp/BlockingCalls.h"

namespace veldrin::test {
namespace {

using sftp::Connection;
using sftp::OpenFile;

std::string asString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Reads a whole file through one open file, READ after READ.
std::string readAll(const OpenFile& f) {
    std::string out;
    for (;;) {
        auto chunk = sftp::test::readPiece(*f.client, *f.file, out.size(), 1 << 20);
        if (chunk.empty()) return out;
        out += asString(chunk);
    }
}

class Transfer : public ::testing::Test {
  protected:
    void SetUp() override { storeSecret(server, trustedKeySecret(server)); }
    std::size_t opens(const std::string& path) const {
        return server.countInLog("open \"" + path + "\"");
    }
    // CLOSEs are sent without waiting for their answer: this counts those the server has
    // logged once `expected` of them are in, or after a few seconds.
    std::size_t closes(const std::string& path, std::size_t expected = 0) const {
        const std::string line = "close \"" + path + "\"";
        if (expected > 0) eventually([&] { return server.countInLog(line) >= expected; });
        return server.countInLog(line);
    }
    SshServer& server = sshServer();
};

TEST_F(Transfer, OneFilePerPathReadOnlyUpgradedToWritable) {
    server.writeFile("one.txt", "hello");
    Connection c(server.host(), server.port(), server.user());
    auto first = c.handle("one.txt", false);
    EXPECT_EQ(c.handle("one.txt", false).file, first.file);
    EXPECT_EQ(c.handleWritable("one.txt"), false);
    EXPECT_EQ(opens("one.txt"), 1u);

    // A write needs the file opened for writing: the read-only one is closed first.
    auto writable = c.handle("one.txt", true);
    EXPECT_NE(writable.file, first.file);
    EXPECT_FALSE(first.file->isActive());
    EXPECT_EQ(closes("one.txt", 1), 1u);
    EXPECT_EQ(c.handleWritable("one.txt"), true);
    EXPECT_NE(server.logText().find("open \"one.txt\" flags READ,WRITE"), std::string::npos);
    // A writable file serves reads too.
    EXPECT_EQ(c.handle("one.txt", false).file, writable.file);
    sftp::test::writeInPieces(*writable.client, *writable.file, 5,
                              reinterpret_cast<const uint8_t*>(" world"), 6);
    EXPECT_EQ(readAll(writable), "hello world");

    // Nothing is ever created: a missing file is the server's "no such file".
    try {
        c.handle("missing.txt", true);
        ADD_FAILURE() << "opened a missing file";
    } catch (const sftp::StatusError& e) {
        EXPECT_EQ(e.code(), 2u);
    }
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/missing.txt"));
    EXPECT_EQ(c.handleCount(), 1u);

    c.closeHandle("one.txt");
    EXPECT_EQ(c.handleCount(), 0u);
    EXPECT_FALSE(writable.file->isActive());
    EXPECT_EQ(closes("one.txt", 2), 2u);
    c.closeHandle("one.txt");  // nothing left: nothing happens
    c.channel()->realpath(".");
    EXPECT_EQ(closes("one.txt"), 2u);
    c.close();
}

// The pool of channels, for each size: every channel is up, the files of different paths go to
// different file channels and never to the channel for names (unless it is the only one), a
// path's further handles sit on the other file channels, write the same file, and close with it.
TEST_F(Transfer, ChannelPoolSpreadsFilesAndHandles) {
    struct Case {
        std::size_t channels;
        std::size_t fileChannels;
    };
    for (const Case& k : {Case{1, 1}, Case{2, 1}, Case{4, 3}, Case{8, 7}}) {
        SCOPED_TRACE("channels=" + std::to_string(k.channels));
        Connection c(server.host(), server.port(), server.user());
        sftp::ConnectionSettings settings;
        settings.channels = k.channels;
        c.configure(settings);
        c.connect();
        EXPECT_EQ(c.activeChannels(), k.channels);
        const auto names = c.sftp();

        std::set<sftp::Client*> used;
        for (std::size_t i = 0; i < 2 * k.fileChannels; ++i) {
            const std::string path = "pool" + std::to_string(i);
            server.writeFile(path, "x");
            auto file = c.handle(path, i % 2 == 0);
            if (k.channels > 1) {
                EXPECT_NE(file.client, names) << path;
            }
            used.insert(file.client.get());
        }
        EXPECT_EQ(used.size(), k.fileChannels);

        server.writeFile("lanes", std::string(4, '.'));
        const auto lanes = c.writeLanes("lanes");
        ASSERT_EQ(lanes.size(), k.fileChannels);
        EXPECT_EQ(lanes.front().file, c.handle("lanes", true).file);
        std::set<sftp::Client*> laneChannels;
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            laneChannels.insert(lanes[i].client.get());
            if (k.channels > 1) {
                EXPECT_NE(lanes[i].client, names);
            }
            const uint8_t letter = static_cast<uint8_t>('a' + i);
            sftp::test::writeInPieces(*lanes[i].client, *lanes[i].file, i, &letter, 1);
        }
        EXPECT_EQ(laneChannels.size(), lanes.size());
        // Asked again: the same handles, nothing opened anew.
        const auto again = c.writeLanes("lanes");
        ASSERT_EQ(again.size(), lanes.size());
        for (std::size_t i = 0; i < lanes.size(); ++i) EXPECT_EQ(again[i].file, lanes[i].file);
        EXPECT_EQ(c.openLanes("lanes").size(), lanes.size());
        std::string expected(std::max<std::size_t>(4, lanes.size()), '.');
        for (std::size_t i = 0; i < lanes.size(); ++i) expected[i] = static_cast<char>('a' + i);
        EXPECT_EQ(readAll(lanes.front()), expected);
        const std::size_t closedBefore = closes("lanes");
        c.closeHandle("lanes");
        for (const auto& lane : lanes) EXPECT_FALSE(lane.file->isActive());
        EXPECT_EQ(closes("lanes", closedBefore + lanes.size()), closedBefore + lanes.size());
        EXPECT_TRUE(c.openLanes("lanes").empty());
        c.close();
        EXPECT_EQ(c.activeChannels(), 0u);
    }
}

// A server that allows fewer sessions per connection than the pool asks for (MaxSessions): the
// connection goes on with the channels it got, and files are read and written over them.
TEST(ChannelPool, FewerChannelsThanAskedForStillServe) {
    SshServer::Options options;
    // The fixture sets its own MaxSessions; a Match block comes after it and wins.
    options.extraConfig = {"Match all", "    MaxSessions 2"};
    SshServer server(options);
    storeSecret(server, trustedKeySecret(server));
    server.writeFile("limited", "0123456789");
    Connection c(server.host(), server.port(), server.user());
    sftp::ConnectionSettings settings;
    settings.channels = 4;
    c.configure(settings);
    c.connect();
    EXPECT_EQ(c.activeChannels(), 2u);
    auto file = c.handle("limited", true);
    EXPECT_NE(file.client, c.sftp());
    const auto lanes = c.writeLanes("limited");
    EXPECT_EQ(lanes.size(), 1u);
    sftp::test::writeInPieces(*file.client, *file.file, 2, reinterpret_cast<const uint8_t*>("ab"),
                              2);
    EXPECT_EQ(readAll(file), "01ab456789");
    EXPECT_NO_THROW(c.channel()->stat("limited"));
    c.close();
    forgetSecret(server);
}

// Two names that differ only in normalisation are two files on the server: each gets a file of
// its own.
TEST_F(Transfer, PathsAreKeyedByTheirExactBytes) {
    const std::string composed = "caf\xc3\xa9.txt";     // é as one code point
    const std::string decomposed = "cafe\xcc\x81.txt";  // e + combining acute accent
    server.writeFile(composed, "composed");
    server.writeFile(decomposed, "decomposed");
    Connection c(server.host(), server.port(), server.user());
    auto a = c.handle(composed, false);
    auto b = c.handle(decomposed, false);
    EXPECT_NE(a.file, b.file);
    EXPECT_EQ(c.handleCount(), 2u);
    auto bytes = sftp::test::readPiece(*b.client, *b.file, 0, 100);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "decomposed");
    c.closeHandle(decomposed);
    EXPECT_EQ(c.handleCount(), 1u);
    EXPECT_TRUE(a.file->isActive());
    c.close();
}

TEST_F(Transfer, RenameMovesTheOpenFilesOfAPathAndBelowIt) {
    for (const char* p : {"ren/a/x", "ren/a/y", "ren/ab/z", "ren/b"}) server.writeFile(p, p);
    Connection c(server.host(), server.port(), server.user());
    auto x = c.handle("ren/a/x", false);
    auto y = c.handle("ren/a/y", true);
    auto z = c.handle("ren/ab/z", false);
    auto b = c.handle("ren/b", false);
    c.channel()->rename("ren/a", "ren/c");
    c.renameHandle("ren/a", "ren/c");
    EXPECT_EQ(c.handleCount(), 4u);
    EXPECT_FALSE(c.handleWritable("ren/a/x"));
    EXPECT_EQ(c.handleWritable("ren/c/x"), false);
    EXPECT_EQ(c.handleWritable("ren/c/y"), true);
    EXPECT_EQ(c.handleWritable("ren/ab/z"), false);  // "ab" is not below "a"
    const auto before = opens("ren/c/x");
    auto moved = c.handle("ren/c/x", false);
    EXPECT_EQ(moved.file, x.file);
    EXPECT_EQ(opens("ren/c/x"), before);
    EXPECT_EQ(readAll(moved), "ren/a/x");  // the server's handle follows its file

    // Renamed over an open file: the displaced file does not stay open on the server.
    c.channel()->rename("ren/b", "ren/c/x2");
    c.renameHandle("ren/b", "ren/c/y");
    EXPECT_EQ(c.handleCount(), 3u);
    EXPECT_EQ(c.handle("ren/c/y", false).file, b.file);
    EXPECT_TRUE(eventually([&] { return !y.file->isActive() && closes("ren/a/y") == 1; }));
    c.close();
    EXPECT_EQ(c.handleCount(), 0u);
    for (const auto* f : {&x, &z, &b}) EXPECT_FALSE(f->file->isActive());
}

TEST_F(Transfer, CloseClosesEveryFileThenTheSession) {
    server.writeFile("c1", "1");
    server.writeFile("c2", "2");
    Connection c(server.host(), server.port(), server.user());
    c.close();  // not connected: nothing to do
    auto f1 = c.handle("c1", false);
    auto f2 = c.handle("c2", true);
    auto channel = c.sftp();
    ASSERT_TRUE(channel);
    c.close();
    EXPECT_EQ(closes("c1"), 1u);
    EXPECT_EQ(closes("c2"), 1u);
    EXPECT_EQ(c.sftp(), nullptr);
    EXPECT_EQ(c.handleCount(), 0u);
    EXPECT_FALSE(channel->isActive());
    c.close();
    // The next remote step connects again.
    EXPECT_EQ(asString(sftp::test::readPiece(*c.handle("c1", false).client,
                                             *c.handle("c1", false).file, 0, 9)),
              "1");
    c.close();
}

// Overlapping opens of one path leave exactly one file open on the server, the one in the table.
TEST_F(Transfer, OverlappingOpensOfOnePathLeaveOneFileOpen) {
    server.writeFile("race.txt", "race");
    Connection c(server.host(), server.port(), server.user());
    c.connect();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&, i] {
            try {
                auto f = c.handle("race.txt", i % 3 == 0);
                if (!f.file) ++failures;
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(c.handleCount(), 1u);
    c.channel()->realpath(".");  // the CLOSEs sent without waiting are done after this
    EXPECT_EQ(opens("race.txt") - closes("race.txt"), 1u)
        << opens("race.txt") << " opens, " << closes("race.txt") << " closes";
    auto f = c.handle("race.txt", false);
    EXPECT_TRUE(f.file->isActive());
    EXPECT_EQ(readAll(f), "race");
    c.close();
    EXPECT_EQ(opens("race.txt"), closes("race.txt"));
}

// Many threads share the one channel: every byte arrives where it belongs.
TEST_F(Transfer, ManyThreadsReadAndWriteConcurrentlyOnOneChannel) {
    constexpr int kFiles = 4;
    constexpr std::size_t kSize = 700 * 1024;
    std::vector<std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
        contents.push_back(testBytes(kSize + i * 1000, i + 1));
        server.writeFile("data" + std::to_string(i), contents.back());
    }
    Connection c(server.host(), server.port(), server.user());
    c.connect();

    std::atomic<int> mismatches{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            try {
                for (int n = 0; n < 25; ++n) {
                    int i = static_cast<int>(rng() % kFiles);
                    const std::string name = "data" + std::to_string(i);
                    auto attrs = c.channel()->stat(name);
                    if (attrs.size != contents[i].size()) ++mismatches;
                    auto f = c.handle(name, false);
                    uint64_t offset = rng() % contents[i].size();
                    uint32_t length = 1 + rng() % (300 * 1024);
                    auto bytes = sftp::test::readPiece(*f.client, *f.file, offset, length);
                    auto expected = contents[i].substr(offset, length);
                    // The server may answer a READ with fewer bytes than asked.
                    if (bytes.empty() || bytes.size() > expected.size() ||
                        asString(bytes) != expected.substr(0, bytes.size())) {
                        ++mismatches;
                    }
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "thread " << t << ": " << e.what();
                ++errors;
            }
        });
    }
    // Writers, each to its own file, in pieces larger than the channel's window.
    std::vector<std::string> written;
    for (int w = 0; w < 2; ++w) written.push_back(testBytes(3 * 1024 * 1024, 100 + w));
    for (int w = 0; w < 2; ++w) {
        server.writeFile("out" + std::to_string(w), "");
        threads.emplace_back([&, w] {
            try {
                auto f = c.handle("out" + std::to_string(w), true);
                const auto& data = written[w];
                for (std::size_t off = 0; off < data.size(); off += 512 * 1024) {
                    std::size_t n = std::min<std::size_t>(512 * 1024, data.size() - off);
                    sftp::test::writeInPieces(*f.client, *f.file, off,
                                              reinterpret_cast<const uint8_t*>(data.data()) + off,
                                              n);
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "writer " << w << ": " << e.what();
                ++errors;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    c.close();
    for (int w = 0; w < 2; ++w) {
        EXPECT_TRUE(server.readFile("out" + std::to_string(w)) == written[w]) << "out" << w;
    }
}

// Far more READs outstanding than the receive window holds, on two files at once: every byte
// arrives once and in its place, whether it came through the data callback or the window's
// top-up call. Lost or repeated bytes show as a mismatch at their offset.
TEST_F(Transfer, ManyMegabytesInFlightArriveWhole) {
    constexpr std::size_t kSize = 24 * 1024 * 1024;
    constexpr std::size_t kPiece = 261120;
    constexpr std::size_t kOutstanding = 48;  // about 12 MiB asked for at once per file
    std::vector<std::string> contents;
    for (int i = 0; i < 2; ++i) {
        contents.push_back(testBytes(kSize, 40 + i));
        server.writeFile("big" + std::to_string(i), contents.back());
    }
    Connection c(server.host(), server.port(), server.user());
    c.connect();
    std::vector<std::thread> readers;
    std::vector<std::string> got(2);
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            try {
                auto f = c.handle("big" + std::to_string(i), false);
                std::string& out = got[i];
                out.resize(kSize);
                std::size_t next = 0;
                std::deque<std::pair<std::size_t, sftp::Future<std::vector<uint8_t>>>> inFlight;
                while (next < kSize || !inFlight.empty()) {
                    while (next < kSize && inFlight.size() < kOutstanding) {
                        inFlight.emplace_back(next, f.client->readAsync(*f.file, next, kPiece));
                        next += kPiece;
                    }
                    auto [offset, future] = std::move(inFlight.front());
                    inFlight.pop_front();
                    auto bytes = future.get();
                    const std::size_t wanted = std::min(kPiece, kSize - offset);
                    ASSERT_EQ(bytes.size(), wanted) << "at " << offset;
                    std::copy(bytes.begin(), bytes.end(), out.begin() + offset);
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "reader " << i << ": " << e.what();
            }
        });
    }
    for (auto& t : readers) t.join();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(got[i].size(), contents[i].size());
        auto [a, b] = std::mismatch(got[i].begin(), got[i].end(), contents[i].begin());
        EXPECT_TRUE(a == got[i].end())
            << "big" << i << " differs first at " << (a - got[i].begin());
    }
}

// The server dies: requests under way fail with ENOTCONN, the channel reports itself inactive,
// and the next remote step reconnects and opens its files afresh.
TEST(ServerDeath, NextStepReconnectsAndOldFilesAreNotReused) {
    SshServer server;
    storeSecret(server, trustedKeySecret(server));
    server.writeFile("keep.txt", "still here");
    Connection c(server.host(), server.port(), server.user());
    auto old = c.handle("keep.txt", false);
    ASSERT_EQ(readAll(old), "still here");
    auto oldChannel = c.sftp();

    // Other connections of the process carry on while this one dies.
    auto& other = sshServer();
    storeSecret(other, trustedKeySecret(other));
    Connection bystander(other.host(), other.port(), other.user());
    bystander.connect();
    const auto sessions = sftp::IoLoop::shared().sessionCount();
    // Every channel of the dying connection leaves the loop with its session.
    const auto mine = c.activeChannels();
    ASSERT_GE(mine, 1u);

    std::atomic<bool> stop{false};
    std::atomic<err::Code> code{};
    std::thread reader([&] {
        try {
            while (!stop) sftp::test::readPiece(*old.client, *old.file, 0, 100);
        } catch (...) {
            code = sftp::posix(std::current_exception());
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.kill();
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(code.load()); }));
    stop = true;
    reader.join();
    EXPECT_EQ(code.load(), err::kENOTCONN);
    EXPECT_TRUE(eventually([&] { return !oldChannel->isActive(); }));
    EXPECT_TRUE(
        eventually([&] { return sftp::IoLoop::shared().sessionCount() == sessions - mine; }));
    EXPECT_NO_THROW(bystander.channel()->stat("."));

    // Still dead: the step fails with the connection's error, not with a hang.
    try {
        c.channel();
        ADD_FAILURE() << "connected to a dead server";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.code(), err::kEHOSTUNREACH);
    }

    server.restart();
    auto channel = c.channel();
    EXPECT_NE(channel, oldChannel);
    auto fresh = c.handle("keep.txt", false);
    EXPECT_NE(fresh.file, old.file);
    EXPECT_NE(fresh.client, old.client);
    EXPECT_TRUE(fresh.client->isActive());
    EXPECT_EQ(readAll(fresh), "still here");
    EXPECT_NO_THROW(bystander.channel()->stat("."));
    c.close();
    bystander.close();
    forgetSecret(server);
}

}  // namespace
}  // namespace veldrin::test
