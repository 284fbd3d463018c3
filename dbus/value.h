#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dbus {

namespace detail {
struct ValueFactory;  // the decoder's unchecked constructor (marshal.cpp)
}

// One decoded D-Bus value together with its single complete type signature, so that an
// object path or a signature stays distinguishable from a string, and a variant keeps the
// signature of what it holds.
//
// Type codes (first character of signature()):
//   y b n q i u x t d h   basic numbers, boolean and unix fd (h holds the index into the
//                         message's fd list)
//   s o g                 string, object path, signature (text in asString())
//   a                     array; "a{..}" is a dictionary (entries()), any other array has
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
    static Value array(std::string elementSignature, Elements elements);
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
    const Elements& elements() const;     // non-dict array, struct
    const Entries& entries() const;       // dict
    const Value& inner() const;           // variant
    // The value a variant holds, moved out when no copy of this variant shares it (copied
    // otherwise); this value is left empty. Throws like inner().
    Value takeInner();

    bool operator==(const Value& other) const;

  private:
    friend struct detail::ValueFactory;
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

    Value(Signature signature, Data data)
        : signature_(std::move(signature)), data_(std::move(data)) {}

    Signature signature_ = emptySignature();
    Data data_;
};

}  // namespace dbus
