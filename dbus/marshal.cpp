#include "dbus/marshal.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "dbus/error.h"
#include "dbus/names.h"
#include "dbus/signature.h"
#include "dbus/wire_reader.h"

namespace dbus {

namespace detail {

void malformed(std::string_view why) {
    throw Error("malformed D-Bus message: " + std::string(why));
}

void malformed(std::string_view what, std::string_view why) {
    throw Error("malformed D-Bus message: " + std::string(what) + std::string(why));
}

// Fills in decoded values in place without re-checking what the decoder has already checked.
struct ValueFactory {
    using Signature = Value::Signature;
    static Signature signature(std::string_view sig) { return Value::signatureFor(sig); }
    template <class T, class... Args>
    static T& set(Value& v, const Signature& sig, Args&&... args) {
        v.signature_ = sig;
        return v.data_.template emplace<T>(std::forward<Args>(args)...);
    }
    // Makes `v` a packed array and returns its bytes, still empty, to be filled in.
    static std::string& packed(Value& v, const Signature& sig) { return set<std::string>(v, sig); }
    // Makes `v` a variant and returns the value it holds, still empty, to be filled in.
    static Value& variant(Value& v) {
        static const Signature code = Value::signatureFor("v");
        auto inner = std::make_shared<Value>();
        Value& slot = *inner;
        set<std::shared_ptr<const Value>>(v, code, std::move(inner));
        return slot;
    }
};

}  // namespace detail

namespace {

using detail::malformed;
using detail::Reader;
using detail::ValueFactory;

size_t alignmentOf(char code) {
    // A fixed-size basic type is aligned to its own size.
    if (size_t fixed = fixedWireSize(code)) return fixed;
    switch (code) {
        case 's':
        case 'o':
        case 'a':
            return 4;
        case '(':
        case '{':
            return 8;
        default:  // g v
            return 1;
    }
}

struct Nothing {};

// Where a decoded value goes (nothing when only checking), and its shared signature.
template <bool Build>
using Slot = std::conditional_t<Build, Value*, Nothing>;
template <bool Build>
using Sig = std::conditional_t<Build, Value::Signature, Nothing>;

template <bool Build>
Sig<Build> sigOf(std::string_view sig) {
    if constexpr (Build) {
        return ValueFactory::signature(sig);
    } else {
        return Nothing{};
    }
}

// An upper bound on the number of elements in `len` bytes of an array whose elements start
// with `code`, from the least room one takes; capped so that a reservation stays small.
size_t reserveFor(char code, size_t len) {
    size_t least;
    size_t stride;
    switch (code) {
        case 's':
        case 'o':
            least = 5;
            stride = 8;
            break;
        case 'g':
            least = stride = 2;
            break;
        case 'v':
        case 'a':
            least = stride = 4;
            break;
        default:  // ( {
            least = 2;
            stride = 8;
            break;
    }
    if (len < least) return 0;
    return std::min<size_t>((len - least) / stride + 1, 16);
}

template <bool Build>
void decodeValue(Reader& r, std::string_view sig, const Sig<Build>& so, int depth, Slot<Build> out);

template <class T>
T loadNative(const char* at) {
    T v;
    std::memcpy(&v, at, sizeof(T));
    return v;
}

template <class T>
T loadSwapped(const char* at) {
    T v = loadNative<T>(at);
    if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
}

template <class T>
void reverseEach(std::string_view from, char* to) {
    for (size_t at = 0; at < from.size(); at += sizeof(T)) {
        T v = loadSwapped<T>(from.data() + at);
        std::memcpy(to + at, &v, sizeof(T));
    }
}

// The 32-bit word at `at` of a b or h array, in native order.
uint32_t word(const Reader& r, const char* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return r.swapped() ? __builtin_bswap32(v) : v;
}

// An array of a fixed-size basic type, `len` bytes from the reader's position: checked in one
// pass over its bytes and, when building, kept as one block of them, never a Value for each.
// The block is at most `len` bytes, which are all there already.
template <bool Build>
void decodePacked(Reader& r, char code, uint32_t len, const Sig<Build>& so, int depth,
                  Slot<Build> out) {
    if (len % fixedWireSize(code) != 0)
        malformed("array length not a multiple of its element size");
    if (len != 0 && depth + 1 > detail::kMaxValueDepth) malformed("values nested too deeply");
    std::string_view raw = r.raw(len);
    if (code == 'b') {
        for (size_t at = 0; at < len; at += 4) {
            if (word(r, raw.data() + at) > 1) malformed("boolean other than 0 or 1");
        }
    } else if (code == 'h') {
        for (size_t at = 0; at < len; at += 4) {
            if (word(r, raw.data() + at) >= r.unixFds())
                malformed("unix fd index beyond the fds of the message");
        }
    }
    if constexpr (Build) {
        std::string& bytes = ValueFactory::packed(*out, so);
        if (code == 'b') {
            bytes.resize(len / 4);
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(word(r, raw.data() + 4 * i));
        } else if (code == 'y' || !r.swapped()) {
            bytes.assign(raw);
        } else {
            bytes.resize(len);
            switch (fixedWireSize(code)) {
                case 2:
                    reverseEach<uint16_t>(raw, bytes.data());
                    break;
                case 4:
                    reverseEach<uint32_t>(raw, bytes.data());
                    break;
                default:
                    reverseEach<uint64_t>(raw, bytes.data());
                    break;
            }
        }
    }
}

template <bool Build>
void decodeArray(Reader& r, std::string_view sig, const Sig<Build>& so, int depth,
                 Slot<Build> out) {
    uint32_t len = r.fixed<uint32_t>();
    if (len > kMaxArrayLength) malformed("array longer than 64 MiB");
    char elementCode = sig[1];
    r.align(alignmentOf(elementCode));
    if (len > r.end() - r.pos()) malformed("data ends early");
    size_t outerEnd = r.limit(r.pos() + len);

    if (fixedWireSize(elementCode) != 0) {
        decodePacked<Build>(r, elementCode, len, so, depth, out);
        r.limit(outerEnd);
        return;
    }
    if (elementCode == '{') {
        std::string_view keySig = sig.substr(2, 1);
        std::string_view valueSig = sig.substr(3, sig.size() - 4);
        [[maybe_unused]] Value::Entries* entries = nullptr;
        Sig<Build> keySo{};
        Sig<Build> valueSo{};
        if constexpr (Build) {
            entries = &ValueFactory::set<Value::Entries>(*out, so);
            if (len != 0) {
                keySo = sigOf<Build>(keySig);
                valueSo = sigOf<Build>(valueSig);
                entries->reserve(reserveFor('{', len));
            }
        }
        while (!r.atEnd()) {
            if (depth + 1 > detail::kMaxValueDepth) malformed("values nested too deeply");
            r.align(8);
            if constexpr (Build) {
                auto& entry = entries->emplace_back();
                decodeValue<Build>(r, keySig, keySo, depth + 2, &entry.first);
                decodeValue<Build>(r, valueSig, valueSo, depth + 2, &entry.second);
            } else {
                decodeValue<Build>(r, keySig, keySo, depth + 2, out);
                decodeValue<Build>(r, valueSig, valueSo, depth + 2, out);
            }
        }
        r.limit(outerEnd);
        return;
    }

    std::string_view elementSig = sig.substr(1);
    [[maybe_unused]] Value::Elements* elements = nullptr;
    Sig<Build> elementSo{};
    if constexpr (Build) {
        elements = &ValueFactory::set<Value::Elements>(*out, so);
        if (len != 0) {
            elementSo = sigOf<Build>(elementSig);
            elements->reserve(reserveFor(elementCode, len));
        }
    }
    while (!r.atEnd()) {
        if constexpr (Build) {
            decodeValue<Build>(r, elementSig, elementSo, depth + 1, &elements->emplace_back());
        } else {
            decodeValue<Build>(r, elementSig, elementSo, depth + 1, out);
        }
    }
    r.limit(outerEnd);
}

// Variants and structs decode in functions of their own: the signatures they make for their
// contents would otherwise make every value, scalars too, pay the stack protector's check.
template <bool Build>
[[gnu::noinline]] void decodeVariant(Reader& r, int depth, Slot<Build> out) {
    std::string_view innerSig = r.variantSignature();
    if constexpr (Build) {
        Value& inner = ValueFactory::variant(*out);
        decodeValue<Build>(r, innerSig, sigOf<Build>(innerSig), depth + 1, &inner);
    } else {
        decodeValue<Build>(r, innerSig, Nothing{}, depth + 1, out);
    }
}

template <bool Build>
[[gnu::noinline]] void decodeStruct(Reader& r, std::string_view sig, const Sig<Build>& so,
                                    int depth, Slot<Build> out) {
    r.align(8);
    [[maybe_unused]] Value::Elements* fields = nullptr;
    if constexpr (Build) fields = &ValueFactory::set<Value::Elements>(*out, so);
    size_t pos = 1;
    while (sig[pos] != ')') {
        size_t len = completeTypeLength(sig, pos);
        std::string_view fieldSig = sig.substr(pos, len);
        if constexpr (Build) {
            decodeValue<Build>(r, fieldSig, sigOf<Build>(fieldSig), depth + 1,
                               &fields->emplace_back());
        } else {
            decodeValue<Build>(r, fieldSig, Nothing{}, depth + 1, out);
        }
        pos += len;
    }
}

template <bool Build>
void decodeValue(Reader& r, std::string_view sig, const Sig<Build>& so, int depth,
                 Slot<Build> out) {
    if (depth > detail::kMaxValueDepth) malformed("values nested too deeply");
    auto number = [&](auto v) {
        if constexpr (Build) ValueFactory::set<decltype(v)>(*out, so, v);
    };
    auto text = [&](std::string_view s) {
        if constexpr (Build) ValueFactory::set<std::string>(*out, so, s.data(), s.size());
    };
    switch (sig[0]) {
        case 'y':
            return number(uint64_t{r.byte()});
        case 'b':
            return number(r.boolean());
        case 'n':
            return number(int64_t{static_cast<int16_t>(r.fixed<uint16_t>())});
        case 'q':
            return number(uint64_t{r.fixed<uint16_t>()});
        case 'i':
            return number(int64_t{static_cast<int32_t>(r.fixed<uint32_t>())});
        case 'u':
            return number(uint64_t{r.fixed<uint32_t>()});
        case 'x':
            return number(static_cast<int64_t>(r.fixed<uint64_t>()));
        case 't':
            return number(r.fixed<uint64_t>());
        case 'd':
            return number(std::bit_cast<double>(r.fixed<uint64_t>()));
        case 'h':
            return number(uint64_t{r.fdIndex()});
        case 's':
            return text(r.string());
        case 'o':
            return text(r.objectPath());
        case 'g':
            return text(r.signature());
        case 'v':
            return decodeVariant<Build>(r, depth, out);
        case 'a':
            return decodeArray<Build>(r, sig, so, depth, out);
        case '(':
            return decodeStruct<Build>(r, sig, so, depth, out);
        default:
            malformed("unknown type code in signature");
    }
}

template <bool Build>
void decodeAll(std::string_view body, std::string_view signature, ByteOrder order, uint32_t unixFds,
               std::vector<Value>* out) {
    validateSignature(signature);
    Reader r(body, order, unixFds);
    size_t pos = 0;
    while (pos < signature.size()) {
        size_t len = completeTypeLength(signature, pos);
        std::string_view sig = signature.substr(pos, len);
        if constexpr (Build) {
            decodeValue<Build>(r, sig, sigOf<Build>(sig), 0, &out->emplace_back());
        } else {
            decodeValue<Build>(r, sig, Nothing{}, 0, Nothing{});
        }
        pos += len;
    }
    if (r.pos() != body.size()) malformed("bytes left over after the values of the body");
}

void putLittle(std::string& out, uint64_t v, size_t size) {
    char bytes[8];
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out.append(bytes, size);
}

[[noreturn]] void unfit(const Value& v, const char* why) {
    throw Error("cannot encode D-Bus value of type \"" + v.signature() + "\": " + why);
}

}  // namespace

namespace detail {

void skipValue(Reader& reader, std::string_view sig, int depth) {
    decodeValue<false>(reader, sig, Nothing{}, depth, Nothing{});
}

}  // namespace detail

void Encoder::align(size_t boundary) {
    size_t next = (bytes_.size() + boundary - 1) & ~(boundary - 1);
    if (next != bytes_.size()) bytes_.resize(next, '\0');
}

char* Encoder::grow(size_t padding, size_t n) {
    size_t at = bytes_.size();
    bytes_.resize(at + padding + n, '\0');  // the padding stays zero
    return bytes_.data() + at + padding;
}

void Encoder::putByte(uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
}

void Encoder::putUint32(uint32_t v) {
    storeUint32(grow(paddingTo(4), 4), v);
}

void Encoder::putString(std::string_view v) {
    if (v.size() > kMaxMessageLength) throw Error("D-Bus string too long");
    auto len = static_cast<uint32_t>(v.size());
    char* p = grow(paddingTo(4), 4 + v.size() + 1);
    storeUint32(p, len);
    if (!v.empty()) std::memcpy(p + 4, v.data(), v.size());
    p[4 + v.size()] = '\0';
}

void Encoder::putSignature(std::string_view v) {
    if (v.size() > kMaxSignatureLength) throw Error("D-Bus signature longer than 255 bytes");
    char* p = grow(0, 1 + v.size() + 1);
    p[0] = static_cast<char>(v.size());
    if (!v.empty()) std::memcpy(p + 1, v.data(), v.size());
    p[1 + v.size()] = '\0';
}

void Encoder::put(const Value& value) {
    put(value, 0);
}

void Encoder::put(const Value& value, int depth) {
    if (depth > detail::kMaxValueDepth) unfit(value, "nested too deeply");
    switch (value.type()) {
        case 'y':
            putByte(static_cast<uint8_t>(value.asUnsigned()));
            return;
        case 'b':
            putUint32(value.asBool() ? 1 : 0);
            return;
        case 'n':
            align(2);
            putLittle(bytes_, static_cast<uint16_t>(value.asSigned()), 2);
            return;
        case 'q':
            align(2);
            putLittle(bytes_, value.asUnsigned(), 2);
            return;
        case 'i':
            putUint32(static_cast<uint32_t>(value.asSigned()));
            return;
        case 'u':
        case 'h':
            putUint32(static_cast<uint32_t>(value.asUnsigned()));
            return;
        case 'x':
            align(8);
            putLittle(bytes_, static_cast<uint64_t>(value.asSigned()), 8);
            return;
        case 't':
            align(8);
            putLittle(bytes_, value.asUnsigned(), 8);
            return;
        case 'd':
            align(8);
            putLittle(bytes_, std::bit_cast<uint64_t>(value.asDouble()), 8);
            return;
        case 's':
            if (!isValidUtf8(value.asString())) unfit(value, "not valid UTF-8 without NUL");
            putString(value.asString());
            return;
        case 'o':
            if (!isValidObjectPath(value.asString())) unfit(value, "invalid object path");
            putString(value.asString());
            return;
        case 'g':
            validateSignature(value.asString());
            putSignature(value.asString());
            return;
        case 'v': {
            const Value& inner = value.inner();
            validateSingleCompleteType(inner.signature());
            putSignature(inner.signature());
            put(inner, depth + 1);
            return;
        }
        case '(':
            align(8);
            for (const Value& field : value.elements()) put(field, depth + 1);
            return;
        case 'a': {
            putUint32(0);
            size_t lengthAt = bytes_.size() - 4;
            align(alignmentOf(value.signature()[1]));
            size_t start = bytes_.size();
            if (value.isDict()) {
                for (const auto& [key, v] : value.entries()) {
                    align(8);
                    put(key, depth + 2);
                    put(v, depth + 2);
                }
            } else if (value.isPacked()) {
                putPacked(value, depth);
            } else {
                for (const Value& element : value.elements()) put(element, depth + 1);
            }
            size_t len = bytes_.size() - start;
            if (len > kMaxArrayLength) unfit(value, "array longer than 64 MiB");
            storeUint32(bytes_.data() + lengthAt, static_cast<uint32_t>(len));
            return;
        }
        default:
            unfit(value, "empty value");
    }
}

void Encoder::putPacked(const Value& value, int depth) {
    const std::string& bytes = value.packed();
    if (bytes.empty()) return;
    if (depth + 1 > detail::kMaxValueDepth) unfit(value, "nested too deeply");
    const char code = value.signature()[1];
    if (code == 'b') {
        char* to = grow(0, 4 * bytes.size());
        for (char b : bytes) {
            storeUint32(to, b != 0 ? 1 : 0);
            to += 4;
        }
        return;
    }
    const size_t width = fixedWireSize(code);
    if (width == 1 || std::endian::native == std::endian::little) {
        bytes_.append(bytes);
        return;
    }
    // Elsewhere each element goes from native to little-endian through its value.
    for (size_t at = 0; at < bytes.size(); at += width) {
        uint64_t v = 0;
        if (width == 2) v = loadNative<uint16_t>(bytes.data() + at);
        if (width == 4) v = loadNative<uint32_t>(bytes.data() + at);
        if (width == 8) v = loadNative<uint64_t>(bytes.data() + at);
        putLittle(bytes_, v, width);
    }
}

std::string signatureOf(const std::vector<Value>& values) {
    std::string sig;
    for (const Value& v : values) sig += v.signature();
    return sig;
}

std::string encodeBody(const std::vector<Value>& values) {
    validateSignature(signatureOf(values));
    Encoder e;
    for (const Value& v : values) e.put(v);
    return std::move(e.bytes());
}

std::vector<Value> decodeBody(std::string_view body, std::string_view signature, ByteOrder order,
                              uint32_t unixFds) {
    std::vector<Value> values;
    decodeAll<true>(body, signature, order, unixFds, &values);
    return values;
}

void validateBody(std::string_view body, std::string_view signature, ByteOrder order,
                  uint32_t unixFds) {
    decodeAll<false>(body, signature, order, unixFds, nullptr);
}

}  // namespace dbus
