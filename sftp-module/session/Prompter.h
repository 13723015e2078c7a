// Asking the user for what the server wants and the keychain does not hold: a password, a key's
// passphrase, or the questions of a keyboard-interactive login (a one-time code among them).
//
// A prompter stands for whoever started the connection: a terminal, or the desktop agent's
// dialog. Without one, authentication fails and names what the server asked for.
#pragma once

#include <chrono>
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
    // Whether the answer works again (a password, a passphrase) and may be offered for keeping
    // in the keychain; never for keyboard-interactive answers (a one-time code among them).
    bool reusable = false;
    std::string account;      // user@host:port of the volume
    std::string name;         // keyboard-interactive: the server's title; passphrase: the file
    std::string instruction;  // keyboard-interactive: the server's instruction
    std::vector<PromptQuestion> questions;
};

struct PromptReply {
    std::vector<std::string> answers;  // one per question, in order
    bool remember = false;             // the user asked to keep a reusable answer
};

class Prompter {
  public:
    virtual ~Prompter() = default;
    // The user's answers; none when the user cancelled, did not answer in time or cannot be
    // asked.
    virtual std::optional<PromptReply> ask(const PromptRequest& request) = 0;
};

// Asks on the process's controlling terminal (/dev/tty), without echo unless the server allows
// it; nobody to ask (none) once the process has no terminal (detached in the background).
// The server's texts are shown with their control characters escaped. Offers no keeping.
class TerminalPrompter : public Prompter {
  public:
    std::optional<PromptReply> ask(const PromptRequest& request) override;
};

// Asks in the helper's dialog ("veldrin-helper --ask", shared/AskProtocol.h), run as a child
// process on the session's display. The child gets `timeout` to answer and is killed a little
// after it; a reply that does not come in that time is no answer.
class DialogPrompter : public Prompter {
  public:
    DialogPrompter(std::string program, std::chrono::seconds timeout);
    std::optional<PromptReply> ask(const PromptRequest& request) override;

  private:
    std::string program_;
    std::chrono::seconds timeout_;
};

// Asks on the terminal while the process has one (and `terminalFirst`), else in the dialog when
// a display is set (DISPLAY or WAYLAND_DISPLAY) and the program exists; else nobody is asked.
// Decided at each question: a module that went to the background after mounting asks its
// reconnection questions in the dialog.
class SessionPrompter : public Prompter {
  public:
    SessionPrompter(bool terminalFirst, std::string dialogProgram,
                    std::chrono::seconds timeout = std::chrono::seconds(120));
    std::optional<PromptReply> ask(const PromptRequest& request) override;

  private:
    bool terminalFirst_;
    TerminalPrompter terminal_;
    DialogPrompter dialog_;
    std::string program_;
};

// Whether the process's environment names a display a dialog can be shown on.
bool hasDisplay();

// The prompter every new connection of this process starts with (none at first).
void setProcessPrompter(std::shared_ptr<Prompter> prompter);
std::shared_ptr<Prompter> processPrompter();

}  // namespace veldrin::sftp
