// Malformed server input: every case ends in an error for the waiting request, never in a crash,
// a hang or an allocation the packet could not justify. Where the packet's length still frames the
// stream, the channel stays usable; where it does not, or where the server has lost track of the
// requests, the channel is given up and every waiting request fails.
#include <gtest/gtest.h>

#include <future>

#include "tests/sftp/BlockingCalls.h"
#include "tests/sftp/SftpTestSupport.h"

namespace veldrin::sftp::test {
namespace {

using namespace std::chrono_literals;

// Each word becomes four bytes, most significant first, as SFTP sends its integers: bytes({5}) is
// 00 00 00 05. The table below builds its packet bodies from these words.
std::vector<uint8_t> bytes(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        out.resize(out.size() + 4);
        // The pointer is taken after the resize, because growing the vector may move its storage.
        wire::storeU32(out.data() + out.size() - 4, w);
    }
    return out;
}

// A packet with the given type and raw body (after the type byte); the length is computed.
std::vector<uint8_t> packet(uint8_t type, const std::vector<uint8_t>& body) {
    // The length counts the type byte but not its own four bytes: a body holding just an id (4
    // bytes) gets length 5 and makes a packet of 9 bytes.
    std::vector<uint8_t> out = bytes({static_cast<uint32_t>(body.size() + 1)});
    out.push_back(type);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A client that is past its handshake, with the test in the server's place: requests go into the
// recording transport, and replies reach the client only through feed(). Everything runs on one
// thread, so a blocking request without its reply already fed would wait for something that cannot
// come.
struct Fixture {
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<Client> client = Client::create(transport);

    // The handshake is started asynchronously because the VERSION that completes it comes from
    // this same thread. get() rethrows if it failed, so no test goes on with a half-open client.
    Fixture() {
        auto init = client->initAsync();
        feed(versionReply(3));
        init.get();
    }
    void feed(const std::vector<uint8_t>& data, bool byteByByte = false) {
        if (!byteByByte) return client->receive(data.data(), data.size());
        // One call per byte puts a break at every possible position, including inside the length
        // field and between header and body.
        for (uint8_t b : data) client->receive(&b, 1);
    }
    // lastId() is read after openAsync() has sent its OPEN, so the scripted HANDLE carries the id
    // of that very request.
    std::shared_ptr<RemoteFile> openFile() {
        auto f = client->openAsync("/f", kRead, {});
        feed(handleReply(transport->lastId(), "H"));
        return f.get();
    }
};

enum class Request { kStat, kRead100, kReaddir, kRemove };
enum class Channel { kStaysActive, kGivenUp };

struct Case {
    const char* name;
    Request request;
    // The bytes the server sends; `id` is the id of the waiting request.
    std::function<std::vector<uint8_t>(uint32_t id)> reply;
    Channel channel;
};

// Each entry pairs a request with a reply that must fail it. The replies are functions because the
// id is known only once the request has been sent. The last column tells what happens to the
// channel: it survives while the packet can be framed and matched to its request, and is given up
// otherwise.
const Case kCases[] = {
    // Malformed bodies inside a well-framed packet.
    {"STATUS without a code", Request::kRemove,
     [](uint32_t id) { return packet(101, bytes({id})); }, Channel::kStaysActive},
    {"STATUS message longer than the packet", Request::kRemove,
     [](uint32_t id) {
         // After the id come status code 4 and a message length of 1000, and then the packet ends.
         return packet(101, bytes({id, 4, 1000}));
     },
     Channel::kStaysActive},
    {"ATTRS missing the size it announces", Request::kStat,
     [](uint32_t id) {
         // Flag 0x1 announces a 64-bit size, but only four of its eight bytes follow.
         return packet(105, bytes({id, 0x1, 7}));
     },
     Channel::kStaysActive},
    {"ATTRS with unknown flag bits", Request::kStat,
     [](uint32_t id) {
         return packet(105, bytes({id, 0x40, 0, 0}));
     },
     Channel::kStaysActive},
    {"ATTRS with an extended count beyond the packet", Request::kStat,
     [](uint32_t id) {
         // The top flag bit announces extended pairs. The count claims about four billion of them
         // and none follow, so the count must not decide how much is allocated.
         return packet(105, bytes({id, 0x80000000u, 0xFFFFFFFFu}));
     },
     Channel::kStaysActive},
    {"NAME with a count beyond the packet", Request::kReaddir,
     [](uint32_t id) {
         // Only 12 bytes are left after the count, far too few for the number of entries claimed.
         return packet(104, bytes({id, 0xFFFFFFFFu, 0, 0, 0}));
     },
     Channel::kStaysActive},
    {"NAME with a file name longer than the packet", Request::kReaddir,
     [](uint32_t id) {
         return packet(104, bytes({id, 1, 0x7FFFFFFFu, 0, 0}));
     },
     Channel::kStaysActive},
    {"DATA longer than requested", Request::kRead100,
     [](uint32_t id) {
         // The packet itself is well formed. It is wrong only against the request, which asked for
         // 100 bytes, so the client has to remember the length of each READ to notice.
         std::vector<uint8_t> d(101, 7);
         return dataReply(id, d.data(), d.size());
     },
     Channel::kStaysActive},
    {"DATA whose length exceeds the packet", Request::kRead100,
     [](uint32_t id) {
         // The data length says 50 while 10 bytes follow; the packet's own length is right, so the
         // next packet can still be found.
         return packet(103, concat(bytes({id, 50}), std::vector<uint8_t>(10)));
     },
     Channel::kStaysActive},
    {"DATA without its length", Request::kRead100,
     [](uint32_t id) { return packet(103, bytes({id})); }, Channel::kStaysActive},
    // Replies of the wrong kind.
    {"HANDLE to STAT", Request::kStat, [](uint32_t id) { return handleReply(id, "h"); },
     Channel::kStaysActive},
    {"DATA to REMOVE", Request::kRemove,
     [](uint32_t id) {
         uint8_t b = 1;
         return dataReply(id, &b, 1);
     },
     Channel::kStaysActive},
    {"ATTRS to READ", Request::kRead100, [](uint32_t id) { return attrsReply(id, {}); },
     Channel::kStaysActive},
    {"EXTENDED_REPLY to STAT", Request::kStat, [](uint32_t id) { return packet(201, bytes({id})); },
     Channel::kStaysActive},
    {"STATUS OK to STAT", Request::kStat, [](uint32_t id) { return statusReply(id, 0); },
     Channel::kStaysActive},
    {"STATUS OK to READ", Request::kRead100, [](uint32_t id) { return statusReply(id, 0); },
     Channel::kStaysActive},
    {"STATUS OK to READDIR", Request::kReaddir, [](uint32_t id) { return statusReply(id, 0); },
     Channel::kStaysActive},
    // Input after which no later reply can be trusted.
    {"length of 4 GiB", Request::kStat,
     [](uint32_t) {
         // The first word is taken as the packet length; the other three are the start of a body
         // that could never be completed.
         return bytes({0xFFFFFFFFu, 1, 2, 3});
     },
     Channel::kGivenUp},
    {"length one above the limit", Request::kRead100,
     [](uint32_t) { return bytes({Client::kMaxPacketLength + 1}); }, Channel::kGivenUp},
    {"length zero", Request::kStat, [](uint32_t) { return bytes({0}); }, Channel::kGivenUp},
    {"unknown packet type", Request::kStat, [](uint32_t id) { return packet(77, bytes({id})); },
     Channel::kGivenUp},
    {"request type sent by the server", Request::kStat,
     [](uint32_t id) {
         return packet(17, bytes({id, 0}));
     },
     Channel::kGivenUp},
    {"reply with an unknown id", Request::kStat,
     [](uint32_t id) { return statusReply(id + 1000, 2); }, Channel::kGivenUp},
    {"DATA with an unknown id", Request::kRead100,
     [](uint32_t id) {
         // Ids are handed out one after the other and only a few requests have been sent, so this
         // one belongs to none of them.
         uint8_t b = 1;
         return dataReply(id + 1000, &b, 1);
     },
     Channel::kGivenUp},
    {"reply without an id", Request::kStat,
     [](uint32_t) {
         // Two bytes cannot hold the four-byte id, so there is no telling which request was
         // answered.
         return packet(101, {1, 2});
     },
     Channel::kGivenUp},
    {"second VERSION", Request::kStat, [](uint32_t) { return versionReply(3); }, Channel::kGivenUp},
};

// A request of any result type, waited for without blocking the test.
struct Waiting {
    std::function<bool()> ready;
    std::function<void()> get;
};

template <class T>
Waiting wrap(Future<T> future) {
    // std::function needs a callable that can be copied, which a lambda holding a move-only future
    // is not. The shared pointer solves that and lets both functions work on the same future.
    auto f = std::make_shared<Future<T>>(std::move(future));
    return {[f] { return f->wait_for(0s) == std::future_status::ready; }, [f] { f->get(); }};
}

// Sends the case's request and a second one, feeds the malformed reply to the first, then checks
// both the failure and what became of the channel. A failed ASSERT leaves only this function, so
// the loops in the tests go on with the next case.
void runCase(const Case& c, bool byteByByte) {
    SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : ""));
    Fixture fx;
    auto file = fx.openFile();
    Waiting waiting;
    switch (c.request) {
        case Request::kStat:
            waiting = wrap(fx.client->statAsync("/x"));
            break;
        case Request::kRead100:
            waiting = wrap(fx.client->readAsync(*file, 0, 100));
            break;
        case Request::kReaddir:
            waiting = wrap(fx.client->readdirAsync("D"));
            break;
        case Request::kRemove:
            waiting = wrap(fx.client->removeAsync("/x"));
            break;
    }
    // A second request waits alongside: it is failed too when the channel is given up.
    auto bystander = fx.client->statAsync("/other");
    uint32_t bystanderId = fx.transport->lastId();
    // This relies on ids rising by one per request: the case's request was sent just before the
    // bystander, so if the bystander has id 3, the case has id 2.
    uint32_t id = bystanderId - 1;

