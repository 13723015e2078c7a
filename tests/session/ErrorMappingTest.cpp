// posix(): the code a failed remote step reports, and the log line of the fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/log/Log.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/session/ErrorMapping.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/session/sftp/Errors.h"
#include "tests/session/Support.h"

namespace veldrin::test {
namespace {

using sftp::posix;

TEST(ErrorMapping, StatusCodesTable) {
    struct Case {
        uint32_t status;
        err::Code code;
        bool logged;
    };
    const std::vector<Case> cases = {
        {2, err::kENOENT, false},   {3, err::kEACCES, false},  {6, err::kENOTCONN, false},
        {7, err::kENOTCONN, false}, {8, err::kENOTSUP, false}, {0, err::kEIO, true},
        {1, err::kEIO, true},       {4, err::kEIO, true},      {5, err::kEIO, true},
        {9, err::kEIO, true},       {31, err::kEIO, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.status);
        log::Capture capture;
        sftp::StatusError error(tc.status, "message " + std::to_string(tc.status));
        EXPECT_EQ(posix(error), tc.code);
        EXPECT_EQ(posix(std::make_exception_ptr(error)), tc.code);
        auto lines = capture.matching("unerwarteter Fehler");
        if (tc.logged) {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].message, std::string("unerwarteter Fehler: ") + error.what());
            EXPECT_EQ(lines[0].level, log::Level::Error);
            EXPECT_EQ(lines[0].subsystem, "dev.veldrin.helper.sftp");
            EXPECT_EQ(lines[0].category, "sftp");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(ErrorMapping, OtherErrors) {
    log::Capture capture;
    // A POSIX error keeps its own code, whatever it is.
    for (err::Code code : {err::kEAUTH, err::kENEEDAUTH, err::kEHOSTUNREACH, err::kENOENT}) {
        EXPECT_EQ(posix(PosixError(code)), code);
        EXPECT_EQ(posix(std::make_exception_ptr(PosixError(code))), code);
    }
    EXPECT_EQ(posix(sftp::ConnectionClosed("weg")), err::kENOTCONN);
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_EQ(posix(sftp::ProtocolError("kaputt")), err::kEIO);
    EXPECT_EQ(posix(std::runtime_error("ssh")), err::kEIO);
    EXPECT_EQ(posix(std::make_exception_ptr(42)), err::kEIO);
    auto lines = capture.matching("unerwarteter Fehler: ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "unerwarteter Fehler: kaputt");
    EXPECT_EQ(lines[1].message, "unerwarteter Fehler: ssh");
}

// The same mapping for failures that a real server sends.
TEST(ErrorMapping, FailuresFromTheServer) {
    auto& server = sshServer();
    storeSecret(server, trustedKeySecret(server));
    server.writeFile("full/inside.txt", "x");
    sftp::Connection c(server.host(), server.port(), server.user());
    auto sftp = c.channel();
    log::Capture capture;

    auto codeOf = [](auto&& step) {
        try {
            step();
            return err::Code{};
        } catch (...) {
            return posix(std::current_exception());
        }
    };
    EXPECT_EQ(codeOf([&] { sftp->stat("no/such/file"); }), err::kENOENT);
    EXPECT_EQ(codeOf([&] { c.handle("missing.txt", false); }), err::kENOENT);
    EXPECT_TRUE(capture.lines().empty());
    // Not empty: the server answers "failure" (4).
    EXPECT_EQ(codeOf([&] { sftp->rmdir("full"); }), err::kEIO);
    EXPECT_EQ(capture.matching("unerwarteter Fehler: ").size(), 1u);

    // A request on a channel that has been closed.
    c.close();
    EXPECT_EQ(codeOf([&] { sftp->stat("."); }), err::kENOTCONN);
}

}  // namespace
}  // namespace veldrin::test
