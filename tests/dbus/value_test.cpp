// Value, what is sent is built from: its factories check the types, its accessors the kind, and a
// packed array keeps every element.
#include "dbus/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dbus/error.h"
#include "messages.h"
#include "read_values.h"

namespace {

using dbus::ByteOrder;
using dbus::Value;

// The element type is spelled out because an empty list has no element to take it from:
// strings({}) is still an "as".
Value strings(std::initializer_list<const char*> items) {
    Value::Elements e;
    for (const char* s : items) e.push_back(Value::string(s));
    return Value::array("s", std::move(e));
}

TEST(Value, FactoriesCheckTypes) {
    // Each line breaks one rule: an element of another type, two types where one is needed, a dict
    // entry outside dict(), a key that is not basic, a value that is not of the declared type, an
    // empty structure, and a variant around an empty Value.
    EXPECT_THROW(Value::array("s", {Value::int32(1)}), dbus::Error);
    EXPECT_THROW(Value::array("ss", {}), dbus::Error);
    EXPECT_THROW(Value::array("{sv}", {}), dbus::Error);
    EXPECT_THROW(Value::dict("v", "s", {}), dbus::Error);
    EXPECT_THROW(Value::dict("s", "v", {{Value::string("k"), Value::string("not a variant")}}),
                 dbus::Error);
    EXPECT_THROW(Value::structure({}), dbus::Error);
    EXPECT_THROW(Value::variant(Value()), dbus::Error);
    EXPECT_EQ(Value::dict("s", "v", {}).signature(), "a{sv}");
    EXPECT_TRUE(Value::dict("s", "v", {}).isDict());
    EXPECT_FALSE(strings({}).isDict());
    // Members are joined inside parentheses: "y" and "as" give "(yas)".
    EXPECT_EQ(Value::structure({Value::byte(1), strings({})}).signature(), "(yas)");
}

TEST(Value, AccessorsCheckTheKind) {
    Value text = Value::string("x");
    EXPECT_THROW(text.asBool(), dbus::Error);
    EXPECT_THROW(text.asSigned(), dbus::Error);
    EXPECT_THROW(text.elements(), dbus::Error);
    EXPECT_THROW(text.inner(), dbus::Error);
    // A 1 would fit either way; the accessor goes by the declared type, not by the number.
    EXPECT_THROW(Value::int32(1).asUnsigned(), dbus::Error);
    EXPECT_THROW(Value::uint32(1).asSigned(), dbus::Error);
    // Though a dict's signature is that of an array, its contents come through entries() alone,
    // and a plain array's not through it.
    EXPECT_THROW(Value::dict("s", "v", {}).elements(), dbus::Error);
    EXPECT_THROW(strings({}).entries(), dbus::Error);
    EXPECT_THROW(Value::objectPath("/").asDouble(), dbus::Error);
    EXPECT_EQ(Value::objectPath("/").asString(), "/");
    // 200 is above 127, so a byte handled as signed would come out negative.
    EXPECT_EQ(Value::byte(200).asUnsigned(), 200u);
    EXPECT_EQ(Value::int16(-5).asSigned(), -5);
    // NaN differs from itself, so an equality check could not pass.
    EXPECT_TRUE(std::isnan(Value::dbl(NAN).asDouble()));
}

TEST(Value, FixedSizeArraysArePackedWithEveryElement) {
    // One array for each fixed-size type, mostly with values at the limits of its range, where a
    // wrong width or sign would show.
    const std::vector<Value::Elements> arrays = {
        {Value::byte(0), Value::byte(0x80), Value::byte(0xff)},
        {Value::boolean(true), Value::boolean(false)},
        {Value::int16(-32768), Value::int16(7)},
        {Value::uint16(65535)},
        {Value::int32(-2147483647 - 1), Value::int32(1)},
        {Value::uint32(4294967295u)},
        {Value::int64(INT64_MIN), Value::int64(-1)},
        {Value::uint64(UINT64_MAX)},
        {Value::dbl(-0.5), Value::dbl(1e300)},
        {Value::unixFd(3), Value::unixFd(0)},
    };
    for (const Value::Elements& elements : arrays) {
        const std::string code = elements[0].signature();
        SCOPED_TRACE(code);
        Value array = Value::array(code, elements);
        ASSERT_TRUE(array.isPacked());
        ASSERT_EQ(array.packedSize(), elements.size());
        for (size_t i = 0; i < elements.size(); ++i) EXPECT_EQ(array.packedElement(i), elements[i]);
        // Valid indexes end at size - 1; the first one past them throws.
        EXPECT_THROW(array.packedElement(elements.size()), dbus::Error);
        // Packed arrays hold no list of Values to hand out, so elements() refuses and
        // packedElement() is the way in.
        EXPECT_THROW(array.elements(), dbus::Error);
        // What decodes from the wire is the same value.
        const std::string body = wiretest::encodeBody({array});
        // Comparing with the original covers the type as well as the contents, since the decoder
        // is given only the bytes and the signature.
        EXPECT_EQ(wiretest::decodeBody(body, array.signature(), ByteOrder::Little, 4).at(0), array);
    }
    // Built with a length, because the first byte is zero and a C string would end there, leaving
    // nothing to compare.
    EXPECT_EQ(Value::bytes(std::string("\0\x80", 2)),
              Value::array("y", {Value::byte(0), Value::byte(0x80)}));
    EXPECT_EQ(Value::bytes("ab").asBytes(), "ab");
    EXPECT_NE(Value::bytes("ab"), Value::bytes("ac"));
    // Even with no elements the type decides: only an array of "y" has bytes to give.
    EXPECT_THROW(Value::array("i", {}).asBytes(), dbus::Error);
    EXPECT_THROW(strings({"a"}).packedSize(), dbus::Error);
    EXPECT_FALSE(strings({"a"}).isPacked());
    // Inner arrays vary in size, so an array of them is not packed, even when empty.
    EXPECT_FALSE(Value::array("ay", {}).isPacked());
}

}  // namespace
