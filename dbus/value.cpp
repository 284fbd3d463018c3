#include "dbus/value.h"

#include "dbus/error.h"
#include "dbus/signature.h"

namespace dbus {

namespace {

[[noreturn]] void wrongKind(const std::string& signature, const char* wanted) {
    throw Error("D-Bus value of type \"" + signature + "\" is not " + wanted);
}

}  // namespace

Value Value::byte(uint8_t v) {
    return Value("y", uint64_t{v});
}
Value Value::boolean(bool v) {
    return Value("b", v);
}
Value Value::int16(int16_t v) {
    return Value("n", int64_t{v});
}
Value Value::uint16(uint16_t v) {
    return Value("q", uint64_t{v});
}
Value Value::int32(int32_t v) {
    return Value("i", int64_t{v});
}
Value Value::uint32(uint32_t v) {
    return Value("u", uint64_t{v});
}
Value Value::int64(int64_t v) {
    return Value("x", v);
}
Value Value::uint64(uint64_t v) {
    return Value("t", v);
}
Value Value::dbl(double v) {
    return Value("d", v);
}
Value Value::unixFd(uint32_t index) {
    return Value("h", uint64_t{index});
}
Value Value::string(std::string v) {
    return Value("s", std::move(v));
}
Value Value::objectPath(std::string v) {
    return Value("o", std::move(v));
}
Value Value::signature(std::string v) {
    return Value("g", std::move(v));
}

Value Value::array(std::string elementSignature, Elements elements) {
    validateSingleCompleteType(elementSignature);
    if (elementSignature[0] == '{') throw Error("a dictionary is made with Value::dict");
    for (const Value& e : elements) {
        if (e.signature_ != elementSignature)
            throw Error("array element of type \"" + e.signature_ + "\" in an array of \"" +
                        elementSignature + "\"");
    }
    return Value("a" + elementSignature, std::move(elements));
}

Value Value::dict(std::string keySignature, std::string valueSignature, Entries entries) {
    if (keySignature.size() != 1 || !isBasicType(keySignature[0]))
        throw Error("dictionary key type \"" + keySignature + "\" is not a basic type");
    validateSingleCompleteType(valueSignature);
    for (const auto& [key, value] : entries) {
        if (key.signature_ != keySignature || value.signature_ != valueSignature)
            throw Error("dictionary entry of types \"" + key.signature_ + "\", \"" +
                        value.signature_ + "\" in a dictionary of \"" + keySignature + "\", \"" +
                        valueSignature + "\"");
    }
    std::string sig = "a{" + keySignature + valueSignature + "}";
    return Value(std::move(sig), std::move(entries));
}

Value Value::structure(Elements fields) {
    if (fields.empty()) throw Error("a D-Bus struct needs at least one field");
    std::string sig = "(";
    for (const Value& f : fields) {
        if (f.signature_.empty()) throw Error("empty value in a D-Bus struct");
        sig += f.signature_;
    }
    sig += ')';
    return Value(std::move(sig), std::move(fields));
}

Value Value::variant(Value inner) {
    if (inner.signature_.empty()) throw Error("empty value in a D-Bus variant");
    return Value("v", std::make_shared<const Value>(std::move(inner)));
}

bool Value::asBool() const {
    if (type() != 'b') wrongKind(signature_, "a boolean");
    return std::get<bool>(data_);
}

int64_t Value::asSigned() const {
    char t = type();
    if (t != 'n' && t != 'i' && t != 'x') wrongKind(signature_, "a signed integer");
    return std::get<int64_t>(data_);
}

uint64_t Value::asUnsigned() const {
    char t = type();
    if (t != 'y' && t != 'q' && t != 'u' && t != 't' && t != 'h')
        wrongKind(signature_, "an unsigned integer");
    return std::get<uint64_t>(data_);
}

double Value::asDouble() const {
    if (type() != 'd') wrongKind(signature_, "a double");
    return std::get<double>(data_);
}

const std::string& Value::asString() const {
    char t = type();
    if (t != 's' && t != 'o' && t != 'g') wrongKind(signature_, "a string");
    return std::get<std::string>(data_);
}

const Value::Elements& Value::elements() const {
    char t = type();
    if ((t != 'a' && t != '(') || isDict()) wrongKind(signature_, "an array or struct");
    return std::get<Elements>(data_);
}

const Value::Entries& Value::entries() const {
    if (!isDict()) wrongKind(signature_, "a dictionary");
    return std::get<Entries>(data_);
}

const Value& Value::inner() const {
    if (type() != 'v') wrongKind(signature_, "a variant");
    return *std::get<std::shared_ptr<const Value>>(data_);
}

bool Value::operator==(const Value& other) const {
    if (signature_ != other.signature_ || data_.index() != other.data_.index()) return false;
    if (const auto* p = std::get_if<std::shared_ptr<const Value>>(&data_))
        return **p == *std::get<std::shared_ptr<const Value>>(other.data_);
    return data_ == other.data_;
}

}  // namespace dbus
