#pragma once

// The message bus's own name and object path, which its interface shares with its name: for the
// connection's greeting (Hello) and for telling the daemon's own signals from a peer's, below the
// daemon's face (bus_daemon.h), which says the same with these.

namespace dbus::bus {

constexpr const char* kName = "org.freedesktop.DBus";
constexpr const char* kPath = "/org/freedesktop/DBus";

}  // namespace dbus::bus
