// Names of the admin daemon's interface (VeldrinAdminProtocol.xml), for the daemon and its
// clients, and the names of its registration files.
#pragma once

namespace veldrin::protocol {

// Well-known bus name of the admin daemon on the system bus.
inline constexpr const char* kAdminBusName = "KX4TQ8WN2D.dev.veldrin.helper.admin";
inline constexpr const char* kAdminObjectPath = "/dev/veldrin/helper/admin";
inline constexpr const char* kAdminInterface = "dev.veldrin.helper.VeldrinAdminProtocol";
inline constexpr const char* kAdminVersion = "1";

// The polkit action a privileged request needs.
inline constexpr const char* kAdminAction = "dev.veldrin.helper.admin";

// Beside the helper: the declaration of the executables that may call the daemon.
inline constexpr const char* kAdminClientsFileName = "dev.veldrin.helper.admin.clients";

}  // namespace veldrin::protocol
