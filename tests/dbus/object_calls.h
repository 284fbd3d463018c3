#pragma once

// Test helpers for calls on a live bus that the program makes in its own way (a property it reads
// in one pass, the daemon's names it lists): the reply kept, to look at as a test likes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dbus/body_reader.h"
#include "dbus/connection.h"
#include "dbus/error.h"
#include "dbus/message.h"
#include "dbus/names.h"
#include "dbus/object.h"
#include "dbus/value.h"

namespace wiretest {

// One property as read: the reply it came in, and a reader at its value (inside the variant the
// reply holds), which is valid while the reply lives.
struct Property {
    dbus::Message reply;
    dbus::BodyReader value;
};

// Reads "interface.property" through org.freedesktop.DBus.Properties.Get, with the message flags
// `flags`. The reply must hold exactly one value, its body checked whole. Throws dbus::Error.
inline Property getProperty(const dbus::BusObject& object, std::string_view name,
                            uint8_t flags = 0) {
    auto split = dbus::splitAtLastDot(name);
    if (!split) throw dbus::Error("invalid property name " + std::string(name));
    Property p;
    p.reply = object.call("org.freedesktop.DBus.Properties.Get", flags,
                          {dbus::Value::string(std::string(split->first)),
                           dbus::Value::string(std::string(split->second))});
    p.value = p.reply.reader();
    if (p.reply.signature.empty() || p.value.peekSignature().size() != p.reply.signature.size())
        throw dbus::Error("property " + std::string(name) + ": reply holds not one value");
    if (p.value.peekType() == 'v') p.value.enter();
    return p;
}

// Whether `name` has an owner now (the daemon's NameHasOwner). Throws dbus::Error.
inline bool nameHasOwner(std::shared_ptr<dbus::Connection> connection, std::string_view name) {
    dbus::Message reply =
        dbus::BusObject(std::move(connection), "org.freedesktop.DBus", "/org/freedesktop/DBus")
            .call("org.freedesktop.DBus.NameHasOwner", 0, {dbus::Value::string(std::string(name))});
    if (reply.signature != "b") throw dbus::Error("NameHasOwner reply without a boolean");
    return reply.reader().readBool();
}

}  // namespace wiretest
