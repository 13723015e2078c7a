// The error code a failed remote step reports to the file-system host.
//
// Rules, first match wins:
//  1. a PosixError: its own code, no log line;
//  2. an SFTP status error whose code is in the table (2 no such file -> ENOENT, 3 permission
//     denied -> EACCES, 6 no connection and 7 connection lost -> ENOTCONN, 8 unsupported ->
//     ENOTSUP); any other status falls under rule 6;
//  3. the channel closed before the reply (sftp::ConnectionClosed): ENOTCONN;
//  4. a listing beyond its bounds (sftp::LimitError): EFBIG;
//  5. a server that left a request unanswered too long (sftp::TimeoutError): ETIMEDOUT;
//  6. anything else, an empty exception_ptr and an exception not derived from std::exception
//     included: EIO, with the error-level log line "unerwarteter Fehler: %{public}s" (the
//     exception's what(), or "unbekannter Fehler" when there is none).
// Rules 1 to 5 write no log line. Codes are in the system's numbering (veldrin::err). Stateless,
// callable from any thread.
#pragma once

#include <exception>

#include "platform/errors/Errno.h"

namespace veldrin::sftp {

err::Code posix(const std::exception& error);
// The same for a caught exception of any type.
err::Code posix(std::exception_ptr error);

}  // namespace veldrin::sftp
