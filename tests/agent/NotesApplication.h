// "Notizen": an application that keeps a volume busy, for the mount tests with the stand-in
// module and with the real one.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "helper/agent/Mounts.h"
#include "tests/agent/AgentTestSupport.h"

namespace veldrin::test {

// A copy of sleep in the data folder whose desktop entry there names it "Notes", in German
// "Notizen". Returns the program's path.
inline std::string installNotesApplication(const std::string& dataHome) {
    const std::string program = dataHome + "/notizen";
    std::filesystem::create_directories(dataHome + "/applications");
    std::filesystem::copy_file("/usr/bin/sleep", program,
                               std::filesystem::copy_options::overwrite_existing);
    writeText(
        dataHome + "/applications/notizen.desktop",
        "[Desktop Entry]\nType=Application\nName=Notes\nName[de]=Notizen\nExec=" + program + "\n");
    return program;
}

// Expects the volume at `point` kept busy by Notizen (process `pid`, working in `where`):
// blockers names it, unmount refuses with its name in German, and the volume stays mounted.
inline void expectKeptBusyByNotes(AgentClient& client, const std::string& point, pid_t pid,
                                  const std::string& where) {
    auto lines = client.blockers(point);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::to_string(pid) + "\x1fNotizen\x1fNotizen\x1f" + where);
    auto [code, message] = client.unmount(point);
    EXPECT_EQ(code, 16);
    EXPECT_EQ(message, "\u201ENotizen\u201C hat dort noch etwas offen.");
    EXPECT_TRUE(agent::Mounts::isSFTP(point, agent::Mounts::entries()));
}

}  // namespace veldrin::test
