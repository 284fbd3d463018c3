#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/connection.h"
#include "dbus/object.h"
#include "dbus/signal_queue.h"

namespace dbus {

// The message bus daemon's own interface (org.freedesktop.DBus on /org/freedesktop/DBus), as
// far as a client of the bus needs it: its calls built, and its replies and signals decoded, in
// one place.
class BusDaemon {
  public:
    explicit BusDaemon(std::shared_ptr<Connection> connection);

    // Every name on the bus, in the daemon's order. Throws dbus::Error, also
    // "dbus: ListNames reply of signature \"<sig>\", not \"as\"".
    std::vector<std::string> ListNames() const;
    // Whether `name` has an owner now. Throws dbus::Error, also
    // "dbus: NameHasOwner reply of signature \"<sig>\", not \"b\"".
    bool NameHasOwner(std::string_view name) const;
    // Routes the signals that match `rule` to this connection; throws dbus::Error when the
    // daemon refuses or the connection has ended.
    void AddMatch(std::string_view rule) const;
    void RemoveMatch(std::string_view rule) const;
    // The rule for the daemon's NameOwnerChanged about `name` alone (its arg0): what a client
    // subscribes to that must learn when a peer's name changes or loses its owner.
    static std::string NameOwnerChangedRule(std::string_view name);

    // A NameOwnerChanged signal's arguments; nullopt for any other signal, or one whose
    // arguments are not three strings.
    struct NameOwnerChange {
        std::string name;
        std::string oldOwner;
        std::string newOwner;  // empty when the name lost its owner
    };
    static std::optional<NameOwnerChange> NameOwnerChanged(const Signal& signal);

  private:
    BusObject daemon_;
};

}  // namespace dbus
