/*
 * Builds typed D-Bus values and reads them back with a check of their kind. Each factory pairs a
 * signature with the variant alternative that belongs to it, and the accessors rely on that
 * pairing when they take the alternative with std::get. Signatures come from a shared table when
 * they are common and are allocated otherwise. Arrays of fixed-size basic types are flattened into
 * one string of bytes, from which packedElement makes a Value on demand.
 */
#include "dbus/value.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "dbus/byte_order.h"
#include "dbus/error.h"
#include "dbus/signature.h"

namespace dbus {

namespace {

[[noreturn]] void wrongKind(const std::string& signature, const char* wanted) {
    throw Error("D-Bus value of type \"" + signature + "\" is not " + wanted);
}

// A signature that lives as long as the program: shared without a count.
std::shared_ptr<const std::string> forever(const std::string& text) {
    // The aliasing constructor with an empty owner makes a pointer without a control block:
    // nothing is freed through it, so `text` must outlive every copy.
    return std::shared_ptr<const std::string>(std::shared_ptr<void>(), &text);
}

// A packed array holds its elements in native order: written as they are, read back unswapped.
template <class T>
void appendNative(std::string& out, T v) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    out.append(bytes, sizeof(T));
}

template <class T>
T loadNative(const char* at) {
    using Bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    // `false` means no byte swap. Loading an unsigned integer of the same width first keeps a
    // double's exact bits, a NaN's included.
    return std::bit_cast<T>(loadWire<Bits>(at, false));
}

}  // namespace

const std::string Value::kEmptySignature;

// Equal texts outside the table get separate strings, so equal signatures need not have equal
// pointers. The text is not validated here.
Value::Signature Value::signatureFor(std::string_view signature) {
    // Built in place: the shared pointers point into texts.
    struct Common {
        // The 14 type codes take two slots each and the longer signatures five, 33 in all;
        // additions must fit here and in `more`.
        std::string texts[40];
        Signature single[128];   // by type code
        Signature arrayOf[128];  // "a" and a type code, by the code
        Signature more[8];
        size_t count = 0;
        // Out of line, for the stack protector (HACKING): it runs once.
        [[gnu::noinline]] Common() {
            size_t n = 0;
            auto add = [&](std::string text) -> Signature {
                texts[n] = std::move(text);
                return forever(texts[n++]);
            };
            for (char code : std::string_view("ybnqiuxtdhsogv")) {
                auto index = static_cast<unsigned char>(code);
                single[index] = add(std::string(1, code));
                arrayOf[index] = add(std::string("a") + code);
            }
            for (const char* text : {"a{sv}", "a{ss}", "aa{sv}", "a{sa{sv}}", "a{oa{sa{sv}}}"})
                more[count++] = add(text);
        }
    };
    static const Common common;
    if (signature.size() <= 2) {
        if (signature.empty()) return emptySignature();
        // The last character is the type code in both short forms: 'u' for "u" and for "au".
        auto code = static_cast<unsigned char>(signature.back());
        // Keeps the index inside the 128-entry tables. A code without an entry finds a null
        // pointer and goes on to the allocation below.
        if (code < 128) {
            if (signature.size() == 1) {
                if (const Signature& found = common.single[code]) return found;
            } else if (signature[0] == 'a') {
                if (const Signature& found = common.arrayOf[code]) return found;
            }
        }
    } else {
        for (size_t i = 0; i < common.count; ++i) {
            if (*common.more[i] == signature) return common.more[i];
        }
    }
    return std::make_shared<const std::string>(signature);
}

// Unsigned kinds are widened to uint64_t and signed ones to int64_t, so only the signature
// remembers the width. The explicit widening also selects the alternative, since a bare uint8_t
// would fit both.
Value Value::byte(uint8_t v) {
    return Value(signatureFor("y"), uint64_t{v});
}
Value Value::boolean(bool v) {
    return Value(signatureFor("b"), v);
}
Value Value::int16(int16_t v) {
    return Value(signatureFor("n"), int64_t{v});
}
Value Value::uint16(uint16_t v) {
    return Value(signatureFor("q"), uint64_t{v});
}
Value Value::int32(int32_t v) {
    return Value(signatureFor("i"), int64_t{v});
}
Value Value::uint32(uint32_t v) {
    return Value(signatureFor("u"), uint64_t{v});
}
Value Value::int64(int64_t v) {
    return Value(signatureFor("x"), v);
}
Value Value::uint64(uint64_t v) {
    return Value(signatureFor("t"), v);
}
Value Value::dbl(double v) {
    return Value(signatureFor("d"), v);
}
Value Value::unixFd(uint32_t index) {
    return Value(signatureFor("h"), uint64_t{index});
}
Value Value::string(std::string v) {
    return Value(signatureFor("s"), std::move(v));
}
Value Value::objectPath(std::string v) {
    return Value(signatureFor("o"), std::move(v));
}
Value Value::signature(std::string v) {
    return Value(signatureFor("g"), std::move(v));
}

