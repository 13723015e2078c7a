// A failure that carries nothing but an error code in the system's numbering (veldrin::err).
// Thrown where a step decides the code itself (the connection's failures, checks of the volume);
// the error mapping passes it through unchanged.
#pragma once

#include <stdexcept>

#include "platform/errors/Errno.h"

namespace veldrin {

class PosixError : public std::runtime_error {
  public:
    explicit PosixError(err::Code code) : std::runtime_error(err::describe(code)), code_(code) {}
    err::Code code() const { return code_; }

  private:
    err::Code code_;
};

}  // namespace veldrin
