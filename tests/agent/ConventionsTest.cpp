// The conventions the module, the agent and the veldrin command share: the module's report line,
// the blockers line, and the path and URL rules.
#include <gtest/gtest.h>

#include "shared/HelperProtocol.h"
#include "shared/ModuleReport.h"
#include "shared/Paths.h"

namespace veldrin {
namespace {

TEST(ModuleReport, WrittenLinesReadBackAsTheirOutcome) {
    auto mounted = report::parse(report::mounted("/run/user/1000/veldrin/srv 1"));
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->mountPoint, "/run/user/1000/veldrin/srv 1");

    auto failed = report::parse(
        report::failed(err::kENEEDAUTH, "Der Serverschlüssel ist nicht vertraut: x y"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->mountPoint, std::nullopt);
    EXPECT_EQ(failed->code.value(), 81);  // the number on the line
    EXPECT_EQ(failed->message, "Der Serverschlüssel ist nicht vertraut: x y");
}

TEST(ModuleReport, ReadsTheLinesOfOlderAndForeignWriters) {
    struct Case {
        const char* line;
        std::optional<std::string> mountPoint;
        int code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"OK /mnt/a", "/mnt/a", 0, ""},
        {"OK  leading space", " leading space", 0, ""},
        {"ERR 5", std::nullopt, 5, ""},
        {"ERR 5 ", std::nullopt, 5, ""},
        {"ERR -2 switched off", std::nullopt, -2, "switched off"},
    };
    for (const auto& c : cases) {
        auto outcome = report::parse(c.line);
        ASSERT_TRUE(outcome) << c.line;
        EXPECT_EQ(outcome->mountPoint, c.mountPoint) << c.line;
        EXPECT_EQ(outcome->code.value(), c.code) << c.line;
        EXPECT_EQ(outcome->message, c.message) << c.line;
    }
}

TEST(ModuleReport, OtherLinesAreNoReport) {
    // The keyword is case-sensitive and needs a value after it. The code must be a whole number
    // other than 0 right after the single space: "5x" has a leftover letter, and in "ERR  5 a" the
    // code's place is empty.
    for (const char* line : {"", "OK", "OK ", "ok /mnt/a", "ERR", "ERR ", "ERR 0 zero", "ERR x5 a",
                             "ERR 5x a", "ERR  5 a", "fuse: device not found"}) {
        EXPECT_FALSE(report::parse(line)) << line;
    }
}

TEST(BlockerLine, FieldsAreJoinedByTheUnitSeparator) {
    const protocol::BlockerLine line{"4711", "Dateien", "nautilus", "/run/user/1000/v/a b"};
    const std::string wire = protocol::joinBlockerLine(line);
    // The literal is split because a hex escape takes in every hex digit that follows:
    // "\x1fDateien" would read D and a as part of the number. The n and the slash after the other
    // separators are no hex digits.
    EXPECT_EQ(wire, std::string("4711\x1f") + "Dateien\x1fnautilus\x1f/run/user/1000/v/a b");
    auto back = protocol::splitBlockerLine(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, "4711");
    EXPECT_EQ(back->application, "Dateien");
    EXPECT_EQ(back->process, "nautilus");
    EXPECT_EQ(back->path, "/run/user/1000/v/a b");
    // Empty fields stay fields.
    EXPECT_TRUE(protocol::splitBlockerLine("\x1f\x1f\x1f"));
    // Exactly three separators make a line; these have none, two or four. The pieces are split
    // since a to d are hex digits too.
    for (const char* other : {"", "4711",
                              "1\x1f"
                              "a\x1f"
                              "b",
                              "1\x1f"
                              "a\x1f"
                              "b\x1f"
                              "c\x1f"
                              "d"}) {
        EXPECT_FALSE(protocol::splitBlockerLine(other)) << other;
    }
}

TEST(Paths, AtOrBelowMeansTheFolderOrSomethingInIt) {
    struct Case {
        const char* path;
        const char* base;
        bool below;
    };
    // A plain prefix test would wrongly accept "/ab" in "/a". The base is taken as written, so
    // "/a" is not in "/a/", while the root, which ends in a slash itself, contains "/x/y".
    const std::vector<Case> cases = {
        {"/a", "/a", true},           {"/a/x", "/a", true}, {"/a/x/y", "/a", true},
        {"/ab", "/a", false},         {"/", "/a", false},   {"/b/a", "/a", false},
        {"/a b/x", "/a b", true},     {"", "", true},       {"/a", "/a/", false},
        {"/run/v", "/run/v2", false}, {"/x/y", "/", true},  {"/", "/", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::isAtOrBelow(c.path, c.base), c.below) << c.path << " in " << c.base;
    }
}

TEST(Paths, SftpSchemeIgnoresCase) {
    for (const char* scheme : {"sftp", "SFTP", "sFtP"}) EXPECT_TRUE(paths::isSftpScheme(scheme));
    // The last entry starts with a non-ASCII letter that resembles s; ignoring case must not turn
    // it into one.
    for (const char* scheme : {"", "sft", "sftpx", "ftp", "ssh", "sftp:", "şftp"}) {
        EXPECT_FALSE(paths::isSftpScheme(scheme)) << scheme;
    }
}

}  // namespace
}  // namespace veldrin
