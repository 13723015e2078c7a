// veldrin-delay-proxy: a TCP forwarder on loopback that adds a round-trip time.
//
//   veldrin-delay-proxy --listen PORT --target PORT --rtt-ms N [--host 127.0.0.1]
//
// Every connection to the listening port is forwarded to the target port. Each direction holds
// the bytes it read in a queue, stamped with the time they arrived, and writes them on once half
// the round-trip time has passed. The order of the bytes is kept and the throughput is not cut:
// while one piece waits, the reader goes on reading the next. With PORT 0 a free port is chosen.
// The port in use is printed on standard output as "listening PORT" once connections are taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read but not yet written, per direction, before the reader waits. Far above the
// bandwidth-delay product of loopback at the round-trip times measured here.
constexpr std::size_t kQueueLimit = 64u << 20;
constexpr std::size_t kReadSize = 256u << 10;

struct Piece {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the source reached its end
};

// One direction of one connection: a reader thread fills the queue, a writer thread drains it.
class Direction {
  public:
    Direction(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {}

    void read() {
        for (;;) {
            std::vector<char> buffer(kReadSize);
            ssize_t n = ::read(from_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            Piece piece{Clock::now() + delay_, {}};
            if (n > 0) {
                buffer.resize(static_cast<std::size_t>(n));
                piece.bytes = std::move(buffer);
            }
            bool end = piece.bytes.empty();
            {
                std::unique_lock lock(mutex_);
                roomChanged_.wait(lock, [&] { return queued_ < kQueueLimit || failed_; });
                if (failed_) return;
                queued_ += piece.bytes.size();
                queue_.push_back(std::move(piece));
            }
            piecesChanged_.notify_one();
            if (end) return;
        }
    }

    void write() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                piecesChanged_.wait(lock, [&] { return !queue_.empty(); });
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_until(piece.due);
            if (piece.bytes.empty()) {
                shutdown(to_, SHUT_WR);
                return;
            }
            if (!writeAll(piece.bytes)) {
                {
                    std::lock_guard lock(mutex_);
                    failed_ = true;
                }
                roomChanged_.notify_all();
                // The reader may sit in read(); ending the source wakes it.
                shutdown(from_, SHUT_RD);
                return;
            }
            {
                std::lock_guard lock(mutex_);
                queued_ -= piece.bytes.size();
            }
            roomChanged_.notify_one();
        }
    }

  private:
    bool writeAll(const std::vector<char>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(to_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int from_;
    int to_;
    Clock::duration delay_;
    std::mutex mutex_;
    std::condition_variable piecesChanged_;
    std::condition_variable roomChanged_;
    std::deque<Piece> queue_;
    std::size_t queued_ = 0;
    bool failed_ = false;
};

void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in address(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", host.c_str());
        std::exit(2);
    }
    return a;
}

// Forwards one accepted connection until both directions have ended.
void serve(int client, const std::string& host, int targetPort, Clock::duration delay) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = address(host, targetPort);
    if (server < 0 ||
        connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        std::perror("connect to target");
        if (server >= 0) close(server);
        close(client);
        return;
    }
    setNoDelay(client);
    setNoDelay(server);
    auto up = std::make_shared<Direction>(client, server, delay);
    auto down = std::make_shared<Direction>(server, client, delay);
    std::vector<std::thread> threads;
    threads.emplace_back([up] { up->read(); });
    threads.emplace_back([up] { up->write(); });
    threads.emplace_back([down] { down->read(); });
    threads.emplace_back([down] { down->write(); });
    for (auto& t : threads) t.join();
    close(server);
    close(client);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: veldrin-delay-proxy --listen PORT --target PORT --rtt-ms N "
                 "[--host ADDRESS]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int listenPort = -1;
    int targetPort = -1;
    double rttMs = -1;
    std::string host = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) usage();
        std::string value = argv[++i];
        if (arg == "--listen") {
            listenPort = std::atoi(value.c_str());
        } else if (arg == "--target") {
            targetPort = std::atoi(value.c_str());
        } else if (arg == "--rtt-ms") {
            rttMs = std::atof(value.c_str());
        } else if (arg == "--host") {
            host = value;
        } else {
            usage();
        }
    }
    if (listenPort < 0 || targetPort <= 0 || rttMs < 0) usage();
    std::signal(SIGPIPE, SIG_IGN);
    auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(rttMs / 2));

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local = address(host, listenPort);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(listener, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t length = sizeof local;
    getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    std::printf("listening %d\n", ntohs(local.sin_port));
    std::fflush(stdout);

    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("accept");
            return 1;
        }
        std::thread([client, host, targetPort, delay] {
            serve(client, host, targetPort, delay);
        }).detach();
    }
}
