// Whether a file can be trusted to be run or read by root: only root may have changed it, or
// any folder on its way from "/". A file that another user can replace (the file itself, or by
// renaming something else into one of its folders) is that user's file as far as root is
// concerned.
#pragma once

#include <optional>
#include <string>

namespace veldrin::helper {

// The first path, from the file (its links resolved) up to "/", that does not belong to root
// or that its group or others may write to; the path itself when it does not exist. None when
// only root can change the file.
std::optional<std::string> notRootOnly(const std::string& path);

}  // namespace veldrin::helper
