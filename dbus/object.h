#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dbus/body_reader.h"
#include "dbus/connection.h"
#include "dbus/message.h"
#include "dbus/prepared_call.h"
#include "dbus/value.h"

namespace dbus {

// The Get of one property, encoded once (BusObject::prepareGet), for a property read again and
// again: each read then costs no encoding and no allocation.
struct PreparedGet {
    std::string name;  // "interface.property", for the text of a failure
    PreparedCall call;
};

// A remote object: a destination (bus name) and an object path on a connection. Making one
// sends nothing.
class BusObject {
  public:
    BusObject(std::shared_ptr<Connection> connection, std::string destination, std::string path)
        : connection_(std::move(connection)),
          destination_(std::move(destination)),
          path_(std::move(path)) {}

    // Calls "interface.member" and waits for the reply (see Connection::call), whose body has
    // then been checked whole: a reply that breaks the wire format's rules fails the call with
    // the rule's text.
    Message call(std::string_view method, uint8_t flags, const std::vector<Value>& args = {}) const;

    // The Get of "interface.property" (org.freedesktop.DBus.Properties.Get), encoded once. Throws
    // dbus::Error for a name that is no "interface.property"; it sends nothing.
    PreparedGet prepareGet(std::string_view name) const;

    // Reads a property with its prepared Get, with the message flags `flags`, in one pass over
    // the reply: `read` is handed a reader at the value (inside the variant the reply holds) that
    // checks the body as it reads it (BodyReader::checking), and whatever it leaves is checked
    // after it, so what it returns comes back only from a reply that passed every check, and a
    // broken one throws the check's text. The reply must hold exactly one value. `read` has
    // checked its value whole once it has read it whole: the value is the body's last. Throws
    // dbus::Error.
    template <class Read>
    std::invoke_result_t<Read&, BodyReader&> readProperty(PreparedGet& get, uint8_t flags,
                                                          Read&& read) const {
        Message reply = this->get(get, flags);
        BodyReader value = reply.checkingReader();
        toValue(value, reply, get.name);
        if constexpr (std::is_void_v<std::invoke_result_t<Read&, BodyReader&>>) {
            read(value);
            value.skipToEnd();
        } else {
            auto result = read(value);
            value.skipToEnd();
            return result;
        }
    }

    const std::string& destination() const { return destination_; }
    const std::string& path() const { return path_; }

  private:
    // The reply to the prepared Get, its body not checked yet.
    Message get(PreparedGet& get, uint8_t flags) const;
    // Moves `value`, at the start of the body of `reply` to a Get of `name`, to the one value it
    // holds, inside it when it is a variant. Throws dbus::Error when it holds not exactly one
    // (after checking the body whole, when `value` checks).
    static void toValue(BodyReader& value, const Message& reply, std::string_view name);

    std::shared_ptr<Connection> connection_;
    std::string destination_;
    std::string path_;
};

}  // namespace dbus
