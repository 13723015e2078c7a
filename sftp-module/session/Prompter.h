// Asking the user for what the server wants and the keychain does not hold: a password, a key's
// passphrase, or the questions of a keyboard-interactive login (a one-time code among them).
//
// A prompter stands for whoever started the connection: a terminal, or the desktop agent's
// dialog. Without one, authentication fails and names what the server asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veldrin::sftp {

struct PromptQuestion {
    std::string text;   // as the server (or the key's file name) words it
    bool echo = false;  // true only when the server allows the answer to be shown
};

struct PromptRequest {
    enum class Kind { Password, Passphrase, KeyboardInteractive };
    Kind kind = Kind::Password;
    std::string account;      // user@host:port of the volume
    std::string name;         // keyboard-interactive: the server's title; passphrase: the file
    std::string instruction;  // keyboard-interactive: the server's instruction
    std::vector<PromptQuestion> questions;
};

class Prompter {
  public:
    virtual ~Prompter() = default;
    // One answer per question, in order; none when the user cancelled or cannot be asked.
    virtual std::optional<std::vector<std::string>> ask(const PromptRequest& request) = 0;
};

// Asks on the process's controlling terminal (/dev/tty), without echo unless the server allows
// it; nobody to ask (none) once the process has no terminal (detached in the background).
class TerminalPrompter : public Prompter {
  public:
    std::optional<std::vector<std::string>> ask(const PromptRequest& request) override;
};

// The prompter every new connection of this process starts with (none at first).
void setProcessPrompter(std::shared_ptr<Prompter> prompter);
std::shared_ptr<Prompter> processPrompter();

}  // namespace veldrin::sftp
