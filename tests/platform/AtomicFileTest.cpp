/*
 * Checks that replaceAtomically swaps a file's content and permissions in one step and returns 0
 * or an errno value. Each test works in a fresh temporary folder that is deleted afterwards.
 * Counting the folder's entries after each call or series of calls shows whether a temporary file
 * was left beside the target.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/files/AtomicFile.h"

namespace veldrin::files {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so name holds the real path only after
        // this call.
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Every name in the folder: a failed or finished replacement leaves no temporary file.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }
    fs::path dir_;
};

TEST_F(AtomicFile, ReplacesWithTheGivenPermissionsWhateverTheUmask) {
    const fs::path file = dir_ / "settings.conf";
    // Under this umask a plain creation with 0644 would end as 0600. The old value is restored
    // before the assertions that can leave the test early.
    const mode_t old = ::umask(077);
    EXPECT_EQ(replaceAtomically(file, "first\n", 0644), 0);
    EXPECT_EQ(replaceAtomically(file, "second\n", 0640), 0);
    ::umask(old);
    EXPECT_EQ(contentOf(file), "second\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, AFailureLeavesTheOldStateAndNoTemporaryFile) {
    struct Case {
        const char* what;
        std::string path;
        int error;
    };
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "folder" / "kept") << "kept";
    const Case cases[] = {
        {"folder missing", (dir_ / "missing" / "file").string(), ENOENT},
        // The new file is written and then cannot take the place of a folder.
        {"a folder in the way", (dir_ / "folder").string(), EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(replaceAtomically(c.path, "content", 0644), c.error);
        // The one entry is "folder" itself; the count does not descend into it.
        EXPECT_EQ(entries(), 1u);
        EXPECT_EQ(contentOf(dir_ / "folder" / "kept"), "kept");
    }
}

}  // namespace
}  // namespace veldrin::files
