/*
 * Sends method calls for one destination and path through a shared connection, and builds property
 * reads on the same call. A property read splits the dotted name, calls Get, keeps the reply in
 * the result and leaves a reader at the value.
 */
#include "dbus/object.h"

#include "dbus/error.h"

namespace dbus {

Message BusObject::call(std::string_view method, uint8_t flags,
                        const std::vector<Value>& args) const {
    return connection_->call(destination_, path_, method, flags, args);
}

Property BusObject::getProperty(std::string_view name, uint8_t flags) const {
    // The last dot splits, since interface names hold dots themselves: "a.b.C" gives interface
    // "a.b" and property "C".
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        throw Error("dbus: invalid property name " + std::string(name));
    Property property;
    property.reply = call("org.freedesktop.DBus.Properties.Get", flags,
                          {Value::string(std::string(name.substr(0, dot))),
                           Value::string(std::string(name.substr(dot + 1)))});
    BodyReader& value = property.value;
    value = property.reply.reader();
    // Exactly one value: a complete type that is the whole signature.
    if (property.reply.signature.empty() ||
        value.peekSignature().size() != property.reply.signature.size()) {
        // A second reader walks the body just to count for the error text.
        BodyReader count = property.reply.reader();
        size_t values = 0;
        for (; !count.atEnd(); ++values) count.skip();
        throw Error("dbus: property " + std::string(name) + ": reply holds " +
                    std::to_string(values) + " values, not one");
    }
    if (value.peekType() == 'v') value.enter();
    return property;
}

}  // namespace dbus
