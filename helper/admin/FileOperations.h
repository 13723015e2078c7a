// The file operations the admin daemon performs as root for a user: move into the user's trash,
// delete, move, copy, rename and create a folder, each on checked paths only.
//
// Every path is checked before anything is touched. A checked item is held as an open descriptor
// of its parent folder plus its name, a checked folder as an open descriptor of the folder
// itself; all later work goes through these descriptors with the *at calls and never follows a
// symbolic link at the last step. A link that someone swaps in for a checked folder after the
// check therefore changes nothing: the work stays in the folder that was checked. Trees are
// walked the same way, one descriptor per level, so a link inside a tree is handled as a link
// (removed, copied or given away itself), never followed out of it.
//
// Failures are thrown as Failure with a code of the system's own numbering (platform/errors).
#pragma once

#include <sys/types.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/Errno.h"

namespace veldrin::admin {

enum class Operation { Trash, Delete, Move, Copy, Rename, Mkdir };

// The operation of a wire name ("trash", "delete", "move", "copy", "rename", "mkdir"), matched
// exactly and case-sensitively.
std::optional<Operation> operationNamed(std::string_view name);
const char* nameOf(Operation operation);

// A failure with its error code (system numbering) and a readable description.
class Failure : public std::exception {
  public:
    explicit Failure(err::Code code);
    Failure(err::Code code, std::string description);
    err::Code code() const { return code_; }
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const { return description_; }

  private:
    err::Code code_;
    std::string description_;
};

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A checked source: the folder that holds it, open, and its name in that folder.
struct Item {
    Fd parent;
    std::string name;
    std::string path;  // as requested, in standard form
};

// A checked destination folder, open.
struct Folder {
    Fd fd;
    std::string path;  // as requested, in standard form
};

// The user's trash: its "files" and "info" folders, open.
struct Trash {
    Folder files;
    Folder info;
};

class FileOperations {
  public:
    // Works on behalf of the given user: what lands in the trash or is created is given to them.
    explicit FileOperations(uid_t uid) : uid_(uid) {}

    // Runs one operation over the paths in their order. The first failure ends the request and
    // is thrown; what was done for earlier paths stays done.
    void execute(Operation operation, const std::vector<std::string>& paths,
                 const std::optional<std::string>& target) const;

    // Everything execute checks before it touches anything, without touching anything: the
    // failure the request would end with at once, thrown as execute would throw it. The daemon
    // runs this before it asks for the administrator's password, so that a request that would
    // be refused anyway shows no dialog. execute checks everything again.
    void check(Operation operation, const std::vector<std::string>& paths,
               const std::optional<std::string>& target) const;

    // The user's trash folder, created with its "files" and "info" folders and given to the
    // user when missing. Throws ENOENT when the user or their home folder is unknown.
    Trash userTrash() const;

    // Gives the item and everything below it to the user and the user's primary group, never
    // following a symbolic link and never entering another file system. A regular file with
    // more than one link, a device and a socket keep their owner (see giveTree). Throws ENOENT
    // when the user is unknown; failures of single items are ignored.
    void chownTree(int parent, const std::string& name) const;

    // A source path, checked: absolute, in standard form, not protected, not a home folder, and
    // something (a symbolic link included) exists there. Protected places are recognized by
    // identity (device and inode) too, so no other name for them passes; paths through the
    // kernel's magic links (/proc/<pid>/root, ...) are refused. Throws EINVAL otherwise.
    static Item checkedSource(const std::string& path);

    // A destination folder, checked: present and absolute (else EINVAL), in standard form and an
    // existing folder, a link to one included (else ENOTDIR).
    static Folder checkedDirectory(const std::optional<std::string>& path);

    // The first free name in the folder for `name`: the name itself when nothing is there, else
    // "stem 2.ext", "stem 3.ext", ... up to 9999; the name itself when all are taken. `alsoTaken`
    // may reject candidates for reasons of its own.
    static std::string free(int folder, const std::string& name,
                            const std::function<bool(const std::string&)>& alsoTaken = {});

    // Clears the immutable and append-only flags of the item and of everything below it on the
    // file system of `parent` (a file system mounted inside is left alone). Symbolic links have
    // no flags and are skipped, as is every item that cannot be opened; nothing is reported.
    static void clearFlags(int parent, const std::string& name);

    // The steps the operations are made of, on checked items: each works through the open
    // folders it is given and never follows a symbolic link at the last step or inside a tree.
    // Removes the item with everything below it.
    static void remove(const Item& item);
    // Moves (renaming within a file system, else copying and removing) or copies the item into
    // the folder under `name`; what is already there is never replaced (EEXIST).
    static void move(const Item& item, const Folder& folder, const std::string& name);
    static void copy(const Item& item, const Folder& folder, const std::string& name);

    // A single plain name: not empty, not "." or "..", no "/" and no NUL.
    static bool isPlainName(std::string_view name);
    // Absolute, without "." or ".." components, empty components or a trailing slash.
    static bool isStandardForm(std::string_view path);
    // One of the places that are never a source: the system's top-level folders and the
    // folders that hold the users' home folders.
    static bool isProtected(const std::string& path);

  private:
    uid_t uid_;
};

}  // namespace veldrin::admin
