// The client against a scripted server, for what a real server cannot be made to do: short reads,
// a channel that ends before the reply, chosen status codes, replies out of order, and a look at
// the requests on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "tests/sftp/BlockingCalls.h"
#include "tests/sftp/SftpTestSupport.h"

namespace veldrin::sftp::test {
namespace {

using namespace std::chrono_literals;

// Answers OPEN with a handle and everything else with OK; the tests add what they need.
void answerOkOrHandle(const Request& r, ScriptedServer& s) {
    if (r.type == wire::kOpen || r.type == wire::kOpendir)
        s.reply(handleReply(r.id, "h-" + r.path));
    else
        s.reply(statusReply(r.id, status::kOk));
}

TEST(ScriptedServer, ShortReadsAreReturnedAndTheCallerLoops) {
    const auto content = pattern(11, 0, 3 * 1024 * 1024);
    ScriptedServer server([&](const Request& r, ScriptedServer& s) {
        if (r.type != wire::kReadPacket) return answerOkOrHandle(r, s);
        if (r.offset >= content.size()) return s.reply(statusReply(r.id, status::kEof));
        size_t n = std::min<size_t>({r.length, 32 * 1024, content.size() - r.offset});
        s.reply(dataReply(r.id, content.data() + r.offset, n));
    });
    auto client = server.connect();
    auto file = client->open("/f", kRead, {});

    EXPECT_EQ(sftp::test::readPiece(*client, *file, 0, Client::kMaxReadLength).size(), 32u * 1024);
    // A READ never asks for more than 1 MiB.
    sftp::test::readPiece(*client, *file, 0, 5 * 1024 * 1024);
    EXPECT_EQ(server.requests().back().length, Client::kMaxReadLength);

    // The caller's loop: 3 MiB in steps of at most 1 MiB, each READ after the previous answer.
    size_t before = server.requestCount();
    std::vector<uint8_t> all;
    while (all.size() < content.size()) {
        uint32_t ask = static_cast<uint32_t>(
            std::min<size_t>(content.size() - all.size(), Client::kMaxReadLength));
        auto piece = sftp::test::readPiece(*client, *file, all.size(), ask);
        if (piece.empty()) break;
        all.insert(all.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(all, content);
    auto requests = server.requests();
    ASSERT_EQ(requests.size() - before, 96u);
    for (size_t i = before; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].type, wire::kReadPacket);
        EXPECT_EQ(requests[i].offset, (i - before) * 32 * 1024);
        EXPECT_EQ(requests[i].path, file->handle());
    }
}

TEST(ScriptedServer, ChannelClosingBeforeTheReplyFailsTheRequest) {
    ScriptedServer server([](const Request& r, ScriptedServer& s) {
        if (r.type == wire::kStat) return s.closeChannel("Gegenstelle hat den Kanal beendet");
        answerOkOrHandle(r, s);
    });
    auto client = server.connect();
    auto file = client->open("/f", kRead | kWrite, {});
    ASSERT_TRUE(client->isActive());

    try {
        client->stat("/x");
        ADD_FAILURE() << "stat succeeded";
    } catch (const ConnectionClosed& e) {
        EXPECT_NE(std::string(e.what()).find("Gegenstelle hat den Kanal beendet"),
                  std::string::npos);
    }
    EXPECT_FALSE(client->isActive());

    // Nothing more goes out; every request fails at once with the channel's error.
    size_t sent = server.requestCount();
    uint8_t byte = 0;
    EXPECT_THROW(client->stat("/x"), ConnectionClosed);
    EXPECT_THROW(sftp::test::writeInPieces(*client, *file, 0, &byte, 1), ConnectionClosed);
    EXPECT_THROW(sftp::test::readPiece(*client, *file, 0, 1), ConnectionClosed);
    EXPECT_THROW(client->listDirectory("/"), ConnectionClosed);
    // The file keeps calling itself active after the channel died.
    EXPECT_TRUE(file->isActive());
    EXPECT_THROW(client->close(*file), ConnectionClosed);
    EXPECT_FALSE(file->isActive());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.requestCount(), sent);
}

TEST(ScriptedServer, ClosingWakesEveryWaitingCaller) {
    // The server answers nothing; the channel ends while eight callers wait.
    ScriptedServer server([](const Request&, ScriptedServer&) {});
    auto client = server.connect();
    std::vector<std::future<void>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::async(std::launch::async, [&, i] {
            EXPECT_THROW(client->stat("/p" + std::to_string(i)), ConnectionClosed);
        }));
    ASSERT_TRUE(server.waitForRequests(8, 5s));
    client->closed("Verbindung verloren");
    for (auto& c : callers) EXPECT_EQ(c.wait_for(5s), std::future_status::ready);
}

