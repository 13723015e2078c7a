#include "tests/mount/MountHarness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace veldrin::test::mount {

namespace {

// True when something accepts connections on the loopback port.
bool portAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Puts both output streams into the exception, because the failing command's own message is what
// explains a broken setup.
void checkRun(const RunResult& r, const std::string& what) {
    if (r.exitCode != 0) {
        throw std::runtime_error(what + " failed (" + std::to_string(r.exitCode) + "): " + r.out +
                                 r.err);
    }
}

}  // namespace

// Collects both streams until they close. The exit code is the program's own, 127 when it could
// not be executed, 128 plus the signal number when a signal ended it (SIGTERM, 15, gives 143), and
// -1 after the timeout.
RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& environment, std::chrono::seconds timeout) {
    if (argv.empty()) throw std::runtime_error("run: empty argv");
    int in[2], out[2], err[2];
    // Close-on-exec is set as the pipes are made, since other threads may fork at the same moment:
    // a stranger's child holding a write end would keep this pipe from ever reaching its end. The
    // copies dup2 makes in our own child do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Everything the child needs is built before fork: the test process has threads.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool overridden = false;
        for (const auto& x : environment) {
            auto eq = x.find('=');
            // Compares the name together with its '='. For "LANG=en_US.UTF-8" that is the five
            // characters "LANG=", so an inherited "LANG=C" is dropped while "LANGUAGE=de" stays.
            if (entry.compare(0, eq + 1, x, 0, eq + 1) == 0) overridden = true;
        }
        if (!overridden) envStrings.push_back(entry);
    }
    for (const auto& x : environment) envStrings.push_back(x);
    std::vector<char*> envp;
    // Pointers are taken only after envStrings is complete; a later push_back could move the
    // strings and leave these pointing at freed memory.
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::size_t written = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (written < input.size()) {
        ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        // A program may end without reading all its input. With SIGPIPE ignored, the write then
        // fails with EPIPE and the loop just stops; the exit code tells whether the program was
        // content.
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);

    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::chrono::steady_clock::time_point> exitedAt;
    int status = 0;
    bool reaped = false;
    bool outOpen = true, errOpen = true;
    bool killed = false;
    while (outOpen || errOpen) {
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        // The 100 ms limit lets the loop look at the child and at the deadline even while no
        // output arrives.
        int n = ::poll(fds, 2, 100);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            bool& open = i == 0 ? outOpen : errOpen;
            // A hang-up also leads to a read, because data may still be waiting in the pipe; only
            // a read of 0 bytes, or an error other than EINTR, closes the stream for us.
            if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                open = false;
            }
        }
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            exitedAt = std::chrono::steady_clock::now();
        }
        // A program that forked a background process may leave the pipes with it for a moment;
        // once the program itself has ended, wait only briefly for the rest of its output.
        if (exitedAt && std::chrono::steady_clock::now() - *exitedAt > std::chrono::seconds(5)) {
            break;
        }
        if (!reaped && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    // Reached after a kill, or when the program closed both streams before it was seen to end.
    // Waiting here leaves no zombie and fills in the status used below.
    if (!reaped) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (killed) {
        // Output read before the kill is kept, and -1 sets a timeout apart from a program that
        // something else killed (137 for SIGKILL).
        result.exitCode = -1;
        result.err += "\n[killed after timeout]";
    } else {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}

// Output goes to a temporary file instead of a pipe, so the program never blocks on a reader and
// output() can be called while it still runs. Both streams share one open file and so one offset:
// their text is interleaved, not overwritten.
Background::Background(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment) {
    char pattern[] = "/tmp/veldrin-bg.XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    outputPath_ = pattern;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    for (const auto& x : environment) envStrings.push_back(x);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(fd);
}

// The wait after the kill reaps the child; the output file goes last, so output() works for as
// long as the object lives.
Background::~Background() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    ::unlink(outputPath_.c_str());
}

// Empty when the program is still running after the timeout. The result of eventually() is not
// needed, as running() stores the exit code itself.
std::optional<int> Background::wait(std::chrono::seconds timeout) {
    eventually([&] { return !running(); }, timeout);
    return exitCode_;
}

// Reaps the child when it has ended, which can succeed only once; the stored exit code answers
// later calls and keeps waitpid away from a pid the system may have given to another process.
bool Background::running() {
    if (exitCode_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::string Background::output() const {
    try {
        return readWhole(outputPath_);
    } catch (...) {
        return {};
    }
}

RunResult sh(const std::string& commandLine) {
    return run({"/bin/sh", "-c", commandLine});
}

std::string binDir() {
    const char* dir = std::getenv("VELDRIN_BUILD_DIR");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("VELDRIN_BUILD_DIR is not set (run the tests with ctest)");
    }
    return std::string(dir) + "/bin";
}
std::string moduleBinary() {
    return binDir() + "/veldrin-sftp";
}
std::string commandBinary() {
    return binDir() + "/veldrin";
}

// LANGUAGE is emptied as well because gettext prefers it to LC_ALL when choosing the language of
// messages.
std::vector<std::string> englishEnvironment() {
    return {"LC_ALL=en_US.UTF-8", "LANG=en_US.UTF-8", "LANGUAGE="};
}

namespace {

// A file of /proc as far as it can be read; empty when the process is gone.
std::string procText(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fd);
    return text;
}

}  // namespace

