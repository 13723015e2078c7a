#include "sftp-module/session/Prompter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "sftp-module/session/ModuleLog.h"
#include "shared/AskProtocol.h"

extern char** environ;

namespace veldrin::sftp {

namespace {

std::mutex processMutex;
std::shared_ptr<Prompter> processDefault;

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Reads byte by byte up to the newline, which is consumed but not returned. Just pressing Enter
// gives an empty string; end of input or an error before the newline gives none, even if some
// characters had arrived.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') break;
        if (c != '\r') line += c;
    }
    return line;
}

}  // namespace

std::optional<PromptReply> TerminalPrompter::ask(const PromptRequest& request) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::string> answers;
    // The server's texts never reach the terminal as control sequences.
    if (!request.name.empty() && request.kind == PromptRequest::Kind::KeyboardInteractive) {
        writeAll(fd, ask::printableText(request.name) + "\n");
    }
    if (!request.instruction.empty()) {
        writeAll(fd, ask::printableText(request.instruction, true) + "\n");
    }
    bool ok = true;
    for (const auto& q : request.questions) {
        // Echo goes off before the question shows: an answer typed the moment it appears must
        // neither be echoed nor thrown away by the flush of what was typed ahead of it.
        termios saved{};
        bool quiet = false;
        if (!q.echo && ::tcgetattr(fd, &saved) == 0) {
            termios off = saved;
            off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet = ::tcsetattr(fd, TCSAFLUSH, &off) == 0;
        }
        writeAll(fd, ask::printableText(q.text));
        auto answer = readLine(fd);
        if (quiet) {
            ::tcsetattr(fd, TCSADRAIN, &saved);
            writeAll(fd, "\n");
        }
        if (!answer) {
            ok = false;
            break;
        }
        answers.push_back(std::move(*answer));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return PromptReply{std::move(answers), false};
}

namespace {

const char* kindName(PromptRequest::Kind kind) {
    switch (kind) {
        case PromptRequest::Kind::Password:
            return "password";
        case PromptRequest::Kind::Passphrase:
            return "passphrase";
        case PromptRequest::Kind::KeyboardInteractive:
            return "keyboard-interactive";
    }
    return "password";
}

bool writeAllTo(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void wipeText(std::string& text) {
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

}  // namespace

DialogPrompter::DialogPrompter(std::string program, std::chrono::seconds timeout)
    : program_(std::move(program)), timeout_(timeout) {}

std::optional<PromptReply> DialogPrompter::ask(const PromptRequest& request) {
    ask::Request question;
    question.kind = kindName(request.kind);
    question.account = ask::printableText(request.account);
    question.name = ask::printableText(request.name);
    question.instruction = ask::printableText(request.instruction, true);
    for (const auto& q : request.questions) {
        question.questions.push_back({ask::printableText(q.text), q.echo});
    }
    question.offerRemember = request.reusable;
    question.timeoutSeconds = static_cast<int>(timeout_.count());

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Nothing else of the module's (the report pipe of whoever started it, say) goes along.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {program_.data(), const_cast<char*>("--ask"), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        moduleLog().error("Dialog nicht startbar: %{public}s", program_);
        return std::nullopt;
    }
    // The request is small: it fits the pipe, and the dialog reads it before it shows.
    writeAllTo(in[1], ask::encode(question));
    ::close(in[1]);

    // The dialog gives up on its own after the time-out; a dialog that hangs is killed a little
    // after it.
    const auto deadline = std::chrono::steady_clock::now() + timeout_ + std::chrono::seconds(5);
    std::string reply;
    bool complete = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            complete = true;
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.size() > 256 * 1024) break;
    }
    ::close(out[0]);
    int status = 0;
    if (!complete) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::optional<PromptReply> result;
    if (complete && WIFEXITED(status) && WEXITSTATUS(status) == ask::kAnswered) {
        if (auto decoded = ask::decodeReply(reply);
            decoded && decoded->answers.size() == request.questions.size()) {
            result =
                PromptReply{std::move(decoded->answers), request.reusable && decoded->remember};
        }
    }
    if (!result) {
        moduleLog().notice("Frage an den Benutzer nicht beantwortet (%{public}s)",
                           complete ? "abgebrochen" : "Zeit abgelaufen");
    }
    wipeText(reply);
    return result;
}

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

SessionPrompter::SessionPrompter(bool terminalFirst, std::string dialogProgram,
                                 std::chrono::seconds timeout)
    : terminalFirst_(terminalFirst),
      dialog_(dialogProgram, timeout),
      program_(std::move(dialogProgram)) {}

std::optional<PromptReply> SessionPrompter::ask(const PromptRequest& request) {
    if (terminalFirst_) {
        const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return terminal_.ask(request);
        }
    }
    if (!program_.empty() && hasDisplay() && ::access(program_.c_str(), X_OK) == 0) {
        return dialog_.ask(request);
    }
    return std::nullopt;
}

void setProcessPrompter(std::shared_ptr<Prompter> prompter) {
    std::lock_guard lock(processMutex);
    processDefault = std::move(prompter);
}

std::shared_ptr<Prompter> processPrompter() {
    std::lock_guard lock(processMutex);
    // The copy is made under the lock and shares ownership, so the caller's prompter stays alive
    // even if another thread replaces the default meanwhile.
    return processDefault;
}

}  // namespace veldrin::sftp
