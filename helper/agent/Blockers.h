// The processes that keep a volume busy: every process with its working directory or an open file
// on the volume, with the application it belongs to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent/RunningApplications.h"

namespace veldrin::agent::Blockers {

struct Hit {
    std::int32_t pid = 0;
    std::string app;      // owning application, or the process name when there is none
    std::string process;  // the process's own name
    std::string what;     // the working directory, or the first open file on the volume

    bool operator==(const Hit&) const = default;
};

// Ancestors examined for the owning application, after the process itself.
inline constexpr int kAncestorBudget = 11;

// The blocking processes of the volume at the path (one trailing "/" ignored), sorted by
// application name. This process is never listed.
std::vector<Hit> on(const std::string& volume);
std::vector<Hit> on(const std::string& volume, const RunningApplications& apps);

// The wire form of a hit (protocol::BlockerLine).
std::string line(const Hit& hit);

// The path by which the process blocks the volume (given without trailing "/"): its working
// directory if that is on the volume, else its first open file there.
std::optional<std::string> blockingPath(pid_t pid, const std::string& volume);

// The first process, in ascending pid order and other than this one, that blocks the volume.
std::optional<pid_t> firstBlocker(const std::string& volume);

// The process's name: its application's localized name, else its short process name.
std::string name(pid_t pid, const RunningApplications& apps);

// The name of the regular application the process belongs to, walking up the parent chain.
std::optional<std::string> owningApp(pid_t pid, const RunningApplications& apps);

// Orders names as people expect in lists: case-insensitive, accents weighed lightly, runs of
// digits by their numeric value. Negative, zero or positive like strcmp.
int localizedStandardCompare(const std::string& a, const std::string& b);

}  // namespace veldrin::agent::Blockers
