/*
 * Checks the translation between the project's own error codes and Linux errno values in both
 * directions. Codes with a direct peer must survive the round trip, and the remaining ones fall
 * back to a chosen value.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/errors/Errno.h"

namespace veldrin::err {
namespace {

TEST(Errno, SystemCodesAndLinuxValues) {
    struct Case {
        int code;
        int linuxErrno;
    };
    // Codes that callers across the IPC boundary rely on, and their kernel values.
    const Case cases[] = {
        {kENOENT, ENOENT},
        {kEIO, EIO},
        {kEINVAL, EINVAL},
        {kEAGAIN, EAGAIN},
        {kENOTSUP, ENOTSUP},
        {kENOTCONN, ENOTCONN},
        {kEHOSTUNREACH, EHOSTUNREACH},
        {kENOTEMPTY, ENOTEMPTY},
        {kECANCELED, ECANCELED},
        {kEDEADLK, EDEADLK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toLinux(c.code), c.linuxErrno) << name(c.code);
        EXPECT_EQ(fromLinux(c.linuxErrno), c.code) << name(c.code);
    }
    EXPECT_EQ(kEAUTH, 80);
    EXPECT_EQ(kENEEDAUTH, 81);
    EXPECT_EQ(kEHOSTUNREACH, 65);
    EXPECT_EQ(kENOTSUP, 45);
    EXPECT_EQ(kENOTCONN, 57);
    EXPECT_EQ(kENOATTR, 93);
    EXPECT_EQ(kECANCELED, 89);
}

// EACCES stands for two codes, so neither can be recovered from it; ENODATA is checked both ways.
// Unknown numbers become EIO instead of passing through, and 0 stays 0, so success is not turned
// into an error.
TEST(Errno, CodesWithoutLinuxPeerAreMappedDeliberately) {
    EXPECT_EQ(toLinux(kEAUTH), EACCES);
    EXPECT_EQ(toLinux(kENEEDAUTH), EACCES);
    EXPECT_EQ(toLinux(kENOATTR), ENODATA);
    EXPECT_EQ(fromLinux(ENODATA), kENOATTR);
    EXPECT_EQ(toLinux(9999), EIO);
    EXPECT_EQ(fromLinux(9999), kEIO);
    EXPECT_EQ(toLinux(0), 0);
    EXPECT_EQ(fromLinux(0), 0);
}

TEST(Errno, SameNumbersBelow35ExceptEleven) {
    for (int code = 1; code <= 34; ++code) {
        // Linux uses 11 for EAGAIN, whereas the BSD numbering has EDEADLK there.
        if (code == 11) continue;
        EXPECT_EQ(toLinux(code), code) << code;
    }
    EXPECT_EQ(name(kENOATTR), "ENOATTR");
}

}  // namespace
}  // namespace veldrin::err
