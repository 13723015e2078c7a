// Fuzzes what the SFTP client does with the server's byte stream: packet framing, reply parsing
// and the matching of replies to outstanding requests. The input stands for everything the server
// sends after the handshake (or, when the first byte says so, including it), cut into pieces of a
// size the first byte chooses. Requests of every kind are outstanding while it arrives, more are
// made half-way, and at the end the channel closes: by then every request must have completed with
// a value or one of the client's own errors.
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "sftp-module/session/sftp/Client.h"
#include "sftp-module/session/sftp/Wire.h"

namespace {

using namespace veldrin::sftp;

class NullTransport final : public Transport {
  public:
    void send(std::vector<uint8_t>) override {}
};

// A request of any result type, checked at the end.
struct Outstanding {
    virtual ~Outstanding() = default;
    virtual void check() = 0;
};

template <class T>
struct OutstandingOf final : Outstanding {
    explicit OutstandingOf(Future<T> f) : future(std::move(f)) {}
    void check() override {
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) abort();
        try {
            future.get();
        } catch (const StatusError&) {
        } catch (const ProtocolError&) {
        } catch (const ConnectionClosed&) {
        } catch (const std::logic_error&) {  // requests made while the handshake was not done
        }
        // Any other exception escapes and is reported by the fuzzer.
    }
    Future<T> future;
};

template <class T>
void keep(std::vector<std::unique_ptr<Outstanding>>& all, Future<T> f) {
    all.push_back(std::make_unique<OutstandingOf<T>>(std::move(f)));
}

void makeRequests(Client& client, const RemoteFile* file,
                  std::vector<std::unique_ptr<Outstanding>>& all) {
    keep(all, client.statAsync("/s"));
    keep(all, client.realpathAsync("."));
    keep(all, client.opendirAsync("/d"));
    keep(all, client.readdirAsync("D"));
    keep(all, client.openAsync("/f", kRead, {}));
    keep(all, client.removeAsync("/r"));
    keep(all, client.setstatAsync("/a", {}));
    if (file) {
        keep(all, client.readAsync(*file, 0, 64));
        keep(all, client.readAsync(*file, 0, Client::kMaxReadLength));
        uint8_t byte = 0;
        keep(all, client.writeAsync(*file, 0, &byte, 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    static const size_t kPieces[] = {1, 3, 13, 64, 4096, 70000, SIZE_MAX, SIZE_MAX};
    const size_t piece = kPieces[control & 7];
    const bool serverDoesHandshake = control & 0x80;

    auto client = Client::create(std::make_shared<NullTransport>());
    auto init = client->initAsync();
    std::vector<std::unique_ptr<Outstanding>> outstanding;
    std::shared_ptr<RemoteFile> file;
    if (!serverDoesHandshake) {
        // Handshake and one open file, so that the fuzzed replies meet requests with ids 2 and up.
        auto version = wire::Writer(wire::kVersion).u32(3).finish();
        client->receive(version.data(), version.size());
        auto opening = client->openAsync("/f", kRead | kWrite, {});
        auto handle = wire::Writer(wire::kHandle).u32(1).string("H").finish();
        client->receive(handle.data(), handle.size());
        file = opening.get();
        makeRequests(*client, file.get(), outstanding);
    }

    auto feed = [&](const uint8_t* bytes, size_t count) {
        for (size_t at = 0; at < count;) {
            size_t n = std::min(piece, count - at);
            client->receive(bytes + at, n);
            at += n;
        }
    };
    size_t half = size / 2;
    feed(data, half);
    makeRequests(*client, file.get(), outstanding);
    feed(data + half, size - half);

    client->closed("Ende der Eingabe");
    if (client->isActive()) abort();
    if (init.wait_for(std::chrono::seconds(0)) != std::future_status::ready) abort();
    for (auto& o : outstanding) o->check();
    return 0;
}
