// Password logins of the test user (the server lets only root's fixture create one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/log/Log.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/session/PosixError.h"
#include "tests/session/Support.h"

namespace veldrin::test {
namespace {

TEST(PasswordLogin, PasswordsTable) {
    auto& server = sshServer();
    if (!server.passwordLogins()) GTEST_SKIP() << "password logins need root";
    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::optional<std::string> privateKey;
        err::Code code;
    };
    const std::vector<Case> cases = {
        {"right password", server.password(), std::nullopt, {}},
        {"an empty key text means the password", server.password(), std::string(), {}},
        {"wrong password", std::string("falsch"), std::nullopt, err::kEAUTH},
        {"empty password", std::string(), std::nullopt, err::kEAUTH},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        sftp::SFTPSecret secret;
        secret.password = tc.password;
        secret.privateKey = tc.privateKey;
        secret.hostKey = server.hostKeyFingerprint();
        storeSecret(server, secret);
        sftp::Connection c(server.host(), server.port(), server.user());
        log::Capture capture;
        auto mark = server.logMark();
        err::Code code;
        try {
            c.connect();
        } catch (const PosixError& e) {
            code = e.code();
        }
        EXPECT_EQ(code, tc.code);
        if (!code) {
            EXPECT_EQ(c.channel()->realpath("."), server.root());
        } else {
            EXPECT_EQ(capture.matching("Verbindung fehlgeschlagen: ").size(), 1u);
        }
        c.close();
        EXPECT_TRUE(eventually(
            [&] { return server.logSince(mark).find("method password") != std::string::npos; }));
        // The password is never written to the log.
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.message.find(server.password()), std::string::npos) << line.message;
        }
    }
}

}  // namespace
}  // namespace veldrin::test