std::vector<pid_t> modulePids(const std::string& mountPoint) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        // A process may end while it is looked at: its files then fail to read (ESRCH), and it
        // is no module of the mount any more.
        const std::string cmdline = procText(std::string("/proc/") + e->d_name + "/cmdline");
        std::vector<std::string> args;
        std::size_t start = 0;
        while (start < cmdline.size()) {
            std::size_t zero = cmdline.find('\0', start);
            if (zero == std::string::npos) zero = cmdline.size();
            args.push_back(cmdline.substr(start, zero - start));
            start = zero + 1;
        }
        if (args.empty() || args[0].size() < 12 ||
            args[0].compare(args[0].size() - 12, 12, "veldrin-sftp") != 0) {
            continue;
        }
        if (std::find(args.begin(), args.end(), mountPoint) != args.end()) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return pids;
}

bool waitForExit(pid_t pid, std::chrono::seconds timeout) {
    return eventually(
        [pid] {
            int status;
            ::waitpid(pid, &status, WNOHANG);  // reaps it when it is our child
            if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
            // A zombie that is not ours counts as ended.
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string stat;
            std::getline(in, stat);
            // The state letter follows the program name in parentheses, and the name may itself
            // hold spaces or ')'. Searching from the right is therefore needed: in "12 (a) b) Z 1"
            // the last ')' is followed by a space and then 'Z'.
            auto close = stat.rfind(')');
            return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        },
        timeout);
}

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Never recurse into a mount that is still there.
    if (!mountEntry(path_)) std::filesystem::remove_all(path_, ec);
}

// ---- World ----

World& World::get() {
    // Destroyed when the process exits: the server and the keyring stop with it.
    static World world;
    return world;
}

// The server must exist before introduce(), which takes its URL and client key from it.
World::World() {
    secrets_ = std::make_unique<SecretService>();
    server_ = std::make_unique<SshServer>();
    introduce(url());
    // The first contact's output is what the tests of that message look at.
}

World::~World() {
    // Runs before the members are destroyed, so the proxies stop while the server they forward to
    // is still there.
    for (const auto& [rtt, proxy] : proxies_) {
        ::kill(proxy.first, SIGTERM);
        ::waitpid(proxy.first, nullptr, 0);
    }
}

void World::introduce(const std::string& target) {
    // Stored unchecked, so that the first mount meets the untrusted key.
    checkRun(
        run({commandBinary(), "login", target, "--key", server_->clientKeyPath(), "--no-check"}, "",
            englishEnvironment()),
        "veldrin login");
    // The first mount of a new server is refused: the offered host key is not trusted yet.
    {
        TempDir point("veldrin-first");
        auto first = run({moduleBinary(), target, point.path()}, "", englishEnvironment());
        if (mountEntry(point.path())) run({"fusermount3", "-u", point.path()});
        if (target == url()) firstContact_ = first;
    }
    checkRun(run({commandBinary(), "trust", target, "--yes"}, "", englishEnvironment()),
             "veldrin trust");
}

