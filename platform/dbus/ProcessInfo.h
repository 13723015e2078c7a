// What the kernel tells about other processes, read from /proc: the stand-in for the process
// information calls of the other platform. Every call answers "nothing" (empty, none) when the
// process has ended or may not be inspected; none of them throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veldrin::proc {

// Every process identifier currently listed in /proc, in ascending order.
std::vector<pid_t> allPIDs();

// The process's current working directory.
std::optional<std::string> currentDirectory(pid_t pid);

// The paths of the process's open descriptors that name file-system objects (not sockets,
// pipes or anonymous inodes), in descriptor order.
std::vector<std::string> openFiles(pid_t pid);

// The short process name (/proc/<pid>/comm), empty when unreadable.
std::string name(pid_t pid);

// The parent's process identifier.
std::optional<pid_t> parent(pid_t pid);

// The process's start time in clock ticks since boot: with the pid it names one process for the
// life of the system, so comparing it before and after a read rules out a reused pid.
std::optional<std::uint64_t> startTime(pid_t pid);

// The absolute path of the process's executable.
std::optional<std::string> executable(pid_t pid);

}  // namespace veldrin::proc
