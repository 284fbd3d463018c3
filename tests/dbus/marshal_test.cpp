/*
 * Tests D-Bus marshalling in both directions. Values go through dbus::Encoder and are compared
 * with hand-worked bytes, while bodies written as hex are taken apart by decodeBody, by
 * validateBody and by a BodyReader that checks as it reads. Encoding is little-endian only, so
 * big-endian input is either written out as hex or made from the little-endian bytes by
 * toBigEndian, which needs the signature. checkText and onePassText turn a thrown dbus::Error into
 * its text, which lets a test demand the same verdict and the same wording from two readers. The
 * last test lowers the address space limit of its process, so each of its cases runs in a child
 * and leaves the other tests alone.
 */
#include "dbus/marshal.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "dbus/body_reader.h"
#include "dbus/error.h"
#include "dbus/signature.h"
#include "dbus/value.h"
#include "messages.h"
#include "read_values.h"
#include "wire_bytes.h"

namespace {

using dbus::ByteOrder;
using dbus::Value;
using wiretest::hex;
using wiretest::unhex;

// The element signature is given outright rather than taken from the first item, so strings({}) is
// still an "as" and can stand inside a variant with signature 02 6173 00.
Value strings(std::initializer_list<const char*> items) {
    Value::Elements e;
    for (const char* s : items) e.push_back(Value::string(s));
    return Value::array("s", std::move(e));
}

// Each value with its little-endian encoding at offset 0, worked out by hand from the D-Bus
// specification's marshalling rules.
struct Golden {
    Value value;
    // Spaces only group the fields for the reader; unhex drops them.
    const char* hex;
};

// An array length leaves out the padding before the first element but counts the padding between
// elements. In {"a", "bc"} it is 6 bytes for "a", 2 of padding and 7 for "bc", so 15 or 0f. In the
// a{sv} entry it is 6 for the key, 3 for the variant's signature, 3 of padding and 4 for the
// boolean, so 16 or 10 in hex.
std::vector<Golden> goldens() {
    return {
        {Value::byte(0x2a), "2a"},
        {Value::boolean(true), "01000000"},
        {Value::boolean(false), "00000000"},
        {Value::int16(-2), "feff"},
        {Value::uint16(0x1234), "3412"},
        {Value::int32(-1), "ffffffff"},
        {Value::uint32(0x12345678), "78563412"},
        {Value::int64(-2), "feffffffffffffff"},
        {Value::uint64(0x0102030405060708), "0807060504030201"},
        {Value::dbl(1.0), "000000000000f03f"},
        {Value::dbl(-0.5), "000000000000e0bf"},
        {Value::unixFd(0), "00000000"},
        {Value::string("abc"), "03000000 61626300"},
        {Value::string(""), "00000000 00"},
        {Value::string("\xc3\xa9"), "02000000 c3a900"},
        {Value::objectPath("/"), "01000000 2f00"},
        {Value::objectPath("/a/b"), "04000000 2f612f6200"},
        {Value::signature("a{sv}"), "05 617b73767d 00"},
        {Value::signature(""), "00 00"},
        {Value::array("i", {Value::int32(1), Value::int32(2)}), "08000000 01000000 02000000"},
        // The element padding comes after the length and is there even for no elements.
        {Value::array("x", {Value::int64(5)}), "08000000 00000000 0500000000000000"},
        {Value::array("x", {}), "00000000 00000000"},
        {strings({"a", "bc"}), "0f000000 01000000 6100 0000 02000000 626300"},
        {Value::array("ai", {Value::array("i", {Value::int32(7)}), Value::array("i", {})}),
         "0c000000 04000000 07000000 00000000"},
        {Value::array("b", {Value::boolean(true), Value::boolean(false)}),
         "08000000 01000000 00000000"},
        // Arrays of the other fixed-size types, which are held packed.
        {Value::array("y", {Value::byte(1), Value::byte(0xff)}), "02000000 01ff"},
        {Value::bytes(""), "00000000"},
        {Value::array("n", {Value::int16(-2), Value::int16(3)}), "04000000 feff 0300"},
        {Value::array("q", {Value::uint16(0x1234)}), "02000000 3412"},
        {Value::array("u", {Value::uint32(0x12345678)}), "04000000 78563412"},
        {Value::array("t", {Value::uint64(0x0102030405060708)}),
         "08000000 00000000 0807060504030201"},
        {Value::array("d", {Value::dbl(1.0), Value::dbl(-0.5)}),
         "10000000 00000000 000000000000f03f 000000000000e0bf"},
        {Value::array("h", {Value::unixFd(0)}), "04000000 00000000"},
        {Value::structure({Value::byte(7), Value::array("q", {Value::uint16(1)})}),
         "07 000000 02000000 0100"},
        {Value::structure({Value::byte(1), Value::int32(2)}), "01 000000 02000000"},
        {Value::structure({Value::int32(1), Value::structure({Value::byte(9)})}),
         "01000000 00000000 09"},
        {Value::variant(Value::int32(5)), "01 69 00 00 05000000"},
        {Value::variant(strings({})), "02 6173 00 00000000"},
        {Value::variant(Value::variant(Value::byte(3))), "01 76 00 01 79 00 03"},
        {Value::dict("s", "v", {{Value::string("k"), Value::variant(Value::boolean(true))}}),
         "10000000 00000000 01000000 6b00 016200 000000 01000000"},
        {Value::dict("y", "y", {}), "00000000 00000000"},
        {Value::dict("y", "y",
                     {{Value::byte(1), Value::byte(2)}, {Value::byte(3), Value::byte(4)}}),
         "0a000000 00000000 0102 000000000000 0304"},
    };
}

TEST(Marshal, GoldenEncodingsAndRoundTripsInBothByteOrders) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.value.signature() + " " + g.hex);
        // A new encoder for each value, because padding depends on the offset and the table holds
        // encodings at offset 0.
        dbus::Encoder e;
        e.put(g.value);
        // Passing the expected text through unhex and hex removes its spaces, so both sides have
        // one form and a mismatch still prints as readable hex.
        EXPECT_EQ(hex(e.bytes()), hex(unhex(g.hex)));

        std::string little = unhex(g.hex);
        // The last argument is the number of file descriptors that come with the body. One is
        // enough for the table, whose only descriptor index is 0.
        auto fromLittle = wiretest::decodeBody(little, g.value.signature(), ByteOrder::Little, 1);
        // ASSERT rather than EXPECT, since the next line indexes the result and must not run on an
        // empty one.
        ASSERT_EQ(fromLittle.size(), 1u);
        EXPECT_EQ(fromLittle[0], g.value);

        // The big-endian bytes come from the golden ones, not from the encoder, so an encoder
        // fault cannot hide a decoder fault here.
        std::string big = wiretest::toBigEndian(little, g.value.signature());
        auto fromBig = wiretest::decodeBody(big, g.value.signature(), ByteOrder::Big, 1);
        ASSERT_EQ(fromBig.size(), 1u);
        EXPECT_EQ(fromBig[0], g.value);
        EXPECT_NO_THROW(wiretest::validateBody(big, g.value.signature(), ByteOrder::Big, 1));
    }
}