// One proxy serves each round-trip time and is reused by later calls. proxies_ maps the time to
// the proxy's pid and port.
std::string World::delayedUrl(int rttMs, const std::string& relative) {
    auto it = proxies_.find(rttMs);
    if (it == proxies_.end()) {
        const int port = freeLoopbackPort();
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            const std::string proxy = binDir() + "/veldrin-delay-proxy";
            const std::string listen = std::to_string(port);
            const std::string target = std::to_string(server_->port());
            const std::string rtt = std::to_string(rttMs);
            ::execl(proxy.c_str(), proxy.c_str(), "--listen", listen.c_str(), "--target",
                    target.c_str(), "--rtt-ms", rtt.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Recorded before the wait, so that ~World stops the process even when it never starts
        // listening.
        it = proxies_.emplace(rttMs, std::make_pair(pid, port)).first;
        const bool listening =
            eventually([&] { return portAccepts(port); }, std::chrono::seconds(10));
        if (!listening) throw std::runtime_error("the delay proxy did not start");
        // The proxy's port makes this a different URL from url(), so it gets its own login and
        // trust.
        introduce("sftp://" + server_->user() + "@" + server_->host() + ":" + std::to_string(port) +
                  server_->root());
    }
    std::string u = "sftp://" + server_->user() + "@" + server_->host() + ":" +
                    std::to_string(it->second.second) + server_->root();
    if (!relative.empty()) u += "/" + relative;
    return u;
}

std::string World::url(const std::string& relative) const {
    std::string u = "sftp://" + server_->user() + "@" + server_->host() + ":" +
                    std::to_string(server_->port()) + server_->root();
    if (!relative.empty()) u += "/" + relative;
    return u;
}

std::string World::serverPath(const std::string& relative) const {
    return relative.empty() ? server_->root() : server_->root() + "/" + relative;
}

// Starts from an empty directory even if an earlier run left one. The result is the relative name,
// ready for url() and serverPath(); the owner is changed so that the login user can write there.
std::string World::makeServerDirectory(const std::string& name) {
    std::string path = serverPath(name);
    std::error_code ec;
    // An error here is not lost: whatever could not be removed makes the mkdir below fail.
    std::filesystem::remove_all(path, ec);
    if (::mkdir(path.c_str(), 0755) != 0 ||
        ::chown(path.c_str(), server_->uid(), server_->gid()) != 0) {
        throw std::runtime_error("cannot make server directory " + path);
    }
    return name;
}

// ---- Mount ----

Mount::Mount(const std::string& url, const std::vector<std::string>& options)
    : url_(url), dir_("veldrin-mnt") {
    std::vector<std::string> argv{moduleBinary()};
    for (const auto& o : options) {
        argv.push_back("-o");
        argv.push_back(o);
    }
    argv.push_back(url);
    argv.push_back(dir_.path());
    RunResult r = run(argv, "", englishEnvironment());
    if (r.exitCode != 0) {
        throw std::runtime_error("veldrin-sftp failed (" + std::to_string(r.exitCode) +
                                 "): " + r.err + r.out);
    }
    // A successful exit of the command is not taken as proof; the test goes on only once the mount
    // can be seen.
    if (!eventually([&] { return mountEntry(dir_.path()).has_value(); })) {
        throw std::runtime_error("the mount did not appear at " + dir_.path());
    }
    auto pids = modulePids(dir_.path());
    // The pid is stored only when the match is unambiguous, since the destructor may send SIGKILL
    // to it.
    if (pids.size() == 1) pid_ = pids.front();
}

bool Mount::mounted() const {
    return mountEntry(point()).has_value();
}

// True when the volume is gone and the module's process, if known, has ended. The destructor calls
// it again after a test has done so; nothing is mounted then and only the process is checked.
bool Mount::unmount() {
    if (mounted()) {
        RunResult r = run({"fusermount3", "-u", point()});
        if (r.exitCode != 0 && mounted()) {
            // Something still uses it (a test that failed with a file open): detach lazily.
            run({"fusermount3", "-u", "-z", point()});
        }
    }
    bool gone = eventually([&] { return !mounted(); });
    // Checked even if the mount is still there, so both waits have run before the result is given.
    bool ended = pid_ <= 0 || waitForExit(pid_, std::chrono::seconds(30));
    return gone && ended;
}

Mount::~Mount() {
    if (!unmount() && pid_ > 0) {
        // The module we started did not end with its volume: stop it so later tests are clean.
        ::kill(pid_, SIGKILL);
        waitForExit(pid_, std::chrono::seconds(10));
    }
}

// ---- server log ----

std::vector<std::string> serverRequests(const std::string& log) {
    // The match starts at "request", which drops whatever the log puts before it: "x: request 5:
    // opendir" becomes "request 5: opendir".
    static const std::regex request(R"(request \d+: (.*)$)");
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        // OpenSSH ends the lines of its log on standard error with "\r\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The carriage return had to go first: "." does not match it, so the pattern could not
        // reach the end of the line.
        if (!std::regex_search(line, m, request)) continue;
        // Lines such as "request 5: sent ..." are the server's answers and would count a request
        // twice.
        if (m[1].str().rfind("sent ", 0) == 0) continue;
        out.push_back(m[0].str());
    }
    return out;
}

// The text is a regular expression matched right after the number, and as a prefix: "open" also
// counts "opendir" requests. Characters special to a regular expression must be escaped.
std::size_t countRequests(const std::string& log, const std::string& what) {
    const std::regex pattern("^request \\d+: " + what);
    std::size_t n = 0;
    for (const auto& r : serverRequests(log)) n += std::regex_search(r, pattern) ? 1 : 0;
    return n;
}

// ---- helpers ----

std::optional<std::string> readOnceBack(const std::string& path, std::chrono::seconds timeout) {
    // Stays empty if no read succeeds in time; an empty file gives an empty string instead, so the
    // two can be told apart.
    std::optional<std::string> text;
    eventually(
        [&] {
            try {
                text = readWhole(path);
                return true;
            } catch (...) {
                return false;
            }
        },
        timeout);
    return text;
}

std::string firstDifference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", first difference at " + std::to_string(i);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return text;
}

void writeWhole(const std::string& path, const std::string& bytes, mode_t mode) {
    // The mode, less the umask, matters only for a new file; an existing one is emptied and keeps
    // its permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first because close may change errno.
            int e = errno;
            ::close(fd);
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // A file system in user space can report a failed save as late as close, so ignoring this
    // result could hide lost data.
    if (::close(fd) != 0) {
        throw std::runtime_error("close of " + path + " failed: " + std::strerror(errno));
    }
}

// The same seed gives the same bytes on every run, so a test can make the expected content again
// instead of keeping it.
std::string randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = rng();
        // The last step copies only what is left: for size 10 the steps copy 8 and then 2 bytes.
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return out;
}

bool pwriteAll(int fd, const std::string& bytes, off_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                             offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace veldrin::test::mount
