// Which application a process belongs to, from the desktop entries of the XDG data folders
// ($XDG_DATA_HOME and $XDG_DATA_DIRS, each with "applications/*.desktop"), read with GIO: a
// process is an application when a desktop entry launches its executable; it is a regular
// application when that entry is shown in this desktop's menus (not NoDisplay, OnlyShowIn and
// NotShowIn allow it). Entries that are Hidden, or whose TryExec program is missing, do not
// count. Its name is the entry's localized Name.
//
// Every object reads the folders anew; the agent makes one per request, so an entry installed
// while it runs is seen at the next request.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veldrin::agent {

struct Application {
    std::optional<std::string> localizedName;
    bool regular = false;  // shown in menus, the counterpart of an ordinary application
};

class RunningApplications {
  public:
    // Reads the entries of the current user's data folders, with names for the current locale
    // (LC_ALL, LC_MESSAGES, LANG).
    static RunningApplications fromEnvironment();

    // Reads the entries of the given data folders (most important first), localized for a
    // locale name such as "de_DE.UTF-8".
    RunningApplications(const std::vector<std::string>& dataDirectories, const std::string& locale);

    // The application whose entry launches this executable.
    std::optional<Application> byExecutable(const std::string& path) const;

    // The application of a running process, by its executable.
    std::optional<Application> byProcess(pid_t pid) const;

    size_t size() const { return byExecutable_.size(); }

  private:
    std::map<std::string, Application> byExecutable_;  // resolved executable path
};

// The folders searched for desktop entries, most important first.
std::vector<std::string> xdgDataDirectories();

}  // namespace veldrin::agent
