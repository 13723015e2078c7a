// The FUSE host: drives one volume of a unary file system through the Linux kernel with the
// FUSE 3 low-level API.
//
// The steps are separate so that the module executable can report an activation error before
// anything is mounted, and detach after the mount exists:
//
//     FuseHost host(fileSystem, resource);
//     if (auto e = host.probeAndLoad()) ...;             // probe, then load: the volume exists
//     if (auto e = host.activate()) ...;                 // the volume connects; root item known
//     if (auto e = host.mount(mountPoint, options)) ...; // kernel mount; no request served yet
//     host.installSignalHandlers();                      // SIGTERM/SIGINT/SIGHUP end the loop
//     // write the status line, detach (see detachFromTerminal)
//     host.loop();                                       // serves until unmounted or signalled
//     host.deactivate();                                 // volume unmount, deactivate, unload
//
// Every volume operation gets a Reply that may be called later from any thread; the FUSE
// thread returns at once. A reply that the volume drops without calling it answers the kernel
// with EIO, so no kernel request is left waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/fs/FileSystem.h"

namespace veldrin::fuse {

// How the volume is mounted.
struct MountOptions {
    // The mount table shows "fuse.<subtype>" as the type.
    std::string subtype = "veldrinsftp";
    // Further mount options as given with -o ("ro", "allow_other", "max_read=65536", ...);
    // each element may itself be a comma-separated list. Unknown options fail the mount.
    std::vector<std::string> options;
    // Logs every kernel request (libfuse's debug output on standard error).
    bool debug = false;
};

// How the request loop runs.
struct LoopOptions {
    // FUSE worker threads. They only hand requests to the volume and return, so a few threads
    // keep many requests in flight.
    unsigned maxThreads = 16;
    unsigned maxIdleThreads = 8;
    // One /dev/fuse descriptor per worker thread.
    bool cloneFd = true;
};

// Kernel cache lifetimes, in seconds.
//
// Names live five seconds: the volume itself trusts a directory listing for five seconds when it
// answers a lookup, so a name the kernel keeps that long is no staler than what the volume would
// say, and an unlink, rename or open of a name just seen costs no lookup on the server.
// Attributes and absences (negative entries) live one second: asking again is cheap (the volume
// answers attributes from its own cache), and another client's change of a size or a new name
// then shows here within a second. Changes made through this mount update the kernel's caches
// directly.
struct CacheTimeouts {
    double entry = 5.0;
    double attributes = 1.0;
    double negative = 1.0;
};

class FuseHost {
  public:
    FuseHost(std::shared_ptr<fs::UnaryFileSystem> fileSystem,
             std::shared_ptr<fs::GenericURLResource> resource, fs::TaskOptions taskOptions = {});
    // Ends the loop if it runs, unmounts if still mounted, and deactivates the volume if that
    // has not happened yet.
    ~FuseHost();
    FuseHost(const FuseHost&) = delete;
    FuseHost& operator=(const FuseHost&) = delete;

    // Probes the resource (EINVAL when the file system does not recognise it) and loads it.
    fs::OptionalError probeAndLoad();
    // Activates the loaded volume and takes its root item as FUSE node 1.
    fs::OptionalError activate();
    // Asks the volume to mount, then mounts it on `mountPoint` through the kernel with
    // fsname=<resource URL> and subtype=<options.subtype>.
    fs::OptionalError mount(const std::string& mountPoint, const MountOptions& options = {});
    // SIGTERM, SIGINT and SIGHUP end the loop (whichever thread receives them). SIGPIPE is
    // ignored.
    void installSignalHandlers();
    // Serves kernel requests until the file system is unmounted, requestExit() is called or a
    // handled signal arrives. Then waits briefly for the volume's outstanding replies and takes
    // the mount away (a lazy detach when it is still mounted; never a forced unmount).
    // Returns none (0), or a system error code when the loop failed.
    err::Code loop(const LoopOptions& options = {});
    // Ends the loop; callable from any thread.
    void requestExit();
    // Unmounts the volume from the kernel if it is still mounted, then asks the volume to
    // unmount and deactivate, and unloads the resource. Runs once; later calls do nothing.
    void deactivate();

    // Detaches the running process from its terminal and session without forking (the volume
    // may already run threads): a new session, "/" as working directory and standard input,
    // output and error on /dev/null.
    static void detachFromTerminal();

    // The -o text for the kernel: fsname and subtype first, then the caller's options. Commas
    // and backslashes inside the URL are escaped with a backslash.
    static std::string mountOptionText(const std::string& url, const MountOptions& options);
    // The value of the last max_read=N among the options (0 when none is given or it is no
    // number).
    static std::uint32_t maxReadOption(const MountOptions& options);

    fs::VolumePtr volume() const;
    std::string mountPoint() const;
    // Set before mount().
    void setCacheTimeouts(const CacheTimeouts& timeouts);

    // Kernel requests handed to the volume and not answered yet.
    std::size_t outstandingRequests() const;

    // Everything the kernel callbacks and the volume's replies reach. Shared with every
    // outstanding request, so a reply that arrives after the host is gone still finds it.
    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace veldrin::fuse
