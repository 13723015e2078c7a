// The Secret Service of the credentials tests: one per test process, started before the first
// test and stopped after the last.
#pragma once

#include "tests/fixtures/SecretService.h"

namespace veldrin::test {

SecretService& secretService();

}  // namespace veldrin::test
