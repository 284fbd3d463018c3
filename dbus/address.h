#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dbus {

// One entry of a bus address: "transport:key=value,key=value". Values are kept exactly as
// written (no %XX unescaping); a key whose value is empty is left out.
struct AddressEntry {
    std::string transport;  // empty when the entry has no ':'
    bool hasTransport = false;
    std::map<std::string, std::string> keys;

    // The value of `key`, or "" when absent.
    std::string get(const std::string& key) const;
    bool has(const std::string& key) const { return keys.count(key) != 0; }
};

// Splits an address at every ';' into entries, in order. Never throws: an entry that cannot be
// used fails when it is tried.
std::vector<AddressEntry> parseAddress(std::string_view address);

// Finds the session bus address: $DBUS_SESSION_BUS_ADDRESS (empty and exactly "autolaunch:"
// count as unset); then "bus" and "dbus-session" in runtimeRoot + the uid of the real user's
// passwd entry (found there: the variable is set to it); then the output of "dbus-launch" (its
// variable set to the address). Throws dbus::Error with the text the user sees.
std::string findSessionBusAddress(const std::string& runtimeRoot = "/run/user/");

}  // namespace dbus