// The byte sits at 0 and the int64 needs offset 8, hence 7 bytes of padding. The int16 takes 16
// and 17, the variant's signature 18 to 20, and 3 more bytes of padding bring its uint64 to 24.
TEST(Marshal, BodyAlignsEachValueFromTheBodyStart) {
    std::vector<Value> values = {Value::byte(1), Value::int64(5), Value::int16(2),
                                 Value::variant(Value::uint64(1))};
    EXPECT_EQ(dbus::signatureOf(values), "yxnv");
    std::string body = wiretest::encodeBody(values);
    EXPECT_EQ(hex(body), hex(unhex("01 00000000000000 0500000000000000 0200 017400 000000 "
                                   "0100000000000000")));
    EXPECT_EQ(wiretest::decodeBody(body, "yxnv", ByteOrder::Little), values);
}

TEST(Marshal, BigEndianExamplesOfTheDbusSpecification) {
    // "an array containing only the 64-bit integer 5" and "a variant containing a 64-bit
    // integer 5", both at an 8-aligned position in a big-endian message.
    auto array =
        wiretest::decodeBody(unhex("00000008 00000000 0000000000000005"), "ax", ByteOrder::Big);
    // The array length is 8, not 12: the 4 zero bytes that align the int64 come after the length
    // and are not counted in it.
    EXPECT_EQ(array.at(0), Value::array("x", {Value::int64(5)}));
    auto variant =
        wiretest::decodeBody(unhex("01 74 00 0000000000 0000000000000005"), "v", ByteOrder::Big);
    // The signature takes 3 bytes, so 5 bytes of padding bring the number to offset 8. Type code
    // 't' makes it a uint64, and an int64 of 5 would not be the expected value.
    EXPECT_EQ(variant.at(0), Value::variant(Value::uint64(5)));
}

