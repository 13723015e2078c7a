// Helpers of the credentials tests: a scratch folder and running programs.
#pragma once

#include <string>
#include <vector>

namespace veldrin::test {

// A fresh folder under /tmp, removed with the object.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct RunResult {
    int exitCode = -1;  // -1 when the program did not end normally
    std::string out;
    std::string err;
};

// Runs a program (argv[0] searched in PATH) with the given standard input and extra
// environment entries ("NAME=value"), and waits for it.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::vector<std::string>& environment = {});

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// The build tree's folder of executables.
std::string binaryDir();

}  // namespace veldrin::test
