// The check that stands in for a code-signing requirement on a peer: a caller on the bus is
// admitted only when it runs as our own user and its executable is one of those the bundle
// declares as clients.
//
// The declaration is a text file, one executable per line; blank lines and lines starting with
// "#" are ignored. A relative entry names a file beside the declaration itself (the bundle
// directory). Entries are compared as exact, fully resolved paths, never by name.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace veldrin::dbus {

// The well-known error name a refused caller gets.
inline constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

struct Credentials {
    uid_t uid = 0;
    pid_t pid = 0;
};

class ClientDeclaration {
  public:
    ClientDeclaration() = default;
    explicit ClientDeclaration(std::vector<std::string> executables);

    // Reads a declaration file. A missing or unreadable file declares nobody. Entries whose file
    // does not exist are left out.
    static ClientDeclaration load(const std::string& file);

    // True if the path, fully resolved, is one of the declared executables.
    bool declares(const std::string& executable) const;

    const std::vector<std::string>& executables() const { return executables_; }

  private:
    std::vector<std::string> executables_;  // resolved, absolute
};

class PeerCheck {
  public:
    // Uses the given connection to ask the bus daemon about callers; the connection must outlive
    // the check.
    PeerCheck(sdbus::IConnection& bus, ClientDeclaration clients);
    ~PeerCheck();
    PeerCheck(const PeerCheck&) = delete;
    PeerCheck& operator=(const PeerCheck&) = delete;

    // The caller's credentials as the bus daemon reports them, or none when the connection is
    // gone or the daemon does not answer.
    std::optional<Credentials> credentials(const std::string& sender) const;

    // True if the connection named by the unique bus name is admitted. Never throws.
    bool admits(const std::string& sender) const;

  private:
    // Set at construction and never changed. daemon_'s calls go out on the owner's connection,
    // so the check is used only from the thread that runs that connection's event loop (the
    // agent's bus thread).
    std::unique_ptr<sdbus::IProxy> daemon_;
    const ClientDeclaration clients_;
    const uid_t ownUid_;
};

}  // namespace veldrin::dbus
