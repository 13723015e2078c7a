#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <type_traits>
#include <utility>

#include "platform/errors/Errno.h"

namespace veldrin::err {
namespace {

// The two numberings do not mix: a Linux errno (a plain int) is no system code, and a system code
// is no int. `token->error(err::kEIO)` or `fs::Error(EIO)` therefore does not compile.
static_assert(!std::is_convertible_v<int, Code>);
static_assert(!std::is_convertible_v<Code, int>);
static_assert(std::is_constructible_v<Code, int>);  // only spelled out: Code{n}, fromWire(n)
static_assert(kENOTSUP.value() == 45 && ENOTSUP == 95);

TEST(Errno, SystemCodesAndLinuxValues) {
    struct Case {
        err::Code code;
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
    // The numbers on the wire (D-Bus replies, the report line, exit statuses).
    const std::pair<Code, int> wire[] = {{kEAUTH, 80},    {kENEEDAUTH, 81}, {kEHOSTUNREACH, 65},
                                         {kENOTSUP, 45},  {kENOTCONN, 57},  {kENOATTR, 93},
                                         {kECANCELED, 89}};
    for (const auto& [code, number] : wire) {
        EXPECT_EQ(code.value(), number) << name(code);
        EXPECT_EQ(fromWire(number), code) << number;
    }
}

TEST(Errno, CodesWithoutLinuxPeerAreMappedDeliberately) {
    EXPECT_EQ(toLinux(kEAUTH), EACCES);
    EXPECT_EQ(toLinux(kENEEDAUTH), EACCES);
    EXPECT_EQ(toLinux(kENOATTR), ENODATA);
    EXPECT_EQ(fromLinux(ENODATA), kENOATTR);
    EXPECT_EQ(toLinux(Code{9999}), EIO);
    EXPECT_EQ(fromLinux(9999), kEIO);
    EXPECT_EQ(toLinux(Code{}), 0);
    EXPECT_EQ(fromLinux(0), Code{});
    EXPECT_FALSE(Code{});
    EXPECT_TRUE(kEIO);
    EXPECT_EQ(name(Code{9999}), "E9999");
    EXPECT_EQ(describe(Code{9999}), "Unknown error 9999");
    std::ostringstream printed;
    printed << kEHOSTUNREACH;
    EXPECT_EQ(printed.str(), "EHOSTUNREACH");
}

TEST(Errno, SameNumbersBelow35ExceptEleven) {
    for (int number = 1; number <= 34; ++number) {
        if (number == 11) continue;
        EXPECT_EQ(toLinux(Code{number}), number) << number;
        EXPECT_EQ(fromLinux(number), Code{number}) << number;
    }
    EXPECT_EQ(name(kENOATTR), "ENOATTR");
}

}  // namespace
}  // namespace veldrin::err
