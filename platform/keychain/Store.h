// Generic-password items in the Secret Service (libsecret): the keychain layer.
//
// An item is found by its attributes `service`, `account` and, when the caller belongs to a
// shared group, `group`. Its data are opaque bytes. The store never asks the user to unlock a
// collection: a locked collection answers with Status::Locked, never with Status::NotFound, so
// that callers can tell a locked keyring from a missing item.
#pragma once

#include <optional>
#include <string>

namespace veldrin::keychain {

enum class Status { Success, NotFound, Locked, Error };

const char* statusName(Status status);

struct Attributes {
    std::string service;
    std::string account;
    // Absent: the attribute is neither searched for nor set.
    std::optional<std::string> group;
};

// Item data. Wiped when destroyed.
class Bytes {
  public:
    Bytes() = default;
    explicit Bytes(std::string data) : data_(std::move(data)) {}
    Bytes(const Bytes&) = default;
    Bytes(Bytes&&) noexcept = default;
    Bytes& operator=(const Bytes& other);
    Bytes& operator=(Bytes&& other) noexcept;
    ~Bytes();

    const std::string& str() const { return data_; }
    bool empty() const { return data_.empty(); }

  private:
    std::string data_;
};

// Overwrites the characters of a string before it is released.
void wipe(std::string& text);

struct LookupResult {
    Status status = Status::Error;
    Bytes data;  // set when status is Success
};

// Why the keyring cannot be used at all, for a message that tells the user what to start.
enum class Availability {
    Available,        // a session bus, and a Secret Service on it (running or activatable)
    NoSessionBus,     // no session bus can be reached (DBUS_SESSION_BUS_ADDRESS)
    NoSecretService,  // the bus has no org.freedesktop.secrets and cannot start one
};

// Asks the session bus; does not start the service.
Availability availability();

// Whether the default collection is locked (true) or open (false); none when there is no
// Secret Service or no default collection. Never unlocks.
std::optional<bool> defaultCollectionLocked();

// The Secret Service of the session bus (DBUS_SESSION_BUS_ADDRESS). Stateless; every call
// talks to the service afresh. Safe to use from several threads.
class Store {
  public:
    // The data of the first item that matches. NotFound when none matches and the default
    // collection is unlocked; Locked when the item, or (with no match) the default collection,
    // is locked.
    LookupResult lookup(const Attributes& attributes) const;
    // Replaces the data of the first matching item. NotFound when there is none.
    Status update(const Attributes& attributes, const std::string& data) const;
    // Creates an item in the default collection.
    Status add(const Attributes& attributes, const std::string& data,
               const std::string& label) const;
    // Deletes every matching item. NotFound when there was none.
    Status remove(const Attributes& attributes) const;
};

}  // namespace veldrin::keychain
