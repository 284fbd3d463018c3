#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/bus_names.h"
#include "dbus/connection.h"
#include "dbus/match_rule.h"
#include "dbus/message.h"
#include "dbus/object.h"
#include "dbus/signal_queue.h"

namespace dbus {

// The message bus daemon's own interface (org.freedesktop.DBus on /org/freedesktop/DBus), as
// far as a client of the bus needs it: its calls built, and its replies and signals read, in one
// place.
class BusDaemon {
  public:
    static constexpr const char* kName = bus::kName;
    static constexpr const char* kPath = bus::kPath;

    explicit BusDaemon(std::shared_ptr<Connection> connection);

    // Every name on the bus, in the daemon's order. Throws dbus::Error, also
    // "dbus: ListNames reply of signature \"<sig>\", not \"as\"".
    std::vector<std::string> ListNames() const;
    // Routes the signals that match `rule` to this connection; throws dbus::Error when the
    // daemon refuses or the connection has ended.
    void AddMatch(const MatchRule& rule) const;
    void RemoveMatch(const MatchRule& rule) const;
    // The rule for the daemon's NameOwnerChanged about `name` alone (its arg0): what a client
    // subscribes to that must learn when a peer's name changes or loses its owner.
    static MatchRule NameOwnerChangedRule(std::string_view name);
    // The rule for the daemon's NameOwnerChanged about `ns` and every name below it (its
    // arg0namespace): "ns" and "ns.x", not "nsx".
    static MatchRule NamespaceOwnerChangedRule(std::string_view ns);
    // The rule for the daemon's NameOwnerChanged about any name.
    static MatchRule AnyNameOwnerChangedRule();
    // Its NameOwnerChanged signal's arguments are read where the queue keeps them:
    // nameOwnerChangeOf (signal_queue.h).

  private:
    BusObject daemon_;
};

}  // namespace dbus