Value Value::array(std::string elementSignature, Elements elements) {
    validateSingleCompleteType(elementSignature);
    // An "a{" signature makes isDict() true, and entries() then expects Entries, which an array of
    // Elements does not hold.
    if (elementSignature[0] == '{') throw Error("a dictionary is made with Value::dict");
    for (const Value& e : elements) {
        if (e.signature() != elementSignature)
            throw Error("array element of type \"" + e.signature() + "\" in an array of \"" +
                        elementSignature + "\"");
    }
    const char code = elementSignature[0];
    // Elements without a fixed wire size, such as "s" or "(ii)", stay one Value each.
    if (fixedWireSize(code) == 0)
        return Value(signatureFor("a" + elementSignature), std::move(elements));
    std::string packed;
    // Three int32 elements reserve 12 bytes, three booleans only 3.
    packed.reserve(elements.size() * packedWidth(code));
    for (const Value& e : elements) {
        switch (code) {
            case 'y':
                packed.push_back(static_cast<char>(e.asUnsigned()));
                break;
            case 'b':
                packed.push_back(e.asBool() ? 1 : 0);
                break;
            case 'n':
                // The narrowing casts undo the factories' widening and lose nothing, as the check
                // above ensures that an "n" element was made from an int16_t.
                appendNative(packed, static_cast<int16_t>(e.asSigned()));
                break;
            case 'q':
                appendNative(packed, static_cast<uint16_t>(e.asUnsigned()));
                break;
            case 'i':
                appendNative(packed, static_cast<int32_t>(e.asSigned()));
                break;
            case 'u':
            case 'h':
                appendNative(packed, static_cast<uint32_t>(e.asUnsigned()));
                break;
            case 'x':
                appendNative(packed, e.asSigned());
                break;
            case 't':
                appendNative(packed, e.asUnsigned());
                break;
            default:  // d
                appendNative(packed, e.asDouble());
                break;
        }
    }
    return Value(signatureFor("a" + elementSignature), std::move(packed));
}

// One byte per element is already the packed form of "ay", so the string is taken over whole.
Value Value::bytes(std::string bytes) {
    return Value(signatureFor("ay"), std::move(bytes));
}

Value Value::dict(std::string keySignature, std::string valueSignature, Entries entries) {
    // The size test comes first, so an empty key signature is never indexed.
    if (keySignature.size() != 1 || !isBasicType(keySignature[0]))
        throw Error("dictionary key type \"" + keySignature + "\" is not a basic type");
    validateSingleCompleteType(valueSignature);
    for (const auto& [key, value] : entries) {
        if (key.signature() != keySignature || value.signature() != valueSignature)
            throw Error("dictionary entry of types \"" + key.signature() + "\", \"" +
                        value.signature() + "\" in a dictionary of \"" + keySignature + "\", \"" +
                        valueSignature + "\"");
    }
    std::string sig = "a{" + keySignature + valueSignature + "}";
    return Value(signatureFor(sig), std::move(entries));
}

Value Value::structure(Elements fields) {
    if (fields.empty()) throw Error("a D-Bus struct needs at least one field");
    std::string sig = "(";
    for (const Value& f : fields) {
        // An empty value would add nothing to the signature, which would then describe fewer
        // fields than the struct holds.
        if (f.signature().empty()) throw Error("empty value in a D-Bus struct");
        sig += f.signature();
    }
    sig += ')';
    return Value(signatureFor(sig), std::move(fields));
}

// The signature is "v" whatever is inside; the inner type stays in the inner Value. Copies of a
// variant share that one inner Value, which is const to them.
Value Value::variant(Value inner) {
    if (inner.signature().empty()) throw Error("empty value in a D-Bus variant");
    return Value(signatureFor("v"), std::make_shared<Value>(std::move(inner)));
}

