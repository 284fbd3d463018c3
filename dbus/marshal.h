#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/value.h"
#include "dbus/wire_format.h"

namespace dbus {

// Appends values in the D-Bus wire format, little-endian, alignment counted from the start of
// the buffer (the body of a message starts 8-aligned, so that is the same as from the message
// start).
class Encoder {
  public:
    void align(size_t boundary);
    void putByte(uint8_t v);
    void putUint32(uint32_t v);
    void putString(std::string_view v);     // s and o: length, bytes, NUL
    void putSignature(std::string_view v);  // g: length byte, bytes, NUL
    // Writes `value` according to its signature. Throws dbus::Error for a Value whose contents do
    // not fit its signature.
    void put(const Value& value);

    std::string& bytes() { return bytes_; }
    const std::string& bytes() const { return bytes_; }

  private:
    void put(const Value& value, int depth);
    void putPacked(const Value& value, int depth);  // the elements of a packed array
    size_t paddingTo(size_t boundary) const {
        return (boundary - bytes_.size() % boundary) % boundary;
    }
    // Appends `padding` zero bytes and room for n more; returns where the n bytes go.
    char* grow(size_t padding, size_t n);

    std::string bytes_;
};

// The signature of a list of values: their signatures concatenated.
std::string signatureOf(const std::vector<Value>& values);

}  // namespace dbus
