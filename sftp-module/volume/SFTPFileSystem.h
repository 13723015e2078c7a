// The module's file system: recognises sftp resource URLs and turns each loaded resource into a
// new, independent volume. Its only state is whom to tell when a volume's server goes and comes.
#pragma once

#include <memory>

#include "platform/fs/FileSystem.h"
#include "sftp-module/session/Connection.h"

namespace veldrin::sftp {

class SFTPFileSystem : public fs::UnaryFileSystem {
  public:
    // Given to the connection of every volume loaded afterwards (Connection::setLinkListener).
    void setLinkListener(Connection::LinkListener listener) { linkListener_ = std::move(listener); }

    void probeResource(const std::shared_ptr<fs::Resource>& resource,
                       fs::Reply<fs::ProbeResult, fs::OptionalError> reply) override;
    void loadResource(const std::shared_ptr<fs::Resource>& resource, const fs::TaskOptions& options,
                      fs::Reply<fs::VolumePtr, fs::OptionalError> reply) override;
    void unloadResource(const std::shared_ptr<fs::Resource>& resource,
                        const fs::TaskOptions& options,
                        fs::Reply<fs::OptionalError> reply) override;

  private:
    // Set before the first load, read by loads (which the host runs one at a time).
    Connection::LinkListener linkListener_;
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
