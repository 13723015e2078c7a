// Registration of the agent with the session bus: the agent is registered when the user's
// session services folder ($XDG_DATA_HOME/dbus-1/services, else ~/.local/share/dbus-1/services)
// holds its activation file naming the agent's executable. The bus then starts
// "<executable> --agent" on the first call to the agent's name.
#pragma once

#include <optional>
#include <string>

namespace veldrin::helper {

// The states of a registration, numbered as the other platform's service manager numbers them.
// On Linux nothing asks for approval, so RequiresApproval is never read from the disk; the status
// window still shows it for completeness.
enum class ServiceStatus : int {
    NotRegistered = 0,
    Enabled = 1,
    RequiresApproval = 2,
    NotFound = 3,
};

class AgentService {
  public:
    // The agent started by the registration: `executable --agent`. Without an argument, this
    // process's own executable (the helper is the agent in another mode).
    AgentService();
    explicit AgentService(std::string executable);

    // The folder the session bus reads activation files from for this user.
    static std::string servicesDirectory();
    // The agent's activation file in that folder.
    static std::string activationFile();

    // NotFound when the agent's executable is not installed (missing or not executable);
    // Enabled when the activation file exists and names this executable; otherwise
    // NotRegistered (also when the file names another program: registering replaces it).
    ServiceStatus status() const;

    // Writes the activation file for this executable in one step (temporary file, then rename),
    // creating the folder when missing. On failure returns the system's reason.
    std::optional<std::string> registerAgent() const;

    const std::string& executable() const { return executable_; }

    // The activation file's text for an executable, its path quoted for the bus's Exec parser
    // when it holds spaces or quotes.
    static std::string activationText(const std::string& executable);
    // The program an activation file's Exec line starts, unquoted; none without an Exec line.
    static std::optional<std::string> executableOf(const std::string& text);

  private:
    std::string executable_;
};

}  // namespace veldrin::helper
