#include "sftp-module/volume/SFTPFileSystem.h"

#include "sftp-module/volume/VolumeOptions.h"

#include "platform/errors/Errno.h"
#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/session/ResourceURL.h"
#include "sftp-module/volume/SFTPVolume.h"
#include "shared/Paths.h"

namespace veldrin::sftp {
namespace {

// A resource that is not a generic URL and a text that does not parse both give none, so callers
// need only one test.
std::optional<ResourceURL> urlOf(const std::shared_ptr<fs::Resource>& resource) {
    auto generic = std::dynamic_pointer_cast<fs::GenericURLResource>(resource);
    if (!generic) return std::nullopt;
    return ResourceURL::parse(generic->url());
}

}  // namespace

void SFTPFileSystem::probeResource(const std::shared_ptr<fs::Resource>& resource,
                                   fs::Reply<fs::ProbeResult, fs::OptionalError> reply) {
    auto url = urlOf(resource);
    if (!url || !url->scheme || !url->host) {
        reply(fs::ProbeResult::notRecognized(), std::nullopt);
        return;
    }
    if (!paths::isSftpScheme(*url->scheme)) {
        reply(fs::ProbeResult::notRecognized(), std::nullopt);
        return;
    }
    reply(fs::ProbeResult::usable(*url->host, fs::ContainerIdentifier{stableUUID(*url)}),
          std::nullopt);
}

void SFTPFileSystem::loadResource(const std::shared_ptr<fs::Resource>& resource,
                                  const fs::TaskOptions& options,
                                  fs::Reply<fs::VolumePtr, fs::OptionalError> reply) {
    auto url = urlOf(resource);
    // The scheme is not tested again here; only the probe refuses other schemes.
    if (!url || !url->host) {
        reply(nullptr, fs::errorForPOSIXError(err::kEINVAL));
        return;
    }
    std::string invalid;
    auto settings = connectionSettings(options.options, &invalid);
    if (!settings) {
        moduleLog().error("ungueltige Option %{public}s", invalid);
        reply(nullptr, fs::errorForPOSIXError(err::kEINVAL));
        return;
    }
    moduleLog().notice("lade %{public}s", url->absoluteString);
    // Account and identity come from the URL as written; user and port it leaves out may come
    // from the user's SSH client configuration at connect time.
    auto connection =
        std::make_shared<Connection>(*url->host, url->connectionPort(), url->connectionUser(),
                                     url->user.has_value(), url->port.has_value());
    connection->configure(*settings);
    if (linkListener_) connection->setLinkListener(linkListener_);
    auto volume =
        std::make_shared<SFTPVolume>(connection, url->path, fs::FileName::fromString(*url->host));
    reply(volume, std::nullopt);
}

void SFTPFileSystem::unloadResource(const std::shared_ptr<fs::Resource>&, const fs::TaskOptions&,
                                    fs::Reply<fs::OptionalError> reply) {
    // Nothing is held here per resource: each volume owns its connection and closes it in
    // deactivate.
    reply(std::nullopt);
}

}  // namespace veldrin::sftp