    fx.feed(c.reply(id), byteByByte);
    // Completed from inside receive(): nothing is left waiting.
    ASSERT_TRUE(waiting.ready());
    // Calling get() is sensible only after the check above: on an unanswered request it would
    // block for good, as nobody else feeds the client.
    EXPECT_THROW(waiting.get(), ProtocolError);

    if (c.channel == Channel::kStaysActive) {
        EXPECT_TRUE(fx.client->isActive());
        // The stream is still in step: the next reply answers its request.
        Attributes a;
        a.size = 42;
        // Had the client left bytes of the bad packet unread or taken too many, this reply would
        // be framed wrongly and the bystander would not see its 42.
        fx.feed(attrsReply(bystanderId, a), byteByByte);
        EXPECT_EQ(bystander.get().size, 42u);
    } else {
        EXPECT_FALSE(fx.client->isActive());
        ASSERT_EQ(bystander.wait_for(0s), std::future_status::ready);
        EXPECT_THROW(bystander.get(), ProtocolError);
        // Later input is ignored and later requests fail at once.
        auto more = std::vector<uint8_t>(3 * 1024 * 1024, 0x41);
        // Read as a length field, these bytes would announce a packet of more than 1 GiB.
        fx.feed(more);
        EXPECT_THROW(fx.client->stat("/y"), ProtocolError);
    }
}

