#include "sftp-module/session/Prompter.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>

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

std::optional<std::vector<std::string>> TerminalPrompter::ask(const PromptRequest& request) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::string> answers;
    if (!request.name.empty() && request.kind == PromptRequest::Kind::KeyboardInteractive) {
        writeAll(fd, request.name + "\n");
    }
    if (!request.instruction.empty()) writeAll(fd, request.instruction + "\n");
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
        writeAll(fd, q.text);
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
    return answers;
}

void setProcessPrompter(std::shared_ptr<Prompter> prompter) {
    std::lock_guard lock(processMutex);
    processDefault = std::move(prompter);
}

std::shared_ptr<Prompter> processPrompter() {
    std::lock_guard lock(processMutex);
    return processDefault;
}

}  // namespace veldrin::sftp
