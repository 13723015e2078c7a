#include "sftp-module/session/AgentFilter.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "sftp-module/session/ModuleLog.h"

namespace veldrin::sftp {

namespace {

// Message numbers of the agent protocol (draft-miller-ssh-agent).
constexpr unsigned char kFailure = 5;
constexpr unsigned char kRequestIdentities = 11;
constexpr unsigned char kIdentitiesAnswer = 12;
// The most a message may be; the agent's own limit is 256 KiB.
constexpr std::uint32_t kMaxMessage = 256 * 1024;
constexpr int kAgentWaitMs = 10000;

// Reads exactly `size` bytes, waiting at most `waitMs` for each part; false on end, error or
// time-out (or, with `stop`, once it is set).
bool readFull(int fd, unsigned char* out, std::size_t size, int waitMs,
              const std::atomic<bool>* stop = nullptr) {
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (done < size) {
        if (stop && stop->load()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeFull(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

void putBe32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// One message (its body, without the length), or none.
std::optional<std::string> readMessage(int fd, int waitMs, const std::atomic<bool>* stop) {
    unsigned char header[4];
    if (!readFull(fd, header, 4, waitMs, stop)) return std::nullopt;
    const std::uint32_t length = be32(header);
    if (length == 0 || length > kMaxMessage) return std::nullopt;
    std::string body(length, '\0');
    if (!readFull(fd, reinterpret_cast<unsigned char*>(body.data()), length, kAgentWaitMs, stop)) {
        return std::nullopt;
    }
    return body;
}

std::string framed(const std::string& body) {
    std::string out;
    putBe32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

int connectAgent(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The agent's answer to the identities request with only the allowed keys; none when it is not
// a well-formed answer.
std::optional<std::string> filtered(const std::string& answer, const std::set<std::string>& allowed,
                                    int& kept) {
    if (answer.size() < 5 || static_cast<unsigned char>(answer[0]) != kIdentitiesAnswer) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(answer.data());
    std::size_t at = 1;
    const std::uint32_t count = be32(p + at);
    at += 4;
    std::string keys;
    kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string fields[2];
        for (auto& field : fields) {
            if (at + 4 > answer.size()) return std::nullopt;
            const std::uint32_t length = be32(p + at);
            at += 4;
            if (length > answer.size() - at) return std::nullopt;
            field.assign(answer, at, length);
            at += length;
        }
        if (allowed.count(base64(fields[0])) == 0) continue;
        ++kept;
        for (const auto& field : fields) {
            putBe32(keys, static_cast<std::uint32_t>(field.size()));
            keys += field;
        }
    }
    std::string out(1, static_cast<char>(kIdentitiesAnswer));
    putBe32(out, static_cast<std::uint32_t>(kept));
    return out + keys;
}

}  // namespace

std::unique_ptr<AgentFilter> AgentFilter::start(std::string agentSocket,
                                                std::set<std::string> allowed) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    return std::unique_ptr<AgentFilter>(
        new AgentFilter(std::move(agentSocket), std::move(allowed), pair[0], pair[1]));
}

AgentFilter::AgentFilter(std::string agentSocket, std::set<std::string> allowed, int ours,
                         int theirs)
    : agentSocket_(std::move(agentSocket)),
      allowed_(std::move(allowed)),
      ours_(ours),
      theirs_(theirs) {
    thread_ = std::thread([this] { serve(); });
}

AgentFilter::~AgentFilter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(ours_);
    if (theirs_ >= 0) ::close(theirs_);
}

int AgentFilter::takeClientEnd() {
    return ::fcntl(theirs_, F_DUPFD_CLOEXEC, 0);
}

std::string AgentFilter::publicKeyOfFile(const std::string& path) {
    std::ifstream in(path);
    std::string type, key;
    if (!(in >> type >> key)) return {};
    return key;
}

void AgentFilter::serve() {
    int agent = -1;
    while (!stop_) {
        // Waits for libssh's next request as long as the filter lives (the login's time).
        auto request = readMessage(ours_, 24 * 3600 * 1000, &stop_);
        if (!request) break;
        if (agent < 0) agent = connectAgent(agentSocket_);
        std::optional<std::string> answer;
        if (agent >= 0 && writeFull(agent, framed(*request))) {
            answer = readMessage(agent, kAgentWaitMs, &stop_);
        }
        if (answer && static_cast<unsigned char>((*request)[0]) == kRequestIdentities) {
            int kept = 0;
            answer = filtered(*answer, allowed_, kept);
            if (answer) moduleLog().debug("ssh-agent: %d Schluessel der IdentityFiles", kept);
        }
        if (!answer) {
            if (agent >= 0) ::close(agent);
            agent = -1;
            answer = std::string(1, static_cast<char>(kFailure));
        }
        if (!writeFull(ours_, framed(*answer))) break;
    }
    if (agent >= 0) ::close(agent);
}

}  // namespace veldrin::sftp
