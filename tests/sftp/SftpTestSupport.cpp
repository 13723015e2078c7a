/*
 * Gives the SFTP client something to talk to: a child process behind two pipes, an in-process
 * server driven by a script, or a recorder that answers nothing. In both servers send() only
 * queues a packet under a mutex, and another thread takes it from there. Bytes come back through
 * Client::receive(), and the end of the channel through Client::closed(). The reply helpers build
 * whole packets for scripts and tests to feed in, while the pattern functions make file contents
 * that can be recomputed at any offset.
 */
#include "tests/sftp/SftpTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace veldrin::sftp::test {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char templ[] = "/tmp/veldrin-sftp-XXXXXX";
    if (!mkdtemp(templ)) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = templ;
}

TempDir::~TempDir() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// --- sftp-server on pipes

ServerProcess::ServerProcess(const std::string& dir) {
    int in[2], out[2];
    // Close-on-exec keeps the server from inheriting the pipe ends under their original numbers.
    // With its own copy of in[1] it would never see its input end. The copies dup2 makes on 0 and
    // 1 do not carry the flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    pid_ = fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        umask(022);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl("/usr/lib/openssh/sftp-server", "sftp-server", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has given up the child's ends by now, so a read from fromServer_ returns 0 once
    // the server is gone.
    toServer_ = in[1];
    fromServer_ = out[0];
    // A write to a server that died must fail with EPIPE, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    writer_ = std::thread([this] { writerLoop(); });
}

ServerProcess::~ServerProcess() {
    stop();
}

void ServerProcess::attach(std::shared_ptr<Client> client) {
    // Set before the thread starts, because readerLoop() uses client_ without a lock.
    client_ = std::move(client);
    reader_ = std::thread([this] { readerLoop(); });
}

void ServerProcess::send(std::vector<uint8_t> packet) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(packet));
    }
    wake_.notify_one();
}

void ServerProcess::writerLoop() {
    for (;;) {
        std::vector<uint8_t> packet;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // An empty queue here means stopping_ is set. Packets queued before stop() are
            // therefore still written before the server's input is closed.
            if (queue_.empty()) break;
            packet = std::move(queue_.front());
            queue_.pop_front();
        }
        size_t done = 0;
        // A write may take only part of the packet; the loop goes on from the first unwritten
        // byte.
        while (done < packet.size()) {
            ssize_t n = ::write(toServer_, packet.data() + done, packet.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the server is gone; its end shows on the reading side
            done += static_cast<size_t>(n);
        }
    }
    ::close(toServer_);
}

void ServerProcess::readerLoop() {
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
        // Reads do not follow packet borders: one chunk may hold part of a packet or several of
        // them.
        ssize_t n = ::read(fromServer_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        client_->receive(buffer.data(), static_cast<size_t>(n));
    }
    client_->closed("sftp-server beendet");
}

void ServerProcess::kill() {
    // pid_ stays set, since stop() still has to reap the process. Joining the reader is what
    // guarantees that closed() has returned.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (reader_.joinable()) reader_.join();
}

// The order matters: the writer empties the queue and closes the pipe, the server sees the end of
// its input and exits, the reader then sees the end of output, and only then is the process
// reaped. A second call finds nothing left to join, reap or close.
void ServerProcess::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (fromServer_ >= 0) ::close(fromServer_);
    fromServer_ = -1;
    client_.reset();
}

// --- Scripted server

Request parseRequest(const std::vector<uint8_t>& packet) {
    Request r;
    r.raw = packet;
    // Skips the four-byte length in front of the type byte.
    wire::Reader in(std::span<const uint8_t>(packet).subspan(4));
    r.type = in.u8();
    if (r.type == wire::kInit) {
        r.id = in.u32();  // the version
        return r;
    }
    r.id = in.u32();
    auto readAttrs = [&] {
        // Reads the flags word through a copy, so that in.attrs() still starts at that word.
        wire::Reader peek = in;
        r.attrFlags = peek.u32();
        r.attrs = in.attrs();
    };
    switch (r.type) {
        case wire::kOpen:
            r.path = in.string();
            r.pflags = in.u32();
            readAttrs();
            break;
        case wire::kReadPacket:
            r.path = in.string();
            r.offset = in.u64();
            r.length = in.u32();
            break;
        case wire::kWritePacket: {
            r.path = in.string();
            r.offset = in.u64();
            auto bytes = in.bytes();
            r.data.assign(bytes.begin(), bytes.end());
            break;
        }
        case wire::kMkdir:
        case wire::kSetstat:
            r.path = in.string();
            readAttrs();
            break;
        case wire::kRename:
            r.path = in.string();
            r.path2 = in.string();
            break;
        // Other types are taken to carry a single string after the id; one with further fields
        // fails the check below.
        default:
            r.path = in.string();
            break;
    }
    if (!in.atEnd()) throw std::runtime_error("request has trailing bytes");
    return r;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { loop(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::shared_ptr<Client> ScriptedServer::connect() {
    // The server is owned by the test; the client's reference to it must not keep it alive.
    auto client = Client::create(std::shared_ptr<Transport>(this, [](Transport*) {}));
    // Must come before init(): the server thread answers INIT through client_, and reply() drops
    // the packet while that pointer is empty.
    client_ = client;
    client->init(std::chrono::seconds(5));
    return client;
}

void ScriptedServer::send(std::vector<uint8_t> packet) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(packet));
    }
    // loop() and waitForRequests() wait on the same condition, so waking just one thread could
    // pick the wrong one.
    wake_.notify_all();
}

