#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dbus/signature.h"

namespace dbus {

// One D-Bus value together with its single complete type signature, so that an object path or a
// signature stays distinguishable from a string, and a variant keeps the signature of what it
// holds: what a call's arguments and a test's messages are built from. Received values are not
// turned into Values; they are read where they lie (body_reader.h).
//
// Type codes (first character of signature()):
//   y b n q i u x t d h   basic numbers, boolean and unix fd (h holds the index into the
//                         message's fd list)
//   s o g                 string, object path, signature (text in asString())
//   a                     array; "a{..}" is a dictionary (entries()); an array of a fixed-size
//                         basic type (y b n q i u x t d h) is packed (packedSize(),
//                         packedElement(), and asBytes() for "ay"); any other array has
//                         elements()
//   (                     struct (elements())
//   v                     variant (inner())
class Value {
  public:
    using Elements = std::vector<Value>;
    using Entries = std::vector<std::pair<Value, Value>>;

    Value() = default;  // an empty value with an empty signature; never on the wire
    Value(const Value&) = default;
    Value& operator=(const Value&) = default;
    // A moved-from value is left empty, as a moved-from string would be.
    Value(Value&& other) noexcept
        : signature_(std::exchange(other.signature_, emptySignature())),
          data_(std::move(other.data_)) {}
    Value& operator=(Value&& other) noexcept {
        signature_ = std::exchange(other.signature_, emptySignature());
        data_ = std::move(other.data_);
        return *this;
    }

    static Value byte(uint8_t v);
    static Value boolean(bool v);
    static Value int16(int16_t v);
    static Value uint16(uint16_t v);
    static Value int32(int32_t v);
    static Value uint32(uint32_t v);
    static Value int64(int64_t v);
    static Value uint64(uint64_t v);
    static Value dbl(double v);
    static Value unixFd(uint32_t index);
    static Value string(std::string v);
    static Value objectPath(std::string v);
    static Value signature(std::string v);
    // elementSignature is the single complete type of every element (checked).
    // An array of a fixed-size basic type is packed from the elements.
    static Value array(std::string elementSignature, Elements elements);
    static Value bytes(std::string bytes);  // "ay"
    // Entries stay in the given order; duplicate keys are kept.
    static Value dict(std::string keySignature, std::string valueSignature, Entries entries);
    static Value structure(Elements fields);
    static Value variant(Value inner);

    const std::string& signature() const { return *signature_; }
    char type() const { return signature_->empty() ? '\0' : (*signature_)[0]; }
    bool isDict() const {
        return signature_->size() > 1 && (*signature_)[0] == 'a' && (*signature_)[1] == '{';
    }

    // Accessors throw dbus::Error when the value is of another kind.
    bool asBool() const;                  // b
    int64_t asSigned() const;             // n i x
    uint64_t asUnsigned() const;          // y q u t h
    double asDouble() const;              // d
    const std::string& asString() const;  // s o g
    const Elements& elements() const;     // struct, array that is neither packed nor a dict
    // Packed arrays hold their elements in as few bytes as the type needs (one byte for y and
    // b, the type's size for the others) rather than one Value each: an "ay" of n bytes costs n
    // bytes, whatever a peer sends.
    bool isPacked() const;
    size_t packedSize() const;                // the number of elements of a packed array
    Value packedElement(size_t index) const;  // one element, made on demand; index < size
    std::string_view asBytes() const;         // ay
    const Entries& entries() const;           // dict
    const Value& inner() const;               // variant

    bool operator==(const Value& other) const;

  private:
    friend class Encoder;
    // The string holds the text of s, o and g, and the elements of a packed array: native byte
    // order, packedWidth() bytes each, compared by their bits (so a NaN equals itself there).
    // A type of our own as an alternative would cost every value: libstdc++ knows that a
    // variant of only these types is never valueless and makes its emplace and moves cheaper.
    using Data = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                              Elements, Entries, std::shared_ptr<const Value>>;
    // Signatures are immutable and shared: the common ones (every basic type, "v", "as",
    // "a{sv}", ...) live for the whole program and cost no count, the rest are shared by the
    // values built together (the elements of one array). A Value moves without copying text.
    using Signature = std::shared_ptr<const std::string>;
    static Signature signatureFor(std::string_view signature);
    static const std::string kEmptySignature;
    static Signature emptySignature() {
        return Signature(std::shared_ptr<void>(), &kEmptySignature);
    }

    const std::string& packed() const;
    // Bytes per element of a packed array of `code` (y b n q i u x t d h): one for a boolean,
    // the wire size for the others.
    static size_t packedWidth(char code) { return code == 'b' ? 1 : fixedWireSize(code); }

    Value(Signature signature, Data data)
        : signature_(std::move(signature)), data_(std::move(data)) {}

    Signature signature_ = emptySignature();
    Data data_;
};

}  // namespace dbus
