// Calls the agent's "version" from a separate executable, so that tests can call as another
// program or another user. Prints the version, or the D-Bus error name on standard error and
// exits with 1.
#include <sdbus-c++/sdbus-c++.h>
#include <cstdio>
#include <string>

#include "shared/HelperProtocol.h"

int main() {
    using namespace veldrin::protocol;
    try {
        auto bus = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*bus, kAgentBusName, kAgentObjectPath);
        std::string version;
        proxy->callMethod("version").onInterface(kAgentInterface).storeResultsTo(version);
        std::printf("%s\n", version.c_str());
        return 0;
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "%s\n", e.getName().c_str());
        return 1;
    }
}
