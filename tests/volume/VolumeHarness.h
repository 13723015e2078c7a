// Drives an SFTPVolume the way the file-system host does, one operation at a time, and waits for
// its reply. Each wrapper hands the volume a reply handler, waits for the one call (30 seconds at
// most) and gives back what the volume replied. A reply that never comes, or a handler that the
// volume drops unanswered, fails the test (the wrapper throws, which ends the test); a second
// reply is discarded by the handler and logged, and VolumeHarness::replyViolations() finds that
// line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "sftp-module/volume/SFTPFileSystem.h"
#include "sftp-module/volume/SFTPVolume.h"

namespace veldrin::test {

// The code of an optional host error; none (0) when there is none.
inline err::Code codeOf(const fs::OptionalError& error) {
    return error ? error->code() : err::Code{};
}

// Waits for the single reply of one operation.
template <class... Args>
class Awaited {
  public:
    using Values = std::tuple<std::decay_t<Args>...>;

    // The state is held through a shared pointer because a handler can outlive this object: after
    // a timeout wait() throws and the Awaited is destroyed, while a late reply may still lock the
    // mutex and store its values.
    explicit Awaited(std::string operation)
        : operation_(std::move(operation)), state_(std::make_shared<State>()) {}

    // Builds the handler from two callbacks, one that stores the reply's values and one that notes
    // a handler given up unanswered. Call it once per operation and pass the result on before
    // calling wait().
    fs::Reply<Args...> reply() {
        // A local copy lets the lambdas capture the shared state itself; capturing this would
        // leave them dangling once the Awaited is gone.
        auto state = state_;
        return fs::Reply<Args...>(
            operation_,
            [state](Args... args) {
                std::lock_guard lock(state->mutex);
                // The parameters are the lambda's own copies, so forwarding moves them into the
                // tuple when the types are not references.
                state->values.emplace(std::forward<Args>(args)...);
                state->done.notify_all();
            },
            [state] {
                std::lock_guard lock(state->mutex);
                state->dropped = true;
                state->done.notify_all();
            });
    }

    // Blocks until one of the two callbacks has run. The predicate is tested before the first
    // sleep, so an operation that replies at once, before wait() is even entered, is not missed.
    Values wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(state_->mutex);
        // With a predicate, wait_for ignores spurious wake-ups and returns the predicate's last
        // value, so false here means that the limit passed with neither a reply nor a drop.
        if (!state_->done.wait_for(lock, limit,
                                   [&] { return state_->values || state_->dropped; })) {
            // ADD_FAILURE records the failure and the throw ends the operation. The ASSERT macros
            // cannot do this here, because they return without a value and this function has to
            // return one.
            ADD_FAILURE() << operation_ << ": no reply within " << limit.count() << " s";
            throw std::runtime_error(operation_ + ": no reply");
        }
        // The values are looked at before the dropped flag matters, so a reply followed by the
        // handler's release still counts as a reply.
        if (!state_->values) {
            ADD_FAILURE() << operation_ << ": reply handler dropped without a reply";
            throw std::runtime_error(operation_ + ": dropped");
        }
        // The tuple is copied while the lock is still held; the state keeps its own copy.
        return *state_->values;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Values> values;
        bool dropped = false;
    };
    std::string operation_;
    std::shared_ptr<State> state_;
};

// A packer that accepts up to `capacity` entries and records them.
class RecordingPacker : public fs::DirectoryEntryPacker {
  public:
    // Holds everything by value, so a test can inspect the entries after packEntry has returned.
    // The attributes come in as a pointer and are copied for that reason.
    struct Entry {
        std::string name;
        fs::ItemType type;
        fs::ItemID id;
        std::uint64_t nextCookie;
        std::optional<fs::ItemAttributes> attributes;
        fs::ItemPtr item;
    };

    explicit RecordingPacker(std::size_t capacity) : capacity_(capacity) {}

