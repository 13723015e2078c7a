// Support for the admin tests: a throw-away user account with a home folder, temporary folders
// and small file helpers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace veldrin::test {

// A fresh temporary folder, removed with everything in it (immutable flags cleared first).
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& prefix = "veldrin-admin-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// An ordinary user account made with useradd, with its own home folder and primary group, and
// a password when one is given; removed with its home folder at the end.
class TestUser {
  public:
    explicit TestUser(const std::optional<std::string>& password = std::nullopt);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& home() const { return home_; }
    std::string trash() const { return home_ + "/.local/share/Trash"; }

  private:
    std::string name_;
    std::string home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);         // without following a link
struct stat statOf(const std::string& path);  // without following a link
// Sets or clears inode flags (FS_IMMUTABLE_FL, FS_APPEND_FL); false when the file system has none.
bool setFlags(const std::string& path, int flags);
int flagsOf(const std::string& path);
// Runs a command line to its end; its exit status.
int runCommand(const std::vector<std::string>& argv);
// The sorted names in a folder.
std::vector<std::string> namesIn(const std::string& folder);

}  // namespace veldrin::test
