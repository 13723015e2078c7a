// Transports for the SFTP client tests: OpenSSH's sftp-server on pipes (the real server, without
// SSH), a scripted in-process server for what a real server cannot be made to do, and a transport
// that only records what the client sends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sftp-module/session/sftp/Client.h"
#include "sftp-module/session/sftp/Wire.h"

namespace veldrin::sftp::test {

// A directory under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// /usr/lib/openssh/sftp-server started in `dir`, speaking on its standard input and output. A
// writer thread drains the queue that send() fills; a reader thread feeds receive() and reports the
// end of the server's output with closed().
class ServerProcess final : public Transport {
  public:
    explicit ServerProcess(const std::string& dir);
    ~ServerProcess() override;

    // Starts delivering the server's output to `client`.
    void attach(std::shared_ptr<Client> client);
    void send(std::vector<uint8_t> packet) override;
    // Kills the server (SIGKILL) and waits until the client has been told.
    void kill();
    // Closes the server's input, waits for it to end and for the client to be told.
    void stop();

  private:
    void writerLoop();
    void readerLoop();

    pid_t pid_ = -1;
    int toServer_ = -1;
    int fromServer_ = -1;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::vector<uint8_t>> queue_;
    bool stopping_ = false;
    std::shared_ptr<Client> client_;
    std::thread writer_;
    std::thread reader_;
};

// A request as the scripted server saw it.
struct Request {
    uint8_t type = 0;
    uint32_t id = 0;
    std::vector<uint8_t> raw;   // the whole packet
    std::string path;           // first string: path or handle
    std::string path2;          // RENAME's new path
    uint64_t offset = 0;        // READ, WRITE
    uint32_t length = 0;        // READ
    uint32_t pflags = 0;        // OPEN
    std::vector<uint8_t> data;  // WRITE
    Attributes attrs;           // OPEN, MKDIR, SETSTAT
    uint32_t attrFlags = 0;     // the flags word of those attributes as sent
    size_t queuedBehind = 0;    // requests already waiting in the queue when this one was taken
};

// An in-process SFTP server. Its thread takes the client's packets in order, answers INIT with
// VERSION 3 itself, and hands every other request to the script, which answers through reply() /
// receiveRaw() or ends the channel with closeChannel(), all on the server thread, as a real
// transport owner would.
class ScriptedServer final : public Transport {
  public:
    using Script = std::function<void(const Request&, ScriptedServer&)>;

    explicit ScriptedServer(Script script);
    ~ScriptedServer() override;

    // Creates the client on this server and completes the handshake.
    std::shared_ptr<Client> connect();
    void send(std::vector<uint8_t> packet) override;

    void reply(std::vector<uint8_t> packet);
    void closeChannel(const std::string& reason);
    std::vector<Request> requests() const;
    size_t requestCount() const;
    // Waits until at least n requests (INIT not counted) were taken by the server thread.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout);

  private:
    void loop();

    Script script_;
    std::weak_ptr<Client> client_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::vector<uint8_t>> queue_;
    std::vector<Request> seen_;
    bool stopping_ = false;
    std::thread thread_;
};

// Keeps every packet the client sends; nothing answers. Tests feed replies with receive().
class RecordingTransport final : public Transport {
  public:
    void send(std::vector<uint8_t> packet) override;
    std::vector<std::vector<uint8_t>> packets() const;
    // The id of the last request sent.
    uint32_t lastId() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> packets_;
};

Request parseRequest(const std::vector<uint8_t>& packet);

// Reply packets.
std::vector<uint8_t> statusReply(uint32_t id, uint32_t code, const std::string& message = "");
std::vector<uint8_t> handleReply(uint32_t id, const std::string& handle);
std::vector<uint8_t> dataReply(uint32_t id, const uint8_t* data, size_t size);
std::vector<uint8_t> attrsReply(uint32_t id, const Attributes& attrs);
std::vector<uint8_t> nameReply(uint32_t id, const std::vector<DirEntry>& entries);
std::vector<uint8_t> versionReply(uint32_t version);

// Deterministic test bytes: the byte at absolute position i of stream `seed`.
uint8_t patternByte(uint32_t seed, uint64_t i);
std::vector<uint8_t> pattern(uint32_t seed, uint64_t offset, size_t size);

}  // namespace veldrin::sftp::test