    // Returns false once the packer is full, which asks the caller to stop. With capacity 1 and
    // three names waiting, the first is stored and the second refused; a caller that then stops
    // leaves offered() at 2 and entries() at size 1. Capacity 0 refuses the first entry already.
    bool packEntry(const fs::FileName& name, fs::ItemType type, fs::ItemID itemID,
                   std::uint64_t nextCookie, const fs::ItemAttributes* attributes,
                   const fs::ItemPtr& item) override {
        std::lock_guard lock(mutex_);
        // Counted before the capacity check, so that a refused offer is counted too and a test can
        // see whether the volume went on after a refusal.
        ++offered_;
        if (entries_.size() >= capacity_) return false;
        entries_.push_back(Entry{name.bytes(), type, itemID, nextCookie,
                                 attributes ? std::optional(*attributes) : std::nullopt, item});
        return true;
    }

    // Returns a copy made under the lock, because packEntry may run on another thread than the
    // test.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Calls of packEntry, accepted or not.
    std::size_t offered() const {
        std::lock_guard lock(mutex_);
        return offered_;
    }

  private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::size_t offered_ = 0;
    std::vector<Entry> entries_;
};

// A zero-filled buffer of fixed size. Nothing resizes the vector after construction, so the
// pointer from bytes() stays valid for as long as the buffer lives.
class VectorBuffer : public fs::MutableFileDataBuffer {
  public:
    explicit VectorBuffer(std::size_t size) : data_(size) {}
    std::uint8_t* bytes() override { return data_.data(); }
    std::size_t length() const override { return data_.size(); }
    const std::vector<std::uint8_t>& data() const { return data_; }

  private:
    std::vector<std::uint8_t> data_;
};

struct ItemReply {
    sftp::NodePtr node;
    std::optional<fs::FileName> name;
    fs::OptionalError error;
    err::Code code() const { return codeOf(error); }
};

struct EnumerateReply {
    std::vector<RecordingPacker::Entry> entries;
    std::uint64_t verifier = 0;
    fs::OptionalError error;
    std::size_t offered = 0;  // packEntry calls, accepted or not
    err::Code code() const { return codeOf(error); }
    std::set<std::string> nameSet() const {
        std::set<std::string> out;
        for (const auto& e : entries) out.insert(e.name);
        return out;
    }
};

struct ReadReply {
    std::string bytes;  // the first `count` bytes of the buffer
    std::size_t count = 0;
    fs::OptionalError error;
    err::Code code() const { return codeOf(error); }
};

struct CountReply {
    std::size_t count = 0;
    fs::OptionalError error;
    err::Code code() const { return codeOf(error); }
};

struct AttributesReply {
    std::optional<fs::ItemAttributes> attributes;
    fs::OptionalError error;
    err::Code code() const { return codeOf(error); }
};

struct NameReply {
    std::optional<fs::FileName> name;
    fs::OptionalError error;
    err::Code code() const { return codeOf(error); }
};

class VolumeHarness {
  public:
    // Loads the URL through the module's file system; the volume is not yet activated.
    explicit VolumeHarness(const std::string& url) {
        // The file system object lives only as long as this constructor, whereas the volume it
        // loaded is used afterwards through volume_.
        sftp::SFTPFileSystem fileSystem;
        Awaited<fs::VolumePtr, fs::OptionalError> loaded("loadResource");
        fileSystem.loadResource(std::make_shared<fs::GenericURLResource>(url), {}, loaded.reply());
        auto [volume, error] = loaded.wait();
        // A reply with neither error nor volume is a failure as well; the message then shows code
        // 0.
        if (error || !volume) {
            ADD_FAILURE() << "loading " << url << " failed: " << codeOf(error);
            throw std::runtime_error("load failed");
        }
        // The reply carries the host's base type, but the tests need members that only SFTPVolume
        // has, such as its table and connection.
        volume_ = std::dynamic_pointer_cast<sftp::SFTPVolume>(volume);
        if (!volume_) throw std::runtime_error("not an SFTPVolume");
    }

    // The reference is valid because the constructor throws unless volume_ is set.
    sftp::SFTPVolume& volume() { return *volume_; }
    const std::shared_ptr<sftp::SFTPVolume>& volumePtr() const { return volume_; }
    sftp::Connection& connection() { return *volume_->connection(); }
    sftp::Table& table() { return volume_->table(); }
    sftp::NodePtr root() const { return volume_->root(); }

