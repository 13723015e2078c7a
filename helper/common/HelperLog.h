// The helper's logging: subsystem "dev.veldrin.helper", one category per mode that logs.
#pragma once

#include "platform/log/Log.h"

namespace veldrin::helper {

inline constexpr const char* kLogSubsystem = "dev.veldrin.helper";
inline constexpr const char* kAgentCategory = "agent";
inline constexpr const char* kAdminCategory = "admin";

// The agent's log file on a machine without a journal, in $XDG_STATE_HOME/veldrin/ beside the
// module's "veldrin-sftp.log".
inline constexpr const char* kAgentLogFile = "veldrin-agent.log";

// The agent's one process-wide logger, created on first use.
const log::Logger& agentLog();

// Without a journal, the agent's lines go to its log file (kAgentLogFile) as well as to standard
// error, which the bus that started the agent leaves wherever its own goes (often nowhere).
void logAgentToFile();

// A logger of the admin category; the admin daemon holds one and hands copies on.
log::Logger makeAdminLog();

}  // namespace veldrin::helper
