#include "dbus/object.h"

#include "dbus/error.h"

namespace dbus {

Message BusObject::call(std::string_view method, uint8_t flags,
                        const std::vector<Value>& args) const {
    return connection_->call(destination_, path_, method, flags, args);
}

PreparedGet BusObject::prepareGet(std::string_view name) const {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        throw Error("dbus: invalid property name " + std::string(name));
    return PreparedGet{std::string(name),
                       PreparedCall(destination_, path_, "org.freedesktop.DBus.Properties.Get",
                                    {Value::string(std::string(name.substr(0, dot))),
                                     Value::string(std::string(name.substr(dot + 1)))})};
}

Property BusObject::getProperty(std::string_view name, uint8_t flags) const {
    PreparedGet get = prepareGet(name);
    return getProperty(get, flags);
}

Property BusObject::getProperty(PreparedGet& get, uint8_t flags) const {
    Property property;
    property.reply = connection_->call(get.call, flags);
    BodyReader& value = property.value;
    value = property.reply.reader();
    // Exactly one value: a complete type that is the whole signature.
    if (property.reply.signature.empty() ||
        value.peekSignature().size() != property.reply.signature.size()) {
        BodyReader count = property.reply.reader();
        size_t values = 0;
        for (; !count.atEnd(); ++values) count.skip();
        throw Error("dbus: property " + get.name + ": reply holds " + std::to_string(values) +
                    " values, not one");
    }
    if (value.peekType() == 'v') value.enter();
    return property;
}

}  // namespace dbus
