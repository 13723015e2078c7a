// What the status window shows: whether the agent is registered with the session bus, whether
// the file-system module can mount, and the problem line under the two. Lives on the GUI thread;
// every change is announced with changed().
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/shell/ServiceRegistration.h"

namespace veldrin::helper {

// Why the module cannot mount through FUSE, as far as the helper can tell.
enum class FuseProblem {
    None,
    NotInstalled,         // fusermount3 is missing (so is, in practice, the rest of fuse3)
    DeviceNotAccessible,  // the FUSE device cannot be opened
};

// The device is opened for reading and writing, as a mount does. Users other than root mount
// through fusermount3, looked for in `programDirectories`; root mounts without it.
FuseProblem fuseProblem(const std::string& device,
                        const std::vector<std::string>& programDirectories, bool needsMountProgram);
// The same for this process: /dev/fuse, the folders of PATH plus /usr/bin and /bin.
FuseProblem fuseProblem();

// One of the user's volumes, as the status window lists it: where it comes from, where it is
// mounted, and the state of its server as its module last recorded it.
struct VolumeState {
    QString url;
    QString mountPoint;
    std::optional<bool> offline;  // none: the module has not recorded a state
    qint64 since = 0;             // seconds since 1970, when offline
    bool operator==(const VolumeState&) const = default;
};

// The user's Veldrin volumes in the mount table, with their recorded state.
std::vector<VolumeState> userVolumes();

class HelperStatus : public QObject {
    Q_OBJECT

  public:
    struct Sources {
        Sources(AgentService agentService, std::string bundleFolder)
            : agent(std::move(agentService)), bundleDirectory(std::move(bundleFolder)) {}

        AgentService agent;
        // The folder in which the module's executable is looked for (the helper's own folder).
        std::string bundleDirectory;
        std::function<FuseProblem()> fuse = [] { return fuseProblem(); };
        // Reads the registration's state; empty reads agent.status(). The session bus never asks
        // for approval, so only a replacement here can show that state.
        std::function<ServiceStatus()> serviceStatus;
        // Reads the user's volumes.
        std::function<std::vector<VolumeState>()> volumes = [] { return userVolumes(); };
    };

    explicit HelperStatus(Sources sources, QObject* parent = nullptr);

    ServiceStatus service() const { return service_; }
    // The module is installed, switched on, and FUSE is usable.
    bool moduleEnabled() const { return moduleEnabled_; }
    // The lines under the rows: the last failed registration (kept until a registration
    // succeeds) and why the module cannot mount (as of the last refresh). Empty when neither.
    QString problem() const;
    // The user's volumes as of the last refresh.
    const std::vector<VolumeState>& volumes() const { return volumes_; }

    // Reads the registration and the module's state again.
    void refresh();
    // Registers the agent unless it is registered (or waits for approval). A failure goes to
    // the problem line; a success leaves the line as it was.
    void registerIfNeeded();
    // Registers the agent again; clears the registration's problem on success; then refresh().
    void registerAgent();
    // Switches the module on (the user's switch), then refresh().
    void switchModuleOn();

  signals:
    void changed();

  private:
    ServiceStatus readServiceStatus() const;

    Sources sources_;
    ServiceStatus service_ = ServiceStatus::NotRegistered;
    bool moduleEnabled_ = false;
    std::optional<QString> registrationProblem_;
    QString moduleProblem_;
    std::vector<VolumeState> volumes_;
    // Why switching the module on failed; kept until the module can mount, since the window
    // reads the state again every second.
    std::optional<QString> switchProblem_;
};

}  // namespace veldrin::helper
