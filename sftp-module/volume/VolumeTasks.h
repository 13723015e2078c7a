// Inside the volume: how its operations start tasks and how a task's failure becomes its reply,
// plus the small conversions every operation needs. Not for use outside the volume's files.
//
// A volume operation that needs the server runs its work as a task (runTask). The work replies
// when it succeeds; when a remote step fails it throws, and runTask replies the error the failure
// maps to, once. Work that handles a failure itself (a refusal that means EEXIST, a rename that
// must replace) catches it inside and replies itself.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/fs/FileSystem.h"
#include "platform/tasks/TaskPool.h"
#include "sftp-module/session/ErrorMapping.h"
#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/volume/Node.h"
#include "sftp-module/volume/Table.h"

namespace veldrin::sftp::volume {

inline fs::Error posixError(err::Code code) {
    return fs::errorForPOSIXError(code);
}

// The error of a failed remote step, mapped for the host.
inline fs::Error remoteError(std::exception_ptr error) {
    return posixError(posix(error));
}

inline NodePtr asNode(const fs::ItemPtr& item) {
    return std::dynamic_pointer_cast<Node>(item);
}

// A name in a directory of this volume: the directory's node, the name's text and the child's
// path. Absent when the name is not text or the item is not one of ours.
struct ChildName {
    NodePtr directory;
    std::string name;
    std::string path;
};
inline std::optional<ChildName> childName(const fs::FileName& name, const fs::ItemPtr& directory) {
    auto text = name.string();
    NodePtr dir = asNode(directory);
    if (!text || !dir) return std::nullopt;
    std::string path = Table::child(dir->path(), *text);
    return ChildName{std::move(dir), std::move(*text), std::move(path)};
}

// Replies a failure: the error last, every other value of the reply empty (no item, no name, no
// attributes, zero bytes).
template <class... Args>
void replyFailure(const fs::Reply<Args...>& reply, fs::Error error) {
    std::tuple<Args...> values{};
    std::get<sizeof...(Args) - 1>(values) = std::move(error);
    std::apply([&](auto&&... value) { reply(std::move(value)...); }, std::move(values));
}

// Runs `work` as a task. `work` replies when it succeeds and throws when a remote step fails;
// the failure is then replied with the error it maps to (replyFailure). `work` must not throw
// after it has replied.
template <class... Args, class Work>
void runTask(fs::Reply<Args...> reply, Work work) {
    tasks::detach([reply = std::move(reply), work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {
            replyFailure(reply, remoteError(std::current_exception()));
        }
    });
}

// Runs `step`; when it throws, logs the failure as `format` with the path and the error's text,
// and passes it on.
template <class Step>
void logFailure(const char* format, const std::string& path, Step&& step) {
    try {
        step();
    } catch (...) {
        moduleLog().error(format, path, describeError(std::current_exception()));
        throw;
    }
}

}  // namespace veldrin::sftp::volume
