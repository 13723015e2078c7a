// Replacing a small file's content in one step.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace veldrin::files {

// Writes the content to a new file beside `path` with the given permissions, syncs it and
// renames it over `path`: a reader at the same moment sees the old content or the new, never a
// part, and a crash leaves one of the two. Returns 0, or the errno of the step that failed;
// the new file is then removed and `path` is untouched.
int replaceAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace veldrin::files