TEST(Marshal, AllTypesTogetherRoundTrip) {
    // The integers are at the ends of their ranges, so a lost sign or a dropped byte changes the
    // value. The nested dict and the array of structs put containers with 8-byte alignment inside
    // one another.
    Value all = Value::structure({
        Value::byte(255),
        Value::boolean(true),
        Value::int16(-32768),
        Value::uint16(65535),
        Value::int32(-2147483647 - 1),
        Value::uint32(4294967295u),
        Value::int64(INT64_MIN),
        Value::uint64(UINT64_MAX),
        Value::dbl(3.25),
        Value::unixFd(1),
        Value::string("s\xe2\x96\xb6"),
        Value::objectPath("/o"),
        Value::signature("a(ii)"),
        Value::dict(
            "o", "a{sv}",
            {{Value::objectPath("/p"),
              Value::dict("s", "v", {{Value::string("x"), Value::variant(Value::int16(1))}})}}),
        Value::array("(yv)", {Value::structure({Value::byte(8), Value::variant(strings({"z"}))})}),
    });
    // The leading byte forces 7 bytes of padding before the struct, and the string after it is
    // only read correctly if decoding the struct stopped at the right offset.
    std::vector<Value> values = {Value::byte(7), all, strings({"tail"})};
    std::string sig = dbus::signatureOf(values);
    std::string body = wiretest::encodeBody(values);
    // Two descriptors are declared because the struct holds descriptor index 1, and an index must
    // be below the count.
    EXPECT_EQ(wiretest::decodeBody(body, sig, ByteOrder::Little, 2), values);
    std::string big = wiretest::toBigEndian(body, sig);
    // Guards the next check: if toBigEndian gave back its input unchanged, the big-endian round
    // trip would prove nothing.
    EXPECT_NE(big, body);
    EXPECT_EQ(wiretest::decodeBody(big, sig, ByteOrder::Big, 2), values);
}

TEST(Marshal, DecodedValuesKeepTheirSignatures) {
    // s, o, g with the same text, then a variant holding an array of object paths.
    std::vector<Value> values = {Value::string("/a"), Value::objectPath("/a"),
                                 Value::signature("i"),
                                 Value::variant(Value::array("o", {Value::objectPath("/a")}))};
    // A string and an object path have identical bytes on the wire, so the types checked below can
    // only come from the signature.
    auto decoded = wiretest::decodeBody(wiretest::encodeBody(values), "sogv", ByteOrder::Little);
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_EQ(decoded[0].type(), 's');
    EXPECT_EQ(decoded[1].type(), 'o');
    EXPECT_EQ(decoded[2].type(), 'g');
    // Equality takes the type into account: these two differ although their text, compared next,
    // is the same.
    EXPECT_NE(decoded[0], decoded[1]);
    EXPECT_EQ(decoded[0].asString(), decoded[1].asString());
    // The variant's inner type comes from the signature inside the body, not from the "v" of the
    // body's own signature.
    EXPECT_EQ(decoded[3].inner().signature(), "ao");
    EXPECT_EQ(decoded[3].inner().elements().at(0).type(), 'o');
}

// Each entry is 18 bytes: 6 for the key, 3 for the variant's signature, 3 of padding and 6 for the
// string. The first two are padded to 24 so that the next one starts on a multiple of 8, and the
// last is not, which gives 24 + 24 + 18 = 66, or 42 in hex.
TEST(Marshal, DictKeepsWireOrderAndDuplicateKeys) {
    // Three entries "b", "a", "b": order as sent, the repeated key kept.
    std::string body = unhex(
        "42000000 00000000"
        "01000000 6200 017300 000000 01000000 3100 000000000000"
        "01000000 6100 017300 000000 01000000 3200 000000000000"
        "01000000 6200 017300 000000 01000000 3300");
    auto decoded = wiretest::decodeBody(body, "a{sv}", ByteOrder::Little);
    const auto& entries = decoded.at(0).entries();
    ASSERT_EQ(entries.size(), 3u);
    const char* keys[] = {"b", "a", "b"};
    // The values differ for the two "b" entries, so merging them or swapping them would show.
    const char* values[] = {"1", "2", "3"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].first.asString(), keys[i]);
        EXPECT_EQ(entries[i].second.inner().asString(), values[i]);
    }
}

