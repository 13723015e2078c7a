// The mount options that belong to the volume rather than to the kernel's FUSE mount:
//
//   request_timeout=SECONDS  how long a request may wait for the server's answer (default 60)
//   max_entries=COUNT        the most entries a folder listing may have (default 2,000,000)
//   channels=N               SFTP channels on the one SSH connection, 1 to 8 (default 4): one
//                            for names, the others for the files' data
//
// Every other option goes to the FUSE mount as it was given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sftp-module/session/Connection.h"

namespace veldrin::sftp {

struct SplitOptions {
    std::vector<std::string> volume;  // name=value, one each
    std::vector<std::string> mount;   // for the FUSE mount, one each
};

// Splits -o values (each may hold several options separated by commas) into the volume's and
// the mount's.
SplitOptions splitMountOptions(const std::vector<std::string>& options);

// The connection settings that the volume's options ask for; absent when one of them is not a
// valid value (the option's text is put into `invalid`).
std::optional<ConnectionSettings> connectionSettings(const std::vector<std::string>& options,
                                                     std::string* invalid = nullptr);

}  // namespace veldrin::sftp
