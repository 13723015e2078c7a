#include "tests/window/WindowSupport.h"

#include <cstdlib>
#include <filesystem>

namespace veldrin::test {

void QtApplication::SetUp() {
    app_ = std::make_unique<QApplication>(argc_, argv_);
}

void QtApplication::TearDown() {
    app_.reset();
}

WindowWorld::WindowWorld() {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
}

WindowWorld::~WindowWorld() {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
}

helper::HelperStatus::Sources WindowWorld::sources() const {
    helper::HelperStatus::Sources sources{helper::AgentService(bundle.helper()),
                                          bundle.directory()};
    sources.fuse = [] { return helper::fuseProblem("/dev/null", {}, false); };
    sources.volumes = [] {
        const std::string ours = (std::filesystem::temp_directory_path() / kVolumePrefix).string();
        std::vector<helper::VolumeState> volumes;
        for (auto& volume : helper::userVolumes()) {
            if (volume.mountPoint.toStdString().rfind(ours, 0) == 0) volumes.push_back(volume);
        }
        return volumes;
    };
    return sources;
}

}  // namespace veldrin::test