bool Value::asBool() const {
    if (type() != 'b') wrongKind(signature(), "a boolean");
    return std::get<bool>(data_);
}

int64_t Value::asSigned() const {
    char t = type();
    if (t != 'n' && t != 'i' && t != 'x') wrongKind(signature(), "a signed integer");
    return std::get<int64_t>(data_);
}

uint64_t Value::asUnsigned() const {
    char t = type();
    if (t != 'y' && t != 'q' && t != 'u' && t != 't' && t != 'h')
        wrongKind(signature(), "an unsigned integer");
    return std::get<uint64_t>(data_);
}

double Value::asDouble() const {
    if (type() != 'd') wrongKind(signature(), "a double");
    return std::get<double>(data_);
}

const std::string& Value::asString() const {
    char t = type();
    if (t != 's' && t != 'o' && t != 'g') wrongKind(signature(), "a string");
    return std::get<std::string>(data_);
}

const Value::Elements& Value::elements() const {
    // Tests the alternative held rather than the type code, because structs and unpacked arrays
    // both hold Elements while dictionaries and packed arrays do not.
    const auto* elements = std::get_if<Elements>(&data_);
    if (elements == nullptr) {
        wrongKind(signature(),
                  isPacked() ? "an array of Values (it is packed)" : "an array or struct");
    }
    return *elements;
}

bool Value::isPacked() const {
    // Both tests are needed: s, o and g hold a std::string too, and other arrays also begin with
    // 'a'.
    return type() == 'a' && std::holds_alternative<std::string>(data_);
}

const std::string& Value::packed() const {
    if (!isPacked()) wrongKind(signature(), "a packed array");
    return std::get<std::string>(data_);
}

size_t Value::packedSize() const {
    // For "ai" the element code is 'i', so 12 bytes make 3 elements.
    return packed().size() / packedWidth((*signature_)[1]);
}

Value Value::packedElement(size_t index) const {
    const std::string& bytes = packed();
    const char code = (*signature_)[1];
    const size_t width = packedWidth(code);
    // Comparing with the element count before multiplying keeps the offset in bounds: 6 bytes of
    // "an" allow index 2, at offset 4, and index 3 throws.
    if (index >= bytes.size() / width) throw Error("index beyond the end of a packed array");
    const char* at = bytes.data() + index * width;
    switch (code) {
        case 'y':
            return byte(static_cast<uint8_t>(*at));
        case 'b':
            return boolean(*at != 0);
        case 'n':
            return int16(loadNative<int16_t>(at));
        case 'q':
            return uint16(loadNative<uint16_t>(at));
        case 'i':
            return int32(loadNative<int32_t>(at));
        case 'u':
            return uint32(loadNative<uint32_t>(at));
        case 'h':
            return unixFd(loadNative<uint32_t>(at));
        case 'x':
            return int64(loadNative<int64_t>(at));
        case 't':
            return uint64(loadNative<uint64_t>(at));
        default:  // d
            return dbl(loadNative<double>(at));
    }
}

std::string_view Value::asBytes() const {
    // The whole signature is compared, since "ab" is packed at one byte per element too. The view
    // returned points into this Value and must not outlive it.
    if (signature() != "ay") wrongKind(signature(), "an array of bytes");
    return packed();
}

const Value::Entries& Value::entries() const {
    if (!isDict()) wrongKind(signature(), "a dictionary");
    return std::get<Entries>(data_);
}

const Value& Value::inner() const {
    if (type() != 'v') wrongKind(signature(), "a variant");
    return *std::get<std::shared_ptr<const Value>>(data_);
}

bool Value::operator==(const Value& other) const {
    // Comparing pointers first spares the text comparison for signatures from the table. The index
    // test ensures that the std::get below finds the same alternative.
    if ((signature_ != other.signature_ && signature() != other.signature()) ||
        data_.index() != other.data_.index())
        return false;
    // Comparing the shared pointers themselves would compare addresses, so two variants built
    // separately around the same number would differ.
    if (const auto* p = std::get_if<std::shared_ptr<const Value>>(&data_))
        return **p == *std::get<std::shared_ptr<const Value>>(other.data_);
    // Arrays, structs and dictionaries compare element by element in order, so two dictionaries
    // with the same entries in another order are unequal.
    return data_ == other.data_;
}

}  // namespace dbus
