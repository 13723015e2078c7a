/*
 * Starts one secret service and one SSH server for the whole test program and stores the server's
 * private key and host key fingerprint under its user, host and port, the same three values urlFor
 * puts into a URL. server() dereferences the pointer that SetUp fills, so it works only between
 * SetUp and TearDown. The log functions take plain text, so a test can pass just the piece written
 * during one step. The disk functions use absolute paths directly, without going through SFTP.
 */
#include "tests/volume/VolumeTestSupport.h"

#include <unistd.h>

#include <fstream>
#include <regex>

#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/Keychain.h"
#include "tests/fixtures/SecretService.h"

namespace veldrin::test {

namespace {

std::unique_ptr<SecretService> secrets;
std::unique_ptr<SshServer> sshd;

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Must be running before Keychain::write below stores the key.
        secrets = std::make_unique<SecretService>();
        sshd = std::make_unique<SshServer>();
        sftp::SFTPSecret secret;
        secret.privateKey = sshd->clientKeyText();
        secret.hostKey = sshd->hostKeyFingerprint();
        sftp::Keychain::write(secret, sftp::accountKey(sshd->user(), sshd->host(), sshd->port()));
    }
    void TearDown() override {
        sshd.reset();
        secrets.reset();
    }
};

// GoogleTest takes ownership of the object. Registering it during static initialization puts it in
// place before the tests are run.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

SshServer& server() {
    return *sshd;
}

std::string urlFor(const std::string& path) {
    return "sftp://" + server().user() + "@" + server().host() + ":" +
           std::to_string(server().port()) + path;
}

// ---- The server's side of things ---------------------------------------------------------------

// Requests by kind ("stat", "open", "readdir", ...) in a piece of the server log.
std::map<std::string, int> requestsIn(const std::string& log) {
    static const std::regex request(R"(request [0-9]+: ([a-z-]+))");
    std::map<std::string, int> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        // The line "request 7: open flags 3" adds one to "open". Lines like "request 7: sent ..."
        // are about replies and are left out.
        if (std::regex_search(line, m, request) && m[1] != "sent") ++out[m[1]];
    }
    return out;
}

int requestCount(const std::string& log, const std::string& kind) {
    auto all = requestsIn(log);
    auto it = all.find(kind);
    return it == all.end() ? 0 : it->second;
}

std::string describe(const std::map<std::string, int>& requests) {
    std::string out;
    for (const auto& [kind, n] : requests) out += kind + "=" + std::to_string(n) + " ";
    return out.empty() ? "(none)" : out;
}

// Lines of the log that contain `text`.
int linesWith(const std::string& log, const std::string& text) {
    int n = 0;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

// READ or WRITE requests of the log, in order: (offset, length asked or sent).
std::vector<Transfer> transfersIn(const std::string& log, const std::string& kind) {
    // The kind goes into the pattern unescaped. The line request 9: write "/a" (handle 0) off
    // 32768 len 100 yields {32768, 100}; a dot does not match a newline, so the quoted path cannot
    // run into the next line.
    const std::regex line("request [0-9]+: " + kind +
                          R"( ".*" \(handle [0-9]+\) off ([0-9]+) len ([0-9]+))");
    std::vector<Transfer> out;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        out.push_back({std::stoull((*it)[1]), std::stoull((*it)[2])});
    }
    return out;
}

std::string onDisk(const std::string& absolute) {
    // A file that cannot be opened yields an empty string, just like an empty file.
    std::ifstream in(absolute, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct stat statOf(const std::string& absolute) {
    struct stat st {};
    // The failure is recorded but the test goes on, with a zeroed struct.
    if (::stat(absolute.c_str(), &st) != 0) ADD_FAILURE() << "stat " << absolute << " failed";
    return st;
}

void makeDirectory(const std::string& absolute, mode_t mode) {
    ASSERT_EQ(::mkdir(absolute.c_str(), mode), 0) << absolute;
    // Hands the directory to the server's user, since mkdir made it belong to the test process.
    ASSERT_EQ(::chown(absolute.c_str(), server().uid(), server().gid()), 0);
}

// Where two byte strings first differ, for failure messages.
std::string firstDifference(const std::string& actual, const std::string& expected) {
    if (actual == expected) return "equal";
    // If one string is a prefix of the other, the result is the shorter length: "abc" and "abcd"
    // differ at 3.
    std::size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
           ", first difference at " + std::to_string(i);
}

std::set<std::string> namesIn(const std::string& absoluteDirectory) {
    std::set<std::string> out;
    for (const auto& e : fsys::directory_iterator(absoluteDirectory)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

}  // namespace veldrin::test
