#include "helper/shell/HelperStatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>

#include "helper/agent/Settings.h"
#include "helper/common/ModuleSetting.h"
#include "platform/mounts/MountTable.h"
#include "platform/mounts/VolumeRecord.h"

namespace veldrin::helper {

namespace {

bool isExecutable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

QString fuseText(FuseProblem problem) {
    switch (problem) {
        case FuseProblem::None:
            return {};
        case FuseProblem::NotInstalled:
            return QCoreApplication::translate("HelperStatus", "fuse3 ist nicht installiert.");
        case FuseProblem::DeviceNotAccessible:
            return QCoreApplication::translate("HelperStatus", "/dev/fuse ist nicht zugänglich.");
    }
    return {};
}

}  // namespace

FuseProblem fuseProblem(const std::string& device,
                        const std::vector<std::string>& programDirectories,
                        bool needsMountProgram) {
    bool hasMountProgram = false;
    for (const auto& directory : programDirectories) {
        // Empty entries, which splitting PATH can produce, are skipped; otherwise they would test
        // "/fusermount3" in the root folder.
        if (!directory.empty() && isExecutable(directory + "/fusermount3")) {
            hasMountProgram = true;
            break;
        }
    }
    // Decided before the device is tried: a caller that needs the mount program cannot mount
    // without it, even if the device opens.
    if (needsMountProgram && !hasMountProgram) return FuseProblem::NotInstalled;
    // A trial open lets the kernel decide on access; the descriptor is closed again at once.
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return FuseProblem::None;
    }
    // Without fuse3 there is neither the mount program nor the rule that opens the device to
    // users: installing it is the advice that helps.
    return hasMountProgram ? FuseProblem::DeviceNotAccessible : FuseProblem::NotInstalled;
}

FuseProblem fuseProblem() {
    std::vector<std::string> directories;
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        std::size_t start = 0;
        // With <=, a trailing colon still yields its empty entry: "/a:" gives "/a" and "", then
        // start is 4 and the loop ends.
        while (start <= list.size()) {
            auto colon = list.find(':', start);
            if (colon == std::string::npos) colon = list.size();
            directories.push_back(list.substr(start, colon - start));
            start = colon + 1;
        }
    }
    directories.push_back("/usr/bin");
    directories.push_back("/bin");
    // Root can mount without fusermount3, so only other users need it.
    return fuseProblem("/dev/fuse", directories, ::geteuid() != 0);
}

std::vector<VolumeState> userVolumes() {
    std::vector<VolumeState> volumes;
    for (const auto& entry : mounts::entries()) {
        if (entry.kernelType != "fuse.veldrinsftp" || !entry.userID ||
            *entry.userID != ::getuid()) {
            continue;
        }
        VolumeState volume{QString::fromStdString(entry.from), QString::fromStdString(entry.on),
                           std::nullopt, 0};
        if (auto state = mounts::recordedState(entry.device)) {
            volume.offline = state->offline;
            volume.since = state->since;
        }
        volumes.push_back(volume);
    }
    return volumes;
}

HelperStatus::HelperStatus(Sources sources, QObject* parent)
    : QObject(parent), sources_(std::move(sources)) {}

QString HelperStatus::problem() const {
    QStringList lines;
    if (registrationProblem_) lines << *registrationProblem_;
    if (!moduleProblem_.isEmpty()) lines << moduleProblem_;
    if (switchProblem_) lines << *switchProblem_;
    return lines.join(QLatin1Char('\n'));
}

ServiceStatus HelperStatus::readServiceStatus() const {
    // A serviceStatus function in the sources takes precedence over asking the agent.
    return sources_.serviceStatus ? sources_.serviceStatus() : sources_.agent.status();
}

void HelperStatus::refresh() {
    service_ = readServiceStatus();
    // The module's state is two file checks; reading it here keeps every change on this thread.
    auto module = agent::Settings::moduleStatus(sources_.bundleDirectory);
    FuseProblem fuse = sources_.fuse();
    moduleEnabled_ = module.installed && module.enabled && fuse == FuseProblem::None;
    if (!module.installed) {
        moduleProblem_ =
            QCoreApplication::translate("HelperStatus",
                                        "veldrin-sftp ist nicht neben dem Helper installiert (%1).")
                .arg(QString::fromStdString(sources_.bundleDirectory));
    } else {
        moduleProblem_ = fuseText(fuse);
    }
    if (moduleEnabled_) switchProblem_.reset();
    volumes_ = sources_.volumes ? sources_.volumes() : std::vector<VolumeState>{};
    emit changed();
}

void HelperStatus::registerIfNeeded() {
    ServiceStatus now = readServiceStatus();
    // Leaves an existing registration alone, including one still awaiting approval. Only a failure
    // emits changed(); after a success the new state shows at the next refresh().
    if (now == ServiceStatus::Enabled || now == ServiceStatus::RequiresApproval) return;
    if (auto error = sources_.agent.registerAgent()) {
        registrationProblem_ = QString::fromStdString(*error);
        emit changed();
    }
}

void HelperStatus::registerAgent() {
    if (auto error = sources_.agent.registerAgent())
        registrationProblem_ = QString::fromStdString(*error);
    else
        registrationProblem_.reset();
    refresh();
}

void HelperStatus::switchModuleOn() {
    std::string error;
    bool switched = agent::ModuleSetting::setSwitchedOn(true, error);
    // Stored before refresh(), which drops it again if the module turns out to be enabled.
    if (!switched) switchProblem_ = QString::fromStdString(error);
    refresh();
}

}  // namespace veldrin::helper