// How validateBody ends on a body: "" when it accepts it, else its text.
std::string checkText(std::string_view body, std::string_view sig, uint32_t fds) {
    // Only dbus::Error counts as a verdict. Any other exception escapes and fails the calling test
    // instead of passing for a refusal.
    try {
        wiretest::validateBody(body, sig, ByteOrder::Little, fds);
        return "";
    } catch (const dbus::Error& e) {
        return e.what();
    }
}

// The same for the one pass that checks a body as it reads it, reading every value, or with
// `skim` entering each value that is a container and leaving it at once.
std::string onePassText(std::string_view body, std::string_view sig, uint32_t fds,
                        bool skim = false) {
    try {
        dbus::BodyReader r = wiretest::checkingReader(body, sig, ByteOrder::Little, fds);
        if (!skim) {
            wiretest::readValues(r);
        } else {
            // Works on the top-level values only. Basic ones are skipped, since only containers
            // can be entered.
            while (!r.atEnd()) {
                if (dbus::isBasicType(r.peekType())) {
                    r.skip();
                } else {
                    r.enter();
                    // Leaves with the contents unread. The callers still expect the text that a
                    // full check gives, so exit() has to check whatever was passed over.
                    r.exit();
                }
            }
        }
        return "";
    } catch (const dbus::Error& e) {
        return e.what();
    }
}

// A variant holding a variant ... `n` variants in all, around an int32 7.
std::string nestedVariants(int n) {
    std::string out;
    for (int i = 1; i < n; ++i) out += unhex("017600");
    out += unhex("016900");
    // Rounds up to the int32's alignment: 64 variants take 192 bytes and need no padding, 65 take
    // 195 and get one byte. This stays right inside nestedArrays, where each length in front moves
    // everything by 4 bytes.
    out.resize((out.size() + 3) / 4 * 4, '\0');
    return out + unhex("07000000");
}

// 32 arrays of one element each around `inner` (whose elements align to 1).
std::string nestedArrays(int n, const std::string& inner) {
    std::string out = inner;
    for (int i = 0; i < n; ++i) {
        uint32_t len = static_cast<uint32_t>(out.size());
        out = std::string(reinterpret_cast<const char*>(&len), 4) + out;
    }
    return out;
}

TEST(Marshal, RuntimeNestingCountsVariants) {
    // 64 levels is the deepest that is accepted, and 65 the first that is refused. The outer
    // signature is just "v" in both cases, so the depth can only be found while walking the body.
    EXPECT_NO_THROW(wiretest::decodeBody(nestedVariants(64), "v", ByteOrder::Little));
    EXPECT_THROW(wiretest::decodeBody(nestedVariants(65), "v", ByteOrder::Little), dbus::Error);
    EXPECT_THROW(wiretest::validateBody(nestedVariants(65), "v", ByteOrder::Little), dbus::Error);
    EXPECT_EQ(onePassText(nestedVariants(64), "v", 0), "");
    EXPECT_EQ(onePassText(nestedVariants(65), "v", 0),
              "malformed D-Bus message: values nested too deeply");

    // 32 arrays in the signature plus 32 variants inside reach 64; one more variant is too deep.
    std::string arrays = std::string(32, 'a') + "v";
    EXPECT_NO_THROW(
        wiretest::decodeBody(nestedArrays(32, nestedVariants(32)), arrays, ByteOrder::Little));
    EXPECT_THROW(
        wiretest::decodeBody(nestedArrays(32, nestedVariants(33)), arrays, ByteOrder::Little),
        dbus::Error);
    EXPECT_THROW(
        wiretest::validateBody(nestedArrays(32, nestedVariants(33)), arrays, ByteOrder::Little),
        dbus::Error);

    // After the loop there are 64 variants around the int32, the same shape as nestedVariants(64),
    // so the bytes can be compared directly.
    Value v = Value::int32(7);
    for (int i = 0; i < 64; ++i) v = Value::variant(v);
    EXPECT_EQ(hex(wiretest::encodeBody({v})), hex(nestedVariants(64)));
    // The encoder keeps the same limit as the readers, so it cannot produce a body that they would
    // refuse for its depth.
    EXPECT_THROW(wiretest::encodeBody({Value::variant(v)}), dbus::Error);
}