void ScriptedServer::reply(std::vector<uint8_t> packet) {
    if (auto client = client_.lock()) client->receive(packet.data(), packet.size());
}

void ScriptedServer::closeChannel(const std::string& reason) {
    if (auto client = client_.lock()) client->closed(reason);
}

std::vector<Request> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

size_t ScriptedServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
}

bool ScriptedServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

void ScriptedServer::loop() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Tested before the queue, so packets still waiting at shutdown are dropped, unlike in
            // ServerProcess::writerLoop().
            if (stopping_) return;
            request = parseRequest(queue_.front());
            queue_.pop_front();
            // Counted after the pop: with three packets queued, the first one taken gets 2.
            request.queuedBehind = queue_.size();
            // Recorded before the script runs, so the script already finds the current request in
            // requests().
            if (request.type != wire::kInit) seen_.push_back(request);
        }
        wake_.notify_all();
        if (request.type == wire::kInit) {
            reply(versionReply(3));
        } else {
            // Runs without the mutex, so the script may call requestCount() or send() without
            // deadlocking.
            script_(request, *this);
        }
    }
}

// --- Recording transport

void RecordingTransport::send(std::vector<uint8_t> packet) {
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(packet));
}

std::vector<std::vector<uint8_t>> RecordingTransport::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

uint32_t RecordingTransport::lastId() const {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) throw std::logic_error("nothing sent");
    // The id follows four bytes of length and one of type.
    return wire::loadU32(packets_.back().data() + 5);
}

// --- Replies

std::vector<uint8_t> statusReply(uint32_t id, uint32_t code, const std::string& message) {
    return wire::Writer(wire::kStatus).u32(id).u32(code).string(message).string("en").finish();
}

std::vector<uint8_t> handleReply(uint32_t id, const std::string& handle) {
    return wire::Writer(wire::kHandle).u32(id).string(handle).finish();
}

std::vector<uint8_t> dataReply(uint32_t id, const uint8_t* data, size_t size) {
    return wire::Writer(wire::kData, 8 + size).u32(id).string(data, size).finish();
}

std::vector<uint8_t> attrsReply(uint32_t id, const Attributes& attrs) {
    return wire::Writer(wire::kAttrs).u32(id).attrs(attrs).finish();
}

std::vector<uint8_t> nameReply(uint32_t id, const std::vector<DirEntry>& entries) {
    wire::Writer w(wire::kName);
    w.u32(id).u32(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) w.string(e.filename).string(e.longname).attrs(e.attrs);
    return w.finish();
}

std::vector<uint8_t> versionReply(uint32_t version) {
    return wire::Writer(wire::kVersion).u32(version).finish();
}

uint8_t patternByte(uint32_t seed, uint64_t i) {
    // The low byte of the product depends only on the low byte of i + 1 and would repeat every 256
    // bytes. The shifts below fold higher bits into it. Overflow wraps, as defined for unsigned
    // types.
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t{seed} * 0xC2B2AE3D27D4EB4Full);
    x ^= x >> 29;
    return static_cast<uint8_t>(x ^ (x >> 17));
}

std::vector<uint8_t> pattern(uint32_t seed, uint64_t offset, size_t size) {
    std::vector<uint8_t> out(size);
    // Uses absolute positions: element 3 of a block at offset 100 is patternByte(seed, 103), so
    // blocks of any size can be checked on their own.
    for (size_t i = 0; i < size; ++i) out[i] = patternByte(seed, offset + i);
    return out;
}

}  // namespace veldrin::sftp::test
