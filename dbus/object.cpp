/*
 * Makes method calls on a remote object and reads its properties, with the request for a property
 * encoded once and its reply left for the reader to check as it goes.
 */
#include "dbus/object.h"

#include "dbus/error.h"
#include "dbus/names.h"

namespace dbus {

Message BusObject::call(std::string_view method, uint8_t flags,
                        const std::vector<Value>& args) const {
    Message reply = connection_->call(destination_, path_, method, flags, args);
    reply.checkBody();
    return reply;
}

PreparedGet BusObject::prepareGet(std::string_view name) const {
    // The last dot divides the name: "a.b.C" gives Get its two string arguments, "a.b" and "C".
    auto split = splitAtLastDot(name);
    if (!split) throw Error("dbus: invalid property name " + std::string(name));
    return PreparedGet{std::string(name),
                       PreparedCall(destination_, path_, "org.freedesktop.DBus.Properties.Get",
                                    {Value::string(std::string(split->first)),
                                     Value::string(std::string(split->second))})};
}

Message BusObject::get(PreparedGet& get, uint8_t flags) const {
    return connection_->call(get.call, flags);
}

void BusObject::toValue(BodyReader& value, const Message& reply, std::string_view name) {
    // Exactly one value: a complete type that is the whole signature.
    if (reply.signature.empty() || value.peekSignature().size() != reply.signature.size()) {
        // Counting on a copy leaves value where it was. For a signature "vs" the first type has
        // length 1 against 2, so the loop runs and reports 2 values.
        BodyReader count = value;
        size_t values = 0;
        for (; !count.atEnd(); ++values) count.skip();
        throw Error("dbus: property " + std::string(name) + ": reply holds " +
                    std::to_string(values) + " values, not one");
    }
    if (value.peekType() == 'v') value.enter();
}

}  // namespace dbus
