#include "dbus/bus_daemon.h"

#include "dbus/error.h"

namespace dbus {

BusDaemon::BusDaemon(std::shared_ptr<Connection> connection)
    : daemon_(std::move(connection), kName, kPath) {}

std::vector<std::string> BusDaemon::ListNames() const {
    Message reply = daemon_.call("org.freedesktop.DBus.ListNames", 0);
    if (reply.signature != "as") {
        throw Error("dbus: ListNames reply of signature \"" + std::string(reply.signature) +
                    "\", not \"as\"");
    }
    BodyReader r = reply.reader();
    std::vector<std::string> names;
    // Once inside the array, atEnd() means its last element is past; an empty array gives an empty
    // vector.
    r.enter();
    while (!r.atEnd()) names.emplace_back(r.readString());
    return names;
}

void BusDaemon::AddMatch(const MatchRule& rule) const {
    daemon_.call("org.freedesktop.DBus.AddMatch", 0, {Value::string(rule.text())});
}

void BusDaemon::RemoveMatch(const MatchRule& rule) const {
    daemon_.call("org.freedesktop.DBus.RemoveMatch", 0, {Value::string(rule.text())});
}

MatchRule BusDaemon::NameOwnerChangedRule(std::string_view name) {
    MatchRule rule = AnyNameOwnerChangedRule();
    rule.path = kPath;
    // The signal's first argument is the name that changed, so this narrows the rule to one name.
    rule.arg0 = std::string(name);
    return rule;
}

MatchRule BusDaemon::NamespaceOwnerChangedRule(std::string_view ns) {
    MatchRule rule = AnyNameOwnerChangedRule();
    rule.path = kPath;
    rule.arg0namespace = std::string(ns);
    return rule;
}

MatchRule BusDaemon::AnyNameOwnerChangedRule() {
    MatchRule rule;
    rule.sender = kName;
    rule.interface = kName;
    rule.member = "NameOwnerChanged";
    return rule;
}

}  // namespace dbus
