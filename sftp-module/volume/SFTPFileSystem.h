// The module's file system: recognises sftp resource URLs and turns each loaded resource into a
// new, independent volume. It keeps no state of its own.
#pragma once

#include <memory>

#include "platform/fs/FileSystem.h"

namespace veldrin::sftp {

class SFTPFileSystem : public fs::UnaryFileSystem {
  public:
    void probeResource(const std::shared_ptr<fs::Resource>& resource,
                       fs::Reply<fs::ProbeResult, fs::OptionalError> reply) override;
    void loadResource(const std::shared_ptr<fs::Resource>& resource, const fs::TaskOptions& options,
                      fs::Reply<fs::VolumePtr, fs::OptionalError> reply) override;
    void unloadResource(const std::shared_ptr<fs::Resource>& resource,
                        const fs::TaskOptions& options,
                        fs::Reply<fs::OptionalError> reply) override;
};

// The module's extension object: holds the one file system for the life of the process.
class SFTPExtension {
  public:
    SFTPExtension() : fileSystem_(std::make_shared<SFTPFileSystem>()) {}
    const std::shared_ptr<SFTPFileSystem>& fileSystem() const { return fileSystem_; }

  private:
    std::shared_ptr<SFTPFileSystem> fileSystem_;
};

}  // namespace veldrin::sftp