TEST(ScriptedServer, StatusCodesAndMessagesReachTheCaller) {
    // Each request is refused with the status code and message named by its path or handle.
    std::atomic<uint32_t> code{0};
    ScriptedServer server([&](const Request& r, ScriptedServer& s) {
        if (r.type == wire::kOpen && r.path == "/ok") return s.reply(handleReply(r.id, "H"));
        s.reply(statusReply(r.id, code.load(), "Nachricht " + std::to_string(code.load())));
    });
    auto client = server.connect();
    auto file = client->open("/ok", kRead | kWrite, {});
    uint8_t byte = 1;
    struct Case {
        const char* op;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"stat", [&] { client->stat("/a"); }},
        {"realpath", [&] { client->realpath("/a"); }},
        {"list", [&] { client->listDirectory("/a"); }},
        {"open", [&] { client->open("/a", kRead, {}); }},
        {"read", [&] { sftp::test::readPiece(*client, *file, 0, 10); }},
        {"write", [&] { sftp::test::writeInPieces(*client, *file, 0, &byte, 1); }},
        {"mkdir", [&] { client->mkdir("/a", {}); }},
        {"remove", [&] { client->remove("/a"); }},
        {"rmdir", [&] { client->rmdir("/a"); }},
        {"rename", [&] { client->rename("/a", "/b"); }},
        {"setstat", [&] { sftp::test::setstat(*client, "/a", {}); }},
    };
    for (uint32_t c : {status::kFailure, 9u}) {
        code = c;
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.op) + " status " + std::to_string(c));
            try {
                tc.call();
                ADD_FAILURE() << "no error";
            } catch (const StatusError& e) {
                EXPECT_EQ(e.code(), c);
                EXPECT_EQ(e.serverMessage(), "Nachricht " + std::to_string(c));
                EXPECT_NE(std::string(e.what()).find("Nachricht"), std::string::npos);
            }
        }
    }
    // Close is refused like the others, and the file counts as closed all the same.
    code = status::kFailure;
    EXPECT_THROW(client->close(*file), StatusError);
    EXPECT_FALSE(file->isActive());
    EXPECT_TRUE(client->isActive());
}

TEST(ScriptedServer, EndOfFileMeansEmptyOnlyForReadAndListing) {
    ScriptedServer server([](const Request& r, ScriptedServer& s) {
        if (r.type == wire::kOpen || r.type == wire::kOpendir) return answerOkOrHandle(r, s);
        if (r.type == wire::kRealpath) return s.reply(nameReply(r.id, {{r.path, "", {}}}));
        s.reply(statusReply(r.id, status::kEof));
    });
    auto client = server.connect();
    auto file = client->open("/f", kRead, {});
    EXPECT_TRUE(sftp::test::readPiece(*client, *file, 0, 100).empty());
    EXPECT_TRUE(client->listDirectory("/d").empty());
    // Elsewhere end of file is no success.
    try {
        client->mkdir("/d", {});
        ADD_FAILURE() << "mkdir succeeded on end of file";
    } catch (const StatusError& e) {
        EXPECT_EQ(e.code(), status::kEof);
    }
    EXPECT_THROW(client->stat("/f"), StatusError);
}

