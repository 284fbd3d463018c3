#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/connection.h"
#include "dbus/value.h"

namespace dbus {

// A remote object: a destination (bus name) and an object path on a connection. Making one
// sends nothing.
class BusObject {
  public:
    BusObject(std::shared_ptr<Connection> connection, std::string destination, std::string path)
        : connection_(std::move(connection)),
          destination_(std::move(destination)),
          path_(std::move(path)) {}

    // Calls "interface.member" and waits for the reply's values (see Connection::call).
    std::vector<Value> call(std::string_view method, uint8_t flags,
                            const std::vector<Value>& args = {}) const;

    // Reads "interface.property" through org.freedesktop.DBus.Properties.Get. The reply must
    // hold exactly one value; a variant yields what it holds. Throws dbus::Error.
    Value getProperty(std::string_view name) const;

    const std::string& destination() const { return destination_; }
    const std::string& path() const { return path_; }

  private:
    std::shared_ptr<Connection> connection_;
    std::string destination_;
    std::string path_;
};

}  // namespace dbus
