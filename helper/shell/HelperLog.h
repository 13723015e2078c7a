// The helper's logging: subsystem "dev.veldrin.helper", one category per mode that logs.
#pragma once

#include "platform/log/Log.h"

namespace veldrin::helper {

inline constexpr const char* kLogSubsystem = "dev.veldrin.helper";
inline constexpr const char* kAgentCategory = "agent";
inline constexpr const char* kAdminCategory = "admin";

// The agent's one process-wide logger, created on first use.
const log::Logger& agentLog();

// A logger of the admin category; the admin daemon holds one and hands copies on.
log::Logger makeAdminLog();

}  // namespace veldrin::helper