TEST(ScriptedServer, WriteGoesOutInPiecesEachAwaited) {
    ScriptedServer server([](const Request& r, ScriptedServer& s) {
        if (r.type == wire::kWritePacket) std::this_thread::sleep_for(2ms);  // room to overtake
        answerOkOrHandle(r, s);
    });
    auto client = server.connect();
    auto file = client->open("/f", kWrite, {});
    auto data = pattern(5, 0, 100000);
    sftp::test::writeInPieces(*client, *file, 5000, data.data(), data.size());

    std::vector<uint8_t> joined;
    std::vector<std::pair<uint64_t, size_t>> pieces;
    for (const auto& r : server.requests()) {
        if (r.type != wire::kWritePacket) continue;
        pieces.emplace_back(r.offset, r.data.size());
        joined.insert(joined.end(), r.data.begin(), r.data.end());
        EXPECT_EQ(r.path, file->handle());
        EXPECT_EQ(r.queuedBehind, 0u) << "a WRITE was sent before the previous one was answered";
    }
    std::vector<std::pair<uint64_t, size_t>> expected = {
        {5000, 32000}, {37000, 32000}, {69000, 32000}, {101000, 4000}};
    EXPECT_EQ(pieces, expected);
    EXPECT_EQ(joined, data);

    // Writing nothing sends nothing.
    size_t before = server.requestCount();
    sftp::test::writeInPieces(*client, *file, 0, data.data(), 0);
    EXPECT_EQ(server.requestCount(), before);
}

