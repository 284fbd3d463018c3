#include "dbus/bus_daemon.h"

#include "dbus/error.h"
#include "dbus/marshal.h"

namespace dbus {

BusDaemon::BusDaemon(std::shared_ptr<Connection> connection)
    : daemon_(std::move(connection), "org.freedesktop.DBus", "/org/freedesktop/DBus") {}

std::vector<std::string> BusDaemon::ListNames() const {
    std::vector<Value> reply = daemon_.call("org.freedesktop.DBus.ListNames", 0);
    if (reply.size() != 1 || reply[0].signature() != "as") {
        std::string got = signatureOf(reply);
        throw Error("dbus: ListNames reply of signature \"" + got + "\", not \"as\"");
    }
    std::vector<std::string> names;
    names.reserve(reply[0].elements().size());
    for (const Value& name : reply[0].elements()) names.push_back(name.asString());
    return names;
}

bool BusDaemon::NameHasOwner(std::string_view name) const {
    std::vector<Value> reply =
        daemon_.call("org.freedesktop.DBus.NameHasOwner", 0, {Value::string(std::string(name))});
    if (reply.size() != 1 || reply[0].signature() != "b") {
        std::string got = signatureOf(reply);
        throw Error("dbus: NameHasOwner reply of signature \"" + got + "\", not \"b\"");
    }
    return reply[0].asBool();
}

void BusDaemon::AddMatch(std::string_view rule) const {
    daemon_.call("org.freedesktop.DBus.AddMatch", 0, {Value::string(std::string(rule))});
}

void BusDaemon::RemoveMatch(std::string_view rule) const {
    daemon_.call("org.freedesktop.DBus.RemoveMatch", 0, {Value::string(std::string(rule))});
}

std::string BusDaemon::NameOwnerChangedRule(std::string_view name) {
    // A bus name holds only letters, digits, '_', '-', '.' and ':', so single quotes around it
    // are the whole quoting a match rule needs.
    return "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
           "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
           std::string(name) + "'";
}

std::optional<BusDaemon::NameOwnerChange> BusDaemon::NameOwnerChanged(const Signal& signal) {
    // Only the daemon's own: a unicast signal from any peer reaches us whatever our rules say.
    if (signal.sender() != "org.freedesktop.DBus" ||
        signal.name() != "org.freedesktop.DBus.NameOwnerChanged" || signal.signature() != "sss")
        return std::nullopt;
    try {
        std::vector<Value> args = decodeBody(signal.body(), signal.signature(),
                                             static_cast<ByteOrder>(signal.byteOrder()));
        return NameOwnerChange{args[0].asString(), args[1].asString(), args[2].asString()};
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace dbus
