// Signal handling: termination signals end the loop of the host that installed its handlers,
// and a wake signal gets the loop thread out of libfuse's wait.
#pragma once

#include <pthread.h>

#include "platform/fuse/Core.h"

namespace veldrin::fuse {

// SIGTERM, SIGINT and SIGHUP end the loop of `core`; SIGPIPE is ignored.
void installTerminationHandlers(FuseHost::Core* core);
// The core goes away: the termination handlers no longer reach it (if it was theirs).
void releaseTerminationHandlers(FuseHost::Core* core);

// Installs the wake signal's handler, which does nothing; its delivery interrupts the wait.
void installWakeHandler();
// Interrupts `thread`'s wait with the wake signal.
void wake(pthread_t thread);

}  // namespace veldrin::fuse