TEST(ScriptedServer, PipelinedWriteKeepsPiecesOutstandingAndFailsAsAWhole) {
    std::atomic<int> writes{0};
    std::atomic<int> failAt{0};
    ScriptedServer server([&](const Request& r, ScriptedServer& s) {
        if (r.type == wire::kWritePacket) {
            std::this_thread::sleep_for(2ms);  // room for the next pieces to queue up
            if (++writes == failAt) return s.reply(statusReply(r.id, status::kFailure, "voll"));
        }
        answerOkOrHandle(r, s);
    });
    auto client = server.connect();
    auto file = client->open("/f", kWrite, {});
    auto data = pattern(8, 0, 200000);
    sftp::test::writePipelined(*client, *file, 5000, data.data(), data.size(), 4);

    std::vector<uint8_t> joined;
    uint64_t next = 5000;
    size_t overtaken = 0;
    for (const auto& r : server.requests()) {
        if (r.type != wire::kWritePacket) continue;
        EXPECT_EQ(r.offset, next);
        EXPECT_LE(r.data.size(), sftp::test::kWriteChunk);
        EXPECT_LT(r.queuedBehind, 4u) << "more pieces outstanding than the window";
        overtaken += r.queuedBehind > 0 ? 1 : 0;
        next += r.data.size();
        joined.insert(joined.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_GT(overtaken, 0u) << "no piece was sent before the previous one was answered";

    // A failing piece fails the whole write; every piece sent is answered before it returns.
    writes = 0;
    failAt = 2;
    EXPECT_THROW(sftp::test::writePipelined(*client, *file, 0, data.data(), data.size(), 4),
                 StatusError);
    EXPECT_TRUE(client->isActive());
    sftp::test::writeInPieces(*client, *file, 0, data.data(), 10);  // the channel goes on working
}

TEST(ScriptedServer, FirstFailingWriteFailsTheWholeWrite) {
    std::atomic<int> writes{0};
    ScriptedServer server([&](const Request& r, ScriptedServer& s) {
        if (r.type == wire::kWritePacket && ++writes == 2)
            return s.reply(statusReply(r.id, status::kPermissionDenied, "nein"));
        answerOkOrHandle(r, s);
    });
    auto client = server.connect();
    auto file = client->open("/f", kWrite, {});
    auto data = pattern(6, 0, 100000);
    try {
        sftp::test::writeInPieces(*client, *file, 0, data.data(), data.size());
        ADD_FAILURE() << "write succeeded";
    } catch (const StatusError& e) {
        EXPECT_EQ(e.code(), status::kPermissionDenied);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(writes.load(), 2);
}

TEST(ScriptedServer, RequestsOnTheWire) {
    ScriptedServer server([](const Request& r, ScriptedServer& s) {
        if (r.type == wire::kRealpath)
            return s.reply(nameReply(r.id, {{"home", "", {}}, {"user", "", {}}}));
        answerOkOrHandle(r, s);
    });
    auto client = server.connect();

    // RENAME: id, old path, new path, nothing else (parseRequest rejects trailing bytes).
    client->rename("/alt", "/neu");
    auto rename = server.requests().back();
    EXPECT_EQ(rename.type, wire::kRename);
    EXPECT_EQ(rename.path, "/alt");
    EXPECT_EQ(rename.path2, "/neu");
    EXPECT_EQ(rename.raw.size(), 4u + 1 + 4 + (4 + 4) + (4 + 4));

    // OPEN: the flags and the attributes as given.
    Attributes create;
    create.permissions = 0600;
    client->open("/n", kWrite | kCreate | kExclusive, create);
    auto open = server.requests().back();
    EXPECT_EQ(open.type, wire::kOpen);
    EXPECT_EQ(open.pflags, 0x2Au);
    EXPECT_EQ(open.attrFlags, wire::kAttrPermissions);
    EXPECT_EQ(open.attrs, create);
    client->open("/n", kRead, {});
    EXPECT_EQ(server.requests().back().attrFlags, 0u);

    // REALPATH: the names joined with "/".
    EXPECT_EQ(client->realpath("."), "home/user");

    // SETSTAT and MKDIR: the attribute flags name exactly the fields given.
    Attributes all;
    all.size = 1ull << 40;
    all.uidGid = std::pair<uint32_t, uint32_t>{1000, 100};
    all.permissions = 0100644;
    all.times = std::pair<uint32_t, uint32_t>{1, 4000000000u};
    all.extended = {{"a@x", "1"}, {"b@x", ""}};
    struct Case {
        Attributes attrs;
        uint32_t flags;
    };
    std::vector<Case> cases = {{{}, 0u}};
    Attributes one;
    one.size = all.size;
    cases.push_back({one, 0x1});
    one = {};
    one.uidGid = all.uidGid;
    cases.push_back({one, 0x2});
    one = {};
    one.permissions = all.permissions;
    cases.push_back({one, 0x4});
    one = {};
    one.times = all.times;
    cases.push_back({one, 0x8});
    one = {};
    one.extended = all.extended;
    cases.push_back({one, 0x80000000u});
    cases.push_back({all, 0x8000000Fu});
    for (const auto& c : cases) {
        sftp::test::setstat(*client, "/s", c.attrs);
        auto setstat = server.requests().back();
        EXPECT_EQ(setstat.type, wire::kSetstat);
        EXPECT_EQ(setstat.attrFlags, c.flags);
        EXPECT_EQ(setstat.attrs, c.attrs);
        client->mkdir("/m", c.attrs);
        EXPECT_EQ(server.requests().back().attrFlags, c.flags);
        EXPECT_EQ(server.requests().back().attrs, c.attrs);
    }

    // Every request so far had its own id.
    std::set<uint32_t> ids;
    for (const auto& r : server.requests()) ids.insert(r.id);
    EXPECT_EQ(ids.size(), server.requestCount());
}

TEST(ScriptedServer, ListingJoinsBatchesAndClosesTheHandle) {
    std::atomic<int> readdirs{0};
    std::atomic<bool> failThird{false};
    ScriptedServer server([&](const Request& r, ScriptedServer& s) {
        switch (r.type) {
            case wire::kRealpath:
                return s.reply(nameReply(r.id, {{"/abs" + r.path, "", {}}}));
            case wire::kReaddir: {
                int n = ++readdirs;
                if (n == 3 && failThird) return s.reply(statusReply(r.id, status::kFailure, "x"));
                if (n > 3) return s.reply(statusReply(r.id, status::kEof));
                std::vector<DirEntry> batch;
                for (int i = 0; i < n; ++i) {
                    Attributes a;
                    a.size = static_cast<uint64_t>(n * 10 + i);
                    batch.push_back({"e" + std::to_string(n) + std::to_string(i), "l", a});
                }
                return s.reply(nameReply(r.id, batch));
            }
            default:
                return answerOkOrHandle(r, s);
        }
    });
    auto client = server.connect();
    auto entries = client->listDirectory("/d");
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.filename);
    EXPECT_EQ(names, (std::vector<std::string>{"e10", "e20", "e21", "e30", "e31", "e32"}));
    EXPECT_EQ(entries[4].attrs.size, 31u);
    // OPENDIR of the path as given (no REALPATH first: a round trip for nothing), then READDIRs
    // kept outstanding together (never more than the window
    // beyond the batches the server had), and CLOSE once every READDIR is answered. The CLOSE
    // is sent without waiting for its answer: it may reach the server after the listing returned.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while ((server.requests().empty() || server.requests().back().type != wire::kClose) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    std::vector<uint8_t> types;
    for (const auto& r : server.requests()) types.push_back(r.type);
    ASSERT_GE(types.size(), 6u);
    EXPECT_EQ(types[0], wire::kOpendir);
    EXPECT_EQ(std::count(types.begin(), types.end(), wire::kRealpath), 0);
    EXPECT_EQ(types.back(), wire::kClose);
    auto readdirCount = std::count(types.begin(), types.end(), wire::kReaddir);
    EXPECT_EQ(readdirCount, static_cast<long>(types.size()) - 2);
    EXPECT_GE(readdirCount, 4);
    EXPECT_LE(readdirCount, static_cast<long>(3 + Client::kReaddirWindow));
    EXPECT_EQ(server.requests()[0].path, "/d");
    EXPECT_EQ(server.requests().back().path, "h-/d");

    // A failing READDIR fails the listing, and the handle is closed all the same.
    readdirs = 0;
    failThird = true;
    EXPECT_THROW(client->listDirectory("/d"), StatusError);
    EXPECT_EQ(server.requests().back().type, wire::kClose);
}

// Listings a broken or hostile server sends: a READDIR that never reaches the end, more entries
// or more bytes of names than a listing holds, names sent twice. Each ends with the error or the
// cleaned listing, the handle closed, and the channel still usable.
TEST(ScriptedServer, HostileListingsAreBounded) {
    enum class Kind { kEndless, kManyEntries, kLongNames, kRepeats };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {{"empty batches for ever", Kind::kEndless},
                          {"too many entries", Kind::kManyEntries},
                          {"too many bytes of names", Kind::kLongNames},
                          {"names sent twice", Kind::kRepeats}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<size_t> readdirs{0};
        const size_t perBatch = c.kind == Kind::kManyEntries ? 5000 : 100;
        // 100 names of 64 KiB per batch: ~6.4 MB a batch, about 11 batches to the bound.
        const std::string longName(64 * 1024, 'n');
        ScriptedServer server([&](const Request& r, ScriptedServer& s) {
            switch (r.type) {
                case wire::kRealpath:
                    return s.reply(nameReply(r.id, {{r.path, "", {}}}));
                case wire::kReaddir: {
                    size_t n = readdirs++;
                    std::vector<DirEntry> batch;
                    switch (c.kind) {
                        case Kind::kEndless:
                            break;
                        case Kind::kManyEntries:
                            for (size_t i = 0; i < perBatch; ++i)
                                batch.push_back({"f" + std::to_string(n * perBatch + i), "", {}});
                            break;
                        case Kind::kLongNames:
                            for (size_t i = 0; i < 16; ++i)
                                batch.push_back({std::to_string(n * 16 + i) + longName, "", {}});
                            break;
                        case Kind::kRepeats:
                            if (n >= 3) return s.reply(statusReply(r.id, status::kEof));
                            // "a" in every batch, "b" twice in the second one.
                            batch = {{"a", "", {}}, {"x" + std::to_string(n), "", {}}};
                            if (n == 1)
                                batch.push_back({"b", "", {}}), batch.push_back({"b", "", {}});
                            break;
                    }
                    return s.reply(nameReply(r.id, batch));
                }
                default:
                    return answerOkOrHandle(r, s);
            }
        });
        auto client = server.connect();
        // A bound of its own, well below the default, so that the case stays quick.
        client->setListingLimit(50'000);
        switch (c.kind) {
            case Kind::kEndless:
                EXPECT_THROW(client->listDirectory("/d"), ProtocolError);
                EXPECT_LE(readdirs.load(), Client::kMaxEmptyBatches + Client::kReaddirWindow);
                break;
            case Kind::kManyEntries:
                EXPECT_THROW(client->listDirectory("/d"), LimitError);
                EXPECT_LE(readdirs.load() * perBatch,
                          client->listingLimit() + (Client::kReaddirWindow + 1) * perBatch);
                break;
            case Kind::kLongNames:
                EXPECT_THROW(client->listDirectory("/d"), LimitError);
                EXPECT_LE(readdirs.load() * 16 * longName.size(),
                          Client::kMaxListingNameBytes +
                              (Client::kReaddirWindow + 1) * 16 * (longName.size() + 16));
                break;
            case Kind::kRepeats: {
                std::vector<std::string> names;
                for (const auto& e : client->listDirectory("/d")) names.push_back(e.filename);
                EXPECT_EQ(names, (std::vector<std::string>{"a", "x0", "x1", "b", "x2"}));
                break;
            }
        }
        // The channel carries on, and the handle was closed (the CLOSE went out before the
        // MKDIR, which is answered after it).
        EXPECT_TRUE(client->isActive());
        EXPECT_NO_THROW(client->mkdir("/m", {}));
        auto requests = server.requests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [](const Request& r) { return r.type == wire::kClose; }),
                  1);
    }
}

TEST(ScriptedServer, RepliesOutOfOrderReachTheirCallers) {
    // The server collects 40 STATs and answers them in reverse order; each answer carries a size
    // derived from the path that was asked for.
    std::vector<Request> held;
    ScriptedServer server([&](const Request& r, ScriptedServer& s) {
        held.push_back(r);
        if (held.size() < 40) return;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            Attributes a;
            a.size = std::stoull(it->path.substr(1));
            s.reply(attrsReply(it->id, a));
        }
        held.clear();
    });
    auto client = server.connect();
    std::vector<std::future<void>> callers;
    for (int t = 0; t < 4; ++t)
        callers.push_back(std::async(std::launch::async, [&, t] {
            std::vector<std::pair<uint64_t, Future<Attributes>>> mine;
            for (uint64_t i = 0; i < 10; ++i) {
                uint64_t n = t * 100 + i;
                mine.emplace_back(n, client->statAsync("/" + std::to_string(n)));
            }
            for (auto& [n, f] : mine) EXPECT_EQ(f.get().size, n);
        }));
    for (auto& c : callers) ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
}

// The read-ahead sizes itself by the quickest answer: it must be the time from queueing to the
// answer, and only ever the quickest.
TEST(ScriptedServer, QuickestAnswerIsTheShortestTimeFromRequestToReply) {
    constexpr auto kSlow = 40ms;
    ScriptedServer server([&](const Request& r, ScriptedServer& s) {
        if (r.type == wire::kStat) {
            if (r.path == "/slow") std::this_thread::sleep_for(kSlow);
            return s.reply(attrsReply(r.id, Attributes{}));
        }
        answerOkOrHandle(r, s);
    });
    auto client = server.connect();
    EXPECT_FALSE(client->quickestAnswer()) << "known before any request was answered";

    const auto start = std::chrono::steady_clock::now();
    client->stat("/slow");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(client->quickestAnswer());
    EXPECT_GE(*client->quickestAnswer(), kSlow);
    EXPECT_LE(*client->quickestAnswer(), took);

    client->stat("/quick");
    const auto quick = *client->quickestAnswer();
    EXPECT_LT(quick, kSlow);
    client->stat("/slow");
    EXPECT_EQ(*client->quickestAnswer(), quick) << "a slower answer replaced a quicker one";
}

}  // namespace
}  // namespace veldrin::sftp::test
