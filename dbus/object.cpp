#include "dbus/object.h"

#include "dbus/error.h"

namespace dbus {

std::vector<Value> BusObject::call(std::string_view method, uint8_t flags,
                                   const std::vector<Value>& args) const {
    return connection_->call(destination_, path_, method, flags, args);
}

Value BusObject::getProperty(std::string_view name) const {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        throw Error("dbus: invalid property name " + std::string(name));
    std::vector<Value> reply = call("org.freedesktop.DBus.Properties.Get", 0,
                                    {Value::string(std::string(name.substr(0, dot))),
                                     Value::string(std::string(name.substr(dot + 1)))});
    if (reply.size() != 1)
        throw Error("dbus: property " + std::string(name) + ": reply holds " +
                    std::to_string(reply.size()) + " values, not one");
    // Moved out, not copied: a Metadata tree is the largest thing a call returns.
    if (reply[0].type() == 'v') return reply[0].takeInner();
    return std::move(reply[0]);
}

}  // namespace dbus
