// The errors the SFTP client raises. Callers tell them apart by type: a refusal by the server
// (StatusError), the end of the channel (ConnectionClosed), input that does not follow the
// protocol (ProtocolError) and a handshake that got no answer in time (TimeoutError).
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace veldrin::sftp {

// The server answered with a STATUS whose code is not OK (nor end of file where that has a
// meaning of its own: the end of a READ or of a directory listing).
class StatusError : public std::runtime_error {
  public:
    StatusError(uint32_t code, std::string serverMessage);
    uint32_t code() const { return code_; }
    const std::string& serverMessage() const { return serverMessage_; }

  private:
    uint32_t code_;
    std::string serverMessage_;
};

// The channel closed or ended before the reply arrived, or a request was made on a closed channel.
class ConnectionClosed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server sent something that is not a valid answer: a malformed or oversized packet, an
// unknown packet type, a reply to a request that is not outstanding, a reply of the wrong kind.
class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server's answer is larger than the client holds (a directory listing beyond its bounds).
// The channel stays usable.
class LimitError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server did not answer the INIT in time.
class TimeoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The text of any error, for log lines: its what(), or a fixed text for a non-standard one.
std::string describeError(std::exception_ptr error);

}  // namespace veldrin::sftp
