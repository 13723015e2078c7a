#include "sftp-module/session/ModuleLog.h"

namespace veldrin::sftp {

const log::Logger& moduleLog() {
    static const log::Logger logger("dev.veldrin.helper.sftp", "sftp");
    return logger;
}

}  // namespace veldrin::sftp
