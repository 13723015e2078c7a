// The OpenSSH fixture itself: the server starts, lets the test user in with a key (and with the
// password when run as root), logs each SFTP request, and can be killed and restarted.
#include <gtest/gtest.h>

#include "tests/fixtures/SshServer.h"

namespace veldrin::test {
namespace {

CommandResult sftpBatch(const SshServer& server, const std::string& commands) {
    return runCommand(
        {"sftp", "-b", "-", "-i", server.clientKeyPath(), "-P", std::to_string(server.port()), "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
         server.user() + "@" + server.host()},
        commands);
}

TEST(SshServerFixture, ServesSftpWithKeyLoginAndLogsRequests) {
    SshServer server;
    server.writeFile("hello.txt", "hello\n");
    auto r = sftpBatch(server, "get hello.txt /dev/null\n");
    ASSERT_EQ(r.status, 0) << r.output << server.logText();
    EXPECT_GE(server.countInLog("userauth-request"), 1u) << server.logText();
    EXPECT_GE(server.countInLog("sent status"), 1u) << server.logText();
    EXPECT_GE(server.countInLog(": open"), 1u) << server.logText();

    std::string fp = server.hostKeyFingerprint();
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
}

TEST(SshServerFixture, KillEndsSessionsAndRestartServesAgain) {
    SshServer server;
    int port = server.port();
    server.kill();
    EXPECT_FALSE(server.running());
    EXPECT_NE(sftpBatch(server, "pwd\n").status, 0);
    server.restart();
    EXPECT_EQ(server.port(), port);
    auto r = sftpBatch(server, "pwd\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(server.root()), std::string::npos) << r.output;
}

}  // namespace
}  // namespace veldrin::test
