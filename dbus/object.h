#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/body_reader.h"
#include "dbus/connection.h"
#include "dbus/message.h"
#include "dbus/prepared_call.h"
#include "dbus/value.h"

namespace dbus {

// One property as read: the reply it came in, and a reader at its value (inside the variant the
// reply holds), which is valid while the reply lives.
struct Property {
    Message reply;
    BodyReader value;
};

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

    // Calls "interface.member" and waits for the reply (see Connection::call).
    Message call(std::string_view method, uint8_t flags, const std::vector<Value>& args = {}) const;

    // Reads "interface.property" through org.freedesktop.DBus.Properties.Get, with the message
    // flags `flags`. The reply must hold exactly one value; for a variant the reader is inside
    // it. Throws dbus::Error.
    Property getProperty(std::string_view name, uint8_t flags = 0) const;
    // The same Get encoded once, and read with it. prepareGet throws dbus::Error for a name that
    // is no "interface.property"; it sends nothing.
    PreparedGet prepareGet(std::string_view name) const;
    Property getProperty(PreparedGet& get, uint8_t flags = 0) const;

    const std::string& destination() const { return destination_; }
    const std::string& path() const { return path_; }

  private:
    std::shared_ptr<Connection> connection_;
    std::string destination_;
    std::string path_;
};

}  // namespace dbus