TEST(Marshal, ArrayLengthLimit) {
    // At the limit: 64 MiB of bytes is accepted.
    std::string body(4 + dbus::kMaxArrayLength, '\0');
    uint32_t len = dbus::kMaxArrayLength;
    std::memcpy(body.data(), &len, 4);
    EXPECT_NO_THROW(wiretest::validateBody(body, "ay", ByteOrder::Little));
    // One byte more is rejected on the claimed length alone.
    EXPECT_THROW(wiretest::validateBody(unhex("01000004"), "ay", ByteOrder::Little), dbus::Error);
    // The same length, 0x04000001, written in big-endian order.
    EXPECT_THROW(wiretest::decodeBody(unhex("04000001"), "ay", ByteOrder::Big), dbus::Error);
}

// One received body and the verdict on it.
struct BodyCase {
    const char* what;
    const char* sig;
    const char* hex;
    // The verdict that decodeBody and validateBody must both reach.
    bool ok;
    // Number of descriptors that come with the body. It matters only to signatures with an 'h', so
    // the other cases leave it at 0.
    uint32_t fds = 0;
};

TEST(Marshal, ValidationOfReceivedBodies) {
    // Most refused bodies carry one fault in an otherwise well-formed encoding. For "as" with
    // length 5, the string "a" needs 4 + 2 = 6 bytes: they are all present, but the last lies
    // beyond the array. The bytes c0af are an overlong form of "/" and eda080 encodes the
    // surrogate U+D800, neither of which is valid UTF-8.
    const BodyCase cases[] = {
        {"boolean 1", "b", "01000000", true},
        {"boolean 2", "b", "02000000", false},
        {"boolean high byte", "b", "00000001", false},
        {"zero padding", "yi", "01 000000 05000000", true},
        {"non-zero padding", "yi", "01 000100 05000000", false},
        {"non-zero padding before array elements", "ax", "08000000 01000000 0500000000000000",
         false},
        {"non-zero padding before a struct", "y(i)", "01 00000000000001 05000000", false},
        {"non-zero padding between dict entries", "a{yy}",
         "0a000000 00000000 0102 000000010000 0304", false},
        {"non-zero padding in a variant", "v", "016900 01 05000000", false},
        {"a{sv}", "a{sv}", "0a000000 00000000 01000000 6b00 017900 07", true},
        {"a{sv} with a key of bad UTF-8", "a{sv}", "0a000000 00000000 01000000 ff00 017900 07",
         false},
        {"a{sv} with a variant of a bad type", "a{sv}", "0a000000 00000000 01000000 6b00 017a00 07",
         false},
        {"string", "s", "03000000 61626300", true},
        {"string without its NUL", "s", "03000000 61626301", false},
        {"string with an embedded NUL", "s", "03000000 61006200", false},
        {"string of bad UTF-8", "s", "02000000 c0af00", false},
        {"string of a surrogate", "s", "03000000 eda08000", false},
        {"string longer than the data", "s", "ff000000 6100", false},
        {"object path", "o", "04000000 2f612f6200", true},
        {"object path with //", "o", "02000000 2f2f00", false},
        {"object path with a trailing /", "o", "03000000 2f612f00", false},
        {"object path not absolute", "o", "01000000 6100", false},
        {"signature with an unknown code", "g", "01 7a 00", false},
        {"signature unbalanced", "g", "02 6128 00", false},
        {"signature without its NUL", "g", "01 69 01", false},
        {"variant of two types", "v", "02 6969 00 00 01000000 02000000", false},
        {"variant of no type", "v", "00 00", false},
        {"variant of a bad type", "v", "01 7a 00", false},
        {"fd index 0 with one fd", "h", "00000000", true, 1},
        {"fd index 0 without fds", "h", "00000000", false, 0},
        {"fd index 1 with one fd", "h", "01000000", false, 1},
        {"bytes left over", "y", "01 00", false},
        {"int32 cut short", "i", "0500", false},
        {"int64 cut short", "x", "05000000", false},
        {"no bytes for a value", "y", "", false},
        {"array longer than the data", "ai", "08000000 01000000", false},
        {"array length not a multiple of its elements", "ai", "03000000 010000", false},
        {"array element past the array's length", "as", "05000000 01000000 6100", false},
        {"array of bad booleans", "ab", "04000000 03000000", false},
        {"signature 33 arrays deep", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay", "00000000", false},
        {"signature 32 arrays deep", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay", "00000000", true},
    };
    for (const auto& c : cases) {
        std::string body = unhex(c.hex);
        // The one pass that reads a reply is this check by another road: the same verdict, and
        // the same text for the same first fault.
        for (bool skim : {false, true}) {
            // Compares texts, where "" means accepted, so two readers that refuse a body for
            // different reasons fail here too.
            EXPECT_EQ(onePassText(body, c.sig, c.fds, skim), checkText(body, c.sig, c.fds))
                << c.what << (skim ? ", skimmed" : "");
        }
        // The comparison above would hold if both readers were wrong in the same way. The expected
        // verdict is tested separately here.
        if (c.ok) {
            EXPECT_NO_THROW(wiretest::decodeBody(body, c.sig, ByteOrder::Little, c.fds)) << c.what;
            EXPECT_NO_THROW(wiretest::validateBody(body, c.sig, ByteOrder::Little, c.fds))
                << c.what;
        } else {
            EXPECT_THROW(wiretest::decodeBody(body, c.sig, ByteOrder::Little, c.fds), dbus::Error)
                << c.what;
            EXPECT_THROW(wiretest::validateBody(body, c.sig, ByteOrder::Little, c.fds), dbus::Error)
                << c.what;
        }
    }
}

TEST(Marshal, EncoderRefusesValuesThatCannotBeSent) {
    // The string with a NUL is built with its length, 3, because a plain literal would end at the
    // NUL and become a valid "a". In the array the first element is fine and the second is not, so
    // the check has to reach every element.
    const Value bad[] = {
        Value(),
        Value::string("\xff"),
        Value::string(std::string("a\0b", 3)),
        Value::objectPath("not/a/path"),
        Value::signature("(i"),
        Value::array("s", {Value::string("ok"), Value::string("\xc0\xaf")}),
    };
    for (const Value& v : bad) {
        // A new encoder for each value, so nothing that a refused one left behind can affect the
        // next.
        dbus::Encoder e;
        EXPECT_THROW(e.put(v), dbus::Error) << v.signature();
    }
    // A body signature longer than 255 bytes cannot be sent either.
    std::vector<Value> many(256, Value::byte(0));
    // Each byte value adds one "y" to the signature, so 256 values are one too many and the 255
    // left after pop_back just fit. They need no padding, hence a body of 255 bytes.
    EXPECT_THROW(wiretest::encodeBody(many), dbus::Error);
    many.pop_back();
    EXPECT_EQ(wiretest::encodeBody(many).size(), 255u);
}

// The bytes of an array body: its length `len` (little-endian), then `payload`.
std::string arrayBody(uint32_t len, std::string payload) {
    return std::string(reinterpret_cast<const char*>(&len), 4) + payload;
}

// The address space that this process has mapped, in bytes.
size_t mappedBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    // The first number in statm is the total size in pages, hence the multiplication by the page
    // size.
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct RoomCase {
    const char* what;
    const char* sig;
    std::string body;
    uint32_t fds;
    // Looked for as a part of the error's text, so the prefix need not be repeated.
    const char* error;  // the decoder's error, or nullptr when the body is valid
    // Not looked at when `error` is set.
    size_t elements;    // of a valid body
};

// Run in a child: checks the case with the address space allowed to grow by 64 MiB only, then
// reads every element of a valid one and skips the array whole, and returns 0 when it went as
// the case says.
int checkAndReadInLittleRoom(const RoomCase& c) {
    // RLIMIT_AS caps the whole address space, not its growth, so what is already mapped has to be
    // added.
    const rlim_t limit = mappedBytes() + (64u << 20);
    const rlimit room = {limit, limit};
    if (setrlimit(RLIMIT_AS, &room) != 0) {
        std::perror("setrlimit");
        return 4;
    }
    try {
        wiretest::validateBody(c.body, c.sig, ByteOrder::Little, c.fds);
        if (c.error != nullptr) {
            std::fputs("accepted a body that the bytes do not hold\n", stderr);
            return 1;
        }
        // This reader is built without a descriptor count, after validateBody has accepted the
        // body.
        dbus::BodyReader r(c.body, c.sig, ByteOrder::Little);
        // Copied before the first step, so it keeps its place at the start while `r` walks the
        // elements.
        dbus::BodyReader whole = r;
        // In the variant case the array lies one level further in. For the others the next enter()
        // already opens the array.
        if (r.peekType() == 'v') r.enter();
        r.enter();
        size_t elements = 0;
        for (; !r.atEnd(); ++elements) r.skip();
        // Skips the single top-level value in one step, variant included, which must end at the
        // same place as the element-by-element walk.
        whole.skip();
        if (elements != c.elements || !whole.atEnd()) {
            std::fputs("elements lost\n", stderr);
            return 1;
        }
    } catch (const std::bad_alloc&) {
        std::fputs("out of memory\n", stderr);
        return 3;
    } catch (const dbus::Error& e) {
        // The null test comes first, as it marks a valid body, for which any error is wrong, and
        // strstr must not be given a null pointer.
        if (c.error == nullptr || std::strstr(e.what(), c.error) == nullptr) {
            std::fprintf(stderr, "unexpected error: %s\n", e.what());
            return 2;
        }
    }
    return 0;
}

// Each case runs in a child whose address space may grow by only 64 MiB: checking and reading an
// array take no room of their own, whatever its elements (a decoded tree made 900 MiB of 16 MiB of
// bytes), and a length that the bytes do not hold is refused before anything is set aside.
TEST(Marshal, CheckingAndReadingArraysTakeNoRoomOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers map address space of their own";
#endif
    constexpr uint32_t kLen = 16u << 20;
    // Below the 64 MiB limit on array lengths, so these cases reach the check against the bytes
    // present and fail with "data ends early" rather than for their size.
    constexpr uint32_t kClaimed = 60u << 20;
    // Empty strings take 8 bytes each (length, NUL, padding), the last one 5.
    constexpr uint32_t kStrings = kLen - 3;
    // One payload serves every large case, since zeros are valid as false, as 0, as an empty
    // string and as an empty array. As a descriptor index 0 needs one descriptor, so the "ah" case
    // declares one.
    const std::string zeros(kLen, '\0');
    const std::vector<RoomCase> cases = {
        {"16 MiB of bytes", "ay", arrayBody(kLen, zeros), 0, nullptr, kLen},
        {"16 MiB of booleans", "ab", arrayBody(kLen, zeros), 0, nullptr, kLen / 4},
        {"16 MiB of int16", "an", arrayBody(kLen, zeros), 0, nullptr, kLen / 2},
        {"16 MiB of fd indexes", "ah", arrayBody(kLen, zeros), 1, nullptr, kLen / 4},
        {"16 MiB of bytes inside a variant", "v", unhex("02617900") + arrayBody(kLen, zeros), 0,
         nullptr, kLen},
        {"16 MiB of empty strings", "as", arrayBody(kStrings, zeros.substr(0, kStrings)), 0,
         nullptr, (kStrings - 5) / 8 + 1},
        {"16 MiB of empty arrays of bytes", "aay", arrayBody(kLen, zeros), 0, nullptr, kLen / 4},
        {"a(yyyy) claiming 60 MiB over 8 bytes", "a(yyyy)",
         arrayBody(kClaimed, unhex("00000000 01020304")), 0, "data ends early", 0},
        {"ay claiming 60 MiB over 4 bytes", "ay", arrayBody(kClaimed, unhex("01020304")), 0,
         "data ends early", 0},
        {"ax claiming 60 MiB over 8 bytes", "ax",
         arrayBody(kClaimed, unhex("00000000 0100000000000000")), 0, "data ends early", 0},
        {"aas claiming 60 MiB over 4 bytes", "aas", arrayBody(kClaimed, unhex("00000000")), 0,
         "data ends early", 0},
    };
    for (const RoomCase& c : cases) {
        // EXPECT_EXIT runs the statement in a child, so the lowered limit ends with it. _exit
        // leaves without running exit handlers or static destructors, and the empty pattern
        // accepts whatever the child printed.
        EXPECT_EXIT(_exit(checkAndReadInLittleRoom(c)), testing::ExitedWithCode(0), "") << c.what;
    }
}

}  // namespace
