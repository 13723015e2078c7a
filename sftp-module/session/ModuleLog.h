// The one logger of the file-system module: subsystem "dev.veldrin.helper.sftp", category "sftp".
#pragma once

#include "platform/log/Log.h"

namespace veldrin::sftp {

// Created on first use; safe to call from any thread.
const log::Logger& moduleLog();

}  // namespace veldrin::sftp