    // The lines logged by the host about a reply given twice or never.
    std::vector<log::Line> replyViolations() const {
        // These texts have to match the host's log wording exactly. Tests expect an empty result,
        // so a changed wording would let them pass without checking anything. The result lists the
        // second replies first and then the missing ones, not in order of time.
        auto twice = capture_.matching("zweite Antwort auf");
        auto never = capture_.matching("keine Antwort auf");
        twice.insert(twice.end(), never.begin(), never.end());
        return twice;
    }
    const log::Capture& log() const { return capture_; }

    ItemReply activate() {
        Awaited<fs::ItemPtr, fs::OptionalError> r("activate");
        volume_->activate({}, r.reply());
        auto [item, error] = r.wait();
        return {std::dynamic_pointer_cast<sftp::Node>(item), std::nullopt, error};
    }
    fs::OptionalError deactivate() {
        Awaited<fs::OptionalError> r("deactivate");
        volume_->deactivate({}, r.reply());
        return std::get<0>(r.wait());
    }

    // The wrapper takes the directory first, the volume the name first. The name in the result is
    // the one the volume replied, which need not be the one asked for.
    ItemReply lookup(const sftp::NodePtr& directory, const fs::FileName& name) {
        Awaited<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> r("lookupItem");
        volume_->lookupItem(name, directory, r.reply());
        auto [item, replyName, error] = r.wait();
        return {std::dynamic_pointer_cast<sftp::Node>(item), replyName, error};
    }
    ItemReply lookup(const sftp::NodePtr& directory, const std::string& name) {
        return lookup(directory, fs::FileName::fromString(name));
    }

    // Starts at the given cookie; 0 is the beginning of the listing. To continue, pass the last
    // entry's nextCookie together with the verifier of the reply before.
    EnumerateReply enumerate(const sftp::NodePtr& directory, std::uint64_t cookie,
                             std::uint64_t verifier, std::size_t maxEntries = 1000,
                             bool withAttributes = false) {
        auto packer = std::make_shared<RecordingPacker>(maxEntries);
        Awaited<std::uint64_t, fs::OptionalError> r("enumerateDirectory");
        // The packer is shared with the volume, and its entries are read only after the reply has
        // arrived, when packing for this call is expected to be over. An empty optional means that
        // no attributes are asked for.
        volume_->enumerateDirectory(
            directory, cookie, verifier,
            withAttributes ? std::optional(fs::GetAttributesRequest{}) : std::nullopt, packer,
            r.reply());
        auto [replyVerifier, error] = r.wait();
        return {packer->entries(), replyVerifier, error, packer->offered()};
    }

    AttributesReply getAttributes(const fs::ItemPtr& item) {
        Awaited<std::optional<fs::ItemAttributes>, fs::OptionalError> r("getAttributes");
        volume_->getAttributes({}, item, r.reply());
        auto [attributes, error] = r.wait();
        return {attributes, error};
    }
    // The request is taken by non-const reference because the volume marks in it what it has
    // consumed, and the caller checks those marks after the reply.
    AttributesReply setAttributes(const fs::ItemPtr& item, fs::SetAttributesRequest& request) {
        Awaited<std::optional<fs::ItemAttributes>, fs::OptionalError> r("setAttributes");
        volume_->setAttributes(request, item, r.reply());
        auto [attributes, error] = r.wait();
        return {attributes, error};
    }

    ItemReply create(const sftp::NodePtr& directory, const fs::FileName& name, fs::ItemType type,
                     fs::SetAttributesRequest& attributes) {
        Awaited<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> r("createItem");
        volume_->createItem(name, type, directory, attributes, r.reply());
        auto [item, replyName, error] = r.wait();
        return {std::dynamic_pointer_cast<sftp::Node>(item), replyName, error};
    }
    // The request is local here, so its consumed marks are lost; use the other overload to check
    // them.
    ItemReply create(const sftp::NodePtr& directory, const std::string& name,
                     fs::ItemType type = fs::ItemType::File) {
        fs::SetAttributesRequest attributes;
        return create(directory, fs::FileName::fromString(name), type, attributes);
    }