TEST(MalformedInput, EveryCaseFailsTheRequestAndNothingElse) {
    for (const auto& c : kCases) runCase(c, false);
}

TEST(MalformedInput, SameCasesArrivingByteByByte) {
    for (const auto& c : kCases) runCase(c, true);
}

TEST(MalformedInput, OversizedLengthIsRejectedBeforeTheBodyArrives) {
    Fixture fx;
    auto waiting = fx.client->statAsync("/x");
    // Only the length field has arrived: the client gives up at once instead of waiting to
    // buffer 1 GiB.
    fx.feed(bytes({1u << 30}));
    EXPECT_FALSE(fx.client->isActive());
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(waiting.get(), ProtocolError);
}

TEST(MalformedInput, LargestAllowedPacketIsAccepted) {
    Fixture fx;
    auto file = fx.openFile();
    auto read = fx.client->readAsync(*file, 0, Client::kMaxReadLength);
    auto data = pattern(9, 0, Client::kMaxReadLength);
    auto reply = dataReply(fx.transport->lastId(), data.data(), data.size());
    // Split at awkward places: inside the length, the header and the data.
    size_t cuts[] = {0, 3, 11, 13, 70000, reply.size()};
    // The data starts at byte 13: length 4, type 1, id 4, data length 4. So 3 falls inside the
    // length, 11 inside the data length, 13 right before the data and 70000 within it. The cuts
    // must ascend, so the reply has to be longer than 70000 bytes, or the last difference would
    // wrap around.
    for (size_t i = 0; i + 1 < std::size(cuts); ++i)
        fx.client->receive(reply.data() + cuts[i], cuts[i + 1] - cuts[i]);
    EXPECT_EQ(read.get(), data);
    // A packet of exactly the limit (a NAME padded with trailing bytes) still frames correctly.
    auto readdir = fx.client->readdirAsync("D");
    auto name = nameReply(fx.transport->lastId(), {{"a", "b", {}}});
    // The extra 4 is the length field, which does not count itself. Padding changes the packet's
    // size, so the length has to be stored again afterwards.
    name.resize(4 + Client::kMaxPacketLength, 0);
    wire::storeU32(name.data(), Client::kMaxPacketLength);
    fx.feed(name);
    ASSERT_TRUE(fx.client->isActive());
    EXPECT_EQ(readdir.get()->size(), 1u);
}

