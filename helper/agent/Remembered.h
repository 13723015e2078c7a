// The volumes the user wants mounted again at each login ("veldrin mount --remember"): one URL a
// line in $XDG_CONFIG_HOME/veldrin/volumes (~/.config when XDG_CONFIG_HOME is unset), replaced
// in one step on every change, so that a crash leaves the old list or the new one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veldrin::agent::Remembered {

// The list file's path.
std::string path();

// The URLs in the list, in the order they were added; empty when there is no list.
std::vector<std::string> urls();

// Adds the URL unless the list holds it already. Returns 0 or the errno of the step that failed.
int add(const std::string& url);

// Removes every URL for which `same` holds; the count removed, or none when the list could not
// be written (errno set).
std::optional<int> remove(const std::function<bool(const std::string&)>& same);

}  // namespace veldrin::agent::Remembered