    fs::OptionalError remove(const fs::ItemPtr& item, const std::string& name,
                             const fs::ItemPtr& directory) {
        Awaited<fs::OptionalError> r("removeItem");
        volume_->removeItem(item, fs::FileName::fromString(name), directory, r.reply());
        return std::get<0>(r.wait());
    }

    // Takes the new name as a FileName and has no default for overItem, so the caller states it
    // even when it is empty.
    NameReply rename(const fs::ItemPtr& item, const fs::ItemPtr& sourceDirectory,
                     const std::string& sourceName, const fs::FileName& newName,
                     const fs::ItemPtr& destinationDirectory, const fs::ItemPtr& overItem) {
        Awaited<std::optional<fs::FileName>, fs::OptionalError> r("renameItem");
        volume_->renameItem(item, sourceDirectory, fs::FileName::fromString(sourceName), newName,
                            destinationDirectory, overItem, r.reply());
        auto [name, error] = r.wait();
        return {name, error};
    }
    NameReply rename(const fs::ItemPtr& item, const fs::ItemPtr& sourceDirectory,
                     const std::string& sourceName, const std::string& newName,
                     const fs::ItemPtr& destinationDirectory, const fs::ItemPtr& overItem = {}) {
        return rename(item, sourceDirectory, sourceName, fs::FileName::fromString(newName),
                      destinationDirectory, overItem);
    }

    // Reads into a buffer of `bufferSize` bytes (default: `length`).
    ReadReply read(const fs::ItemPtr& item, std::int64_t offset, std::int64_t length,
                   std::optional<std::size_t> bufferSize = std::nullopt) {
        // A negative length gives an empty buffer, since its conversion to std::size_t would ask
        // for an enormous allocation. The volume still receives the negative length itself, so its
        // answer to it can be tested.
        auto buffer = std::make_shared<VectorBuffer>(
            bufferSize.value_or(static_cast<std::size_t>(length > 0 ? length : 0)));
        Awaited<std::size_t, fs::OptionalError> r("read");
        volume_->read(item, offset, length, buffer, r.reply());
        // Data transfers get twice the default time.
        auto [count, error] = r.wait(std::chrono::seconds(60));
        // Limits the copy to the buffer: a replied count of 10 with a buffer of 4 yields 4 bytes,
        // and the count of 10 is returned for the test to notice.
        std::size_t n = std::min(count, buffer->data().size());
        return {std::string(buffer->data().begin(),
                            buffer->data().begin() + static_cast<std::ptrdiff_t>(n)),
                count, error};
    }
    // Serves both writing and appending, as their replies have the same shape. The bytes are
    // copied into a vector that is moved to the volume, so the caller's view need not outlive the
    // call.
    CountReply write(const fs::ItemPtr& item, std::int64_t offset, std::string_view bytes,
                     bool appending = false) {
        Awaited<std::size_t, fs::OptionalError> r(appending ? "append" : "write");
        std::vector<std::uint8_t> contents(bytes.begin(), bytes.end());
        if (appending)
            volume_->append(std::move(contents), item, offset, r.reply());
        else
            volume_->write(std::move(contents), item, offset, r.reply());
        auto [count, error] = r.wait(std::chrono::seconds(60));
        return {count, error};
    }

    // What close(2) and fsync(2) ask of the volume: the writes answered, failures reported.
    fs::OptionalError flushItem(const fs::ItemPtr& item) {
        Awaited<fs::OptionalError> r("flushItem");
        volume_->flushItem(item, r.reply());
        return std::get<0>(r.wait(std::chrono::seconds(60)));
    }
    fs::OptionalError synchronizeItem(const fs::ItemPtr& item) {
        Awaited<fs::OptionalError> r("synchronizeItem");
        volume_->synchronizeItem(item, r.reply());
        return std::get<0>(r.wait(std::chrono::seconds(60)));
    }

