// What every command group of the veldrin command shares: the message table, the streams, and
// the way a command fails (one line on standard error, non-zero exit status).
//
// Each group lives in its own file and adds its subcommands to the application with an
// add...Commands(app, context) function declared here.
#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/Messages.h"
#include "platform/errors/Errno.h"

namespace veldrin::cli {

struct Context {
    Messages messages;
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// A command's failure: the message is printed as one line, the process exits with `exitCode`.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& message, int exitCode = 1)
        : std::runtime_error(message), exitCode_(exitCode) {}
    // A failure whose exit status is a code of the system's numbering (1 for one outside 1..255).
    Failure(const std::string& message, err::Code code)
        : Failure(message, code.value() > 0 && code.value() < 256 ? code.value() : 1) {}
    int exitCode() const { return exitCode_; }

  private:
    int exitCode_;
};

// Reads one line from the context's input, without its line end. When the input is a
// terminal, `prompt` is shown on the error stream and the typing is not echoed (for secrets)
// or echoed (for answers). None at end of input.
std::optional<std::string> readLine(Context& context, const std::string& prompt, bool secret);

// True when the context reads the user's terminal (prompts are shown, answers can be asked for).
bool interactive(const Context& context);

// The server argument of a command as an sftp URL: an sftp:// URL as given, or the form sshfs
// and scp use, "[user@]host:[/path]", turned into "sftp://[user@]host[/path]" with a note on the
// error stream that shows the URL. Anything else fails with the URL's form.
std::string serverURL(const Context& context, const std::string& text);

// Fails with one clear line when this executable's declaration (its entitlements, which name the
// shared keychain group) is not beside it, as with a copy of the program outside its bundle.
void requireDeclaration(const Context& context);

// Command groups.
void addCredentialCommands(CLI::App& app, Context& context);

}  // namespace veldrin::cli
