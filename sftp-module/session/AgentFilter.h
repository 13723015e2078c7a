// The user's ssh-agent with only some of its keys shown: for IdentitiesOnly, where a login may
// offer an agent's key only when it is one of the configured IdentityFiles (or their
// certificates), as OpenSSH's client does.
//
// libssh talks the agent protocol to one end of a socket pair (ssh_set_agent_socket); a thread
// of the filter answers the list of identities with the allowed ones and passes every other
// request (the signatures) on to the agent at SSH_AUTH_SOCK. The filter neither touches the SSH
// session nor holds a lock; every wait on the agent is bounded.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace veldrin::sftp {

class AgentFilter {
  public:
    // `allowed`: the keys that may be shown, as the base64 of their wire form (the middle field
    // of a .pub line). None when no socket pair can be made.
    static std::unique_ptr<AgentFilter> start(std::string agentSocket,
                                              std::set<std::string> allowed);
    ~AgentFilter();
    AgentFilter(const AgentFilter&) = delete;
    AgentFilter& operator=(const AgentFilter&) = delete;

    // A new descriptor of libssh's end, for ssh_set_agent_socket (the session owns it).
    int takeClientEnd();
    // The base64 wire form of the public key in a .pub or -cert.pub file; empty when unreadable.
    static std::string publicKeyOfFile(const std::string& path);

  private:
    AgentFilter(std::string agentSocket, std::set<std::string> allowed, int ours, int theirs);
    void serve();

    std::string agentSocket_;
    std::set<std::string> allowed_;
    int ours_ = -1;
    int theirs_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace veldrin::sftp
