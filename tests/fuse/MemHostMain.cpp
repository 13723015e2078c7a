// Mounts an in-memory volume the way the module executable mounts its volume, as a process of
// its own: probe and load, activate, mount, serve until unmounted or signalled, deactivate.
// Prints "mounted" once the mount exists and, at the end, how often each lifecycle step ran.
//
//   veldrin-fuse-memhost [--detach] <mount point> <resource URL>
//
// With --detach it leaves its session and terminal after "mounted", as the module does.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/fuse/FuseHost.h"
#include "tests/fuse/MemoryVolume.h"

using namespace veldrin;

int main(int argc, char** argv) {
    bool detach = argc == 4 && std::string(argv[1]) == "--detach";
    if (detach) {
        --argc;
        ++argv;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [--detach] <mount point> <url>\n", argv[0]);
        return 64;
    }
    auto volume = std::make_shared<fuse::test::MemoryVolume>();
    volume->addFile("hello.txt", "hello");
    auto fileSystem = std::make_shared<fuse::test::MemoryFileSystem>(volume);
    {
        fuse::FuseHost host(fileSystem, std::make_shared<fs::GenericURLResource>(argv[2]));
        if (auto e = host.probeAndLoad()) {
            std::printf("error %d\n", e->code().value());
            return 2;
        }
        if (auto e = host.activate()) {
            std::printf("error %d\n", e->code().value());
            return 2;
        }
        host.installSignalHandlers();
        if (auto e = host.mount(argv[1])) {
            std::printf("error %d\n", e->code().value());
            return 2;
        }
        std::printf("mounted\n");
        std::fflush(stdout);
        if (detach) fuse::FuseHost::detachFromTerminal();
        const err::Code result = host.loop();
        host.deactivate();
        std::printf("loop %d\n", result.value());
        std::fflush(stdout);
    }
    std::printf("activate %d deactivate %d mount %d unmount %d unload %d\n",
                volume->calls("activate"), volume->calls("deactivate"), volume->calls("mount"),
                volume->calls("unmount"), fileSystem->unloads.load());
    std::fflush(stdout);
    return 0;
}