    // Sends the modes on unchanged. Opening is a separate step, and read() does not call it on the
    // test's behalf.
    fs::OptionalError openItem(const fs::ItemPtr& item, fs::OpenModes modes) {
        Awaited<fs::OptionalError> r("openItem");
        volume_->openItem(item, modes, r.reply());
        return std::get<0>(r.wait());
    }
    fs::OptionalError closeItem(const fs::ItemPtr& item, fs::OpenModes modes) {
        Awaited<fs::OptionalError> r("closeItem");
        volume_->closeItem(item, modes, r.reply());
        return std::get<0>(r.wait());
    }
    fs::OptionalError reclaim(const fs::ItemPtr& item) {
        Awaited<fs::OptionalError> r("reclaimItem");
        volume_->reclaimItem(item, r.reply());
        return std::get<0>(r.wait());
    }

    // The name in the reply is the link's target, not the name of the link.
    NameReply readSymbolicLink(const fs::ItemPtr& item) {
        Awaited<std::optional<fs::FileName>, fs::OptionalError> r("readSymbolicLink");
        volume_->readSymbolicLink(item, r.reply());
        auto [name, error] = r.wait();
        return {name, error};
    }
    ItemReply createSymbolicLink(const sftp::NodePtr& directory, const std::string& name,
                                 const std::string& contents) {
        fs::SetAttributesRequest attributes;
        Awaited<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> r(
            "createSymbolicLink");
        volume_->createSymbolicLink(fs::FileName::fromString(name), directory, attributes,
                                    fs::FileName::fromString(contents), r.reply());
        auto [item, replyName, error] = r.wait();
        return {std::dynamic_pointer_cast<sftp::Node>(item), replyName, error};
    }
    NameReply createLink(const fs::ItemPtr& item, const std::string& name,
                         const sftp::NodePtr& directory) {
        Awaited<std::optional<fs::FileName>, fs::OptionalError> r("createLink");
        volume_->createLink(item, fs::FileName::fromString(name), directory, r.reply());
        auto [replyName, error] = r.wait();
        return {replyName, error};
    }

    struct XattrReply {
        std::optional<std::vector<std::uint8_t>> value;
        fs::OptionalError error;
        err::Code code() const { return codeOf(error); }
    };
    XattrReply getXattr(const fs::ItemPtr& item, const fs::FileName& name) {
        Awaited<std::optional<std::vector<std::uint8_t>>, fs::OptionalError> r("getXattr");
        volume_->getXattr(name, item, r.reply());
        auto [value, error] = r.wait();
        return {value, error};
    }
    XattrReply getXattr(const fs::ItemPtr& item, const std::string& name) {
        return getXattr(item, fs::FileName::fromString(name));
    }
    fs::OptionalError setXattr(const fs::ItemPtr& item, const fs::FileName& name,
                               std::optional<std::string> value, fs::SetXattrPolicy policy) {
        Awaited<fs::OptionalError> r("setXattr");
        std::optional<std::vector<std::uint8_t>> bytes;
        // An empty optional stays empty and "" becomes a vector with no bytes, so the volume can
        // tell a missing value from an empty one.
        if (value) bytes.emplace(value->begin(), value->end());
        volume_->setXattr(name, std::move(bytes), item, policy, r.reply());
        return std::get<0>(r.wait());
    }
    fs::OptionalError setXattr(const fs::ItemPtr& item, const std::string& name,
                               std::optional<std::string> value,
                               fs::SetXattrPolicy policy = fs::SetXattrPolicy::AlwaysSet) {
        return setXattr(item, fs::FileName::fromString(name), std::move(value), policy);
    }
    // Returns just the names, without the error. A failure is recorded by the EXPECT below and the
    // list comes back empty, so this wrapper does not suit tests that expect listing to fail.
    std::vector<std::string> listXattrs(const fs::ItemPtr& item) {
        Awaited<std::optional<std::vector<fs::FileName>>, fs::OptionalError> r("listXattrs");
        volume_->listXattrs(item, r.reply());
        auto [names, error] = r.wait();
        EXPECT_FALSE(error) << "listXattrs: " << codeOf(error);
        std::vector<std::string> out;
        if (names) {
            for (const auto& n : *names) out.push_back(n.bytes());
        }
        return out;
    }

  private:
    // Declared before volume_, so it is constructed first and destroyed last: it already exists
    // when the constructor body loads the volume, and still does when the harness lets go of it.
    log::Capture capture_;
    std::shared_ptr<sftp::SFTPVolume> volume_;
};

}  // namespace veldrin::test
