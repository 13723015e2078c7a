// The error code a failed remote step reports to the file-system host.
//
// Rules, first match wins:
//  1. a PosixError: its own code, no log line;
//  2. an SFTP status error whose code is in the table (2 no such file -> ENOENT, 3 permission
//     denied -> EACCES, 6 no connection and 7 connection lost -> ENOTCONN, 8 unsupported ->
//     ENOTSUP);
//  3. the channel closed before the reply (sftp::ConnectionClosed): ENOTCONN;
//  4. anything else: EIO, with the error-level log line "unerwarteter Fehler: %{public}s".
// Codes are in the system's numbering (veldrin::err). Stateless, callable from any thread.
#pragma once

#include <exception>

namespace veldrin::sftp {

int posix(const std::exception& error);
// The same for a caught exception of any type (a non-standard one falls under rule 4).
int posix(std::exception_ptr error);

}  // namespace veldrin::sftp
