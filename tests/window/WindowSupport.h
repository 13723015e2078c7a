// Support for the status window's tests: one QApplication per test program, and the private
// folders and bundle a window under test reads.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>

#include "helper/shell/HelperStatus.h"
#include "tests/agent/AgentTestSupport.h"

namespace veldrin::test {

// Creates the application before the first test (with the platform plugin chosen by
// QT_QPA_PLATFORM as set by then) and destroys it after the last.
class QtApplication : public ::testing::Environment {
  public:
    void SetUp() override;
    void TearDown() override;

  private:
    int argc_ = 1;
    char name_[16] = "window_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Private data and configuration folders (set as XDG_DATA_HOME and XDG_CONFIG_HOME while the
// object lives) and a bundle holding a copy of the helper, whose declared client is this test.
struct WindowWorld {
    WindowWorld();
    ~WindowWorld();

    TempDir data{"veldrin-window-data"}, config{"veldrin-window-config"};
    TestBundle bundle{{selfExecutable()}};

    // The window's sources: the bundle's helper as the agent, the bundle as the module's folder,
    // FUSE usable (probed on /dev/null, which opens like a usable device), and of the user's
    // volumes only those the window tests mount (on folders named kVolumePrefix...): tests that
    // run beside them mount volumes of the same user.
    helper::HelperStatus::Sources sources() const;
    static constexpr const char* kVolumePrefix = "veldrin-window-volume";
    // The module's executable beside the helper.
    void installModule() const { bundle.installModule("/bin/true"); }
};

}  // namespace veldrin::test
