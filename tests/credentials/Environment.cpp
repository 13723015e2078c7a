#include "tests/credentials/Environment.h"

#include <gtest/gtest.h>

#include <memory>

namespace veldrin::test {
namespace {

std::unique_ptr<SecretService> service;

class SecretServiceEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { service = std::make_unique<SecretService>(); }
    void TearDown() override { service.reset(); }
};

[[maybe_unused]] auto* const registered =
    ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment);

}  // namespace

SecretService& secretService() {
    return *service;
}

}  // namespace veldrin::test