TEST(MalformedInput, HandshakeFailures) {
    struct HandshakeCase {
        const char* name;
        std::vector<uint8_t> input;
    };
    // The last entry gives version 3, then an extension name said to be 5 bytes long with only two
    // present.
    const HandshakeCase cases[] = {
        {"version 2", versionReply(2)},
        {"version 4", versionReply(4)},
        {"reply before VERSION", statusReply(1, 0)},
        {"VERSION without a number", packet(2, {0, 0})},
        {"VERSION with a broken extension", packet(2, concat(bytes({3, 5}), {'a', 'b'}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<RecordingTransport>();
        auto client = Client::create(transport);
        auto init = client->initAsync();
        // A bad handshake does not surface here but through the future from initAsync(), and it
        // leaves the client inactive.
        client->receive(c.input.data(), c.input.size());
        EXPECT_THROW(init.get(), ProtocolError);
        EXPECT_FALSE(client->isActive());
    }
}

TEST(MalformedInput, HandshakeExtensionsAreKept) {
    auto transport = std::make_shared<RecordingTransport>();
    auto client = Client::create(transport);
    auto init = client->initAsync();
    auto version = wire::Writer(wire::kVersion).u32(3).string("a@b").string("1").finish();
    client->receive(version.data(), version.size());
    init.get();
    EXPECT_TRUE(client->isActive());
    EXPECT_EQ(client->serverExtensions(),
              (std::vector<std::pair<std::string, std::string>>{{"a@b", "1"}}));
    // INIT announced version 3 and carried no id.
    EXPECT_EQ(transport->packets().front(), (std::vector<uint8_t>{0, 0, 0, 5, 1, 0, 0, 0, 3}));
}

TEST(MalformedInput, SilentServerTimesOutTheHandshake) {
    auto transport = std::make_shared<RecordingTransport>();
    auto client = Client::create(transport);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->init(200ms), TimeoutError);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // The timeout ends the channel as well as the wait, which is why the VERSION below can no
    // longer complete the handshake.
    EXPECT_FALSE(client->isActive());
    // A late VERSION changes nothing.
    auto version = versionReply(3);
    client->receive(version.data(), version.size());
    EXPECT_FALSE(client->isActive());
}

TEST(MalformedInput, RequestBeforeHandshakeIsRefused) {
    auto transport = std::make_shared<RecordingTransport>();
    auto client = Client::create(transport);
    EXPECT_THROW(client->stat("/"), std::logic_error);
    // The refusal comes before anything is written: initAsync() was not called, so not even an
    // INIT may be recorded.
    EXPECT_TRUE(transport->packets().empty());
}

TEST(MalformedInput, ChannelEndingInsideAPacket) {
    Fixture fx;
    auto waiting = fx.client->statAsync("/x");
    auto reply = attrsReply(fx.transport->lastId(), {});
    // All but the last byte arrives, so the request is still waiting when the channel ends. It
    // then fails with ConnectionClosed, not ProtocolError, since nothing received was malformed.
    fx.client->receive(reply.data(), reply.size() - 1);
    fx.client->closed("EOF");
    EXPECT_THROW(waiting.get(), ConnectionClosed);
    EXPECT_FALSE(fx.client->isActive());
}

TEST(MalformedInput, FileOfAnotherChannelIsRefused) {
    Fixture a;
    Fixture b;
    auto file = a.openFile();
    size_t sent = b.transport->packets().size();
    EXPECT_THROW(sftp::test::readPiece(*b.client, *file, 0, 1), std::logic_error);
    EXPECT_THROW(b.client->close(*file), std::logic_error);
    EXPECT_TRUE(file->isActive());
    EXPECT_EQ(b.transport->packets().size(), sent);
}

}  // namespace
}  // namespace veldrin::sftp::test
