#include "helper/common/HelperLog.h"

namespace veldrin::helper {

const log::Logger& agentLog() {
    static const log::Logger logger(kLogSubsystem, kAgentCategory);
    return logger;
}

void logAgentToFile() {
    log::logToStateFile(kAgentLogFile, true);
}

log::Logger makeAdminLog() {
    return log::Logger(kLogSubsystem, kAdminCategory);
}

}  // namespace veldrin::helper
