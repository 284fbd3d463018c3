// The reader of received bodies: where it stands after each verb, what a skip or an exit passes
// over, and that no bytes a peer sends lead it outside the body. Reading every type in both byte
// orders is covered by the golden tests in marshal_test.cpp, which read through it.
#include "dbus/body_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbus/error.h"
#include "dbus/marshal.h"
#include "dbus/value.h"
#include "messages.h"
#include "read_values.h"
#include "wire_bytes.h"

namespace {

using dbus::BodyReader;
using dbus::ByteOrder;
using dbus::Value;
using wiretest::unhex;

Value strings(std::initializer_list<const char*> items) {
    Value::Elements e;
    for (const char* s : items) e.push_back(Value::string(s));
    return Value::array("s", std::move(e));
}

// A body of `values` and a reader over it; the body lives as long as the reader is used.
struct Body {
    explicit Body(std::vector<Value> v)
        : signature(dbus::signatureOf(v)), bytes(wiretest::encodeBody(v)) {
        wiretest::validateBody(bytes, signature, ByteOrder::Little);
    }
    BodyReader reader() const { return BodyReader(bytes, signature, ByteOrder::Little); }
    std::string signature;
    std::string bytes;
};

// Metadata as players send it, with an entry the reader is to pass over between two it reads.
Body metadata() {
    return Body(
        {Value::dict("s", "v",
                     {{Value::string("xesam:title"), Value::variant(Value::string("T"))},
                      {Value::string("art"), Value::variant(Value::bytes(std::string(4096, 'x')))},
                      {Value::string("xesam:artist"), Value::variant(strings({"A", "B"}))}}),
         Value::uint32(7)});
}

TEST(BodyReader, WalksContainersAndSkipsWhatItDoesNotRead) {
    Body body = metadata();
    BodyReader r = body.reader();
    EXPECT_EQ(r.peekSignature(), "a{sv}");
    EXPECT_EQ(r.enter(), "{sv}");
    EXPECT_EQ(r.enter(), "sv");
    EXPECT_EQ(r.readString(), "xesam:title");
    EXPECT_EQ(r.peekType(), 'v');
    EXPECT_EQ(r.enter(), "s");
    EXPECT_EQ(r.readString(), "T");
    EXPECT_TRUE(r.atEnd());
    r.exit();
    r.exit();
    // The entry with 4 KiB of bytes: its key read, its value passed over by the exit.
    r.enter();
    EXPECT_EQ(r.readString(), "art");
    EXPECT_FALSE(r.atEnd());
    r.exit();
    r.enter();
    EXPECT_EQ(r.readString(), "xesam:artist");
    EXPECT_EQ(r.enter(), "as");
    EXPECT_EQ(r.enter(), "s");
    EXPECT_EQ(r.readString(), "A");
    // Left with one artist unread: exit passes over the rest of each container.
    r.exit();
    r.exit();
    r.exit();
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(r.depth(), 1);
    r.exit();
    EXPECT_EQ(r.depth(), 0);
    EXPECT_EQ(r.readUint32(), 7u);
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(r.peekSignature(), "");
}

TEST(BodyReader, SkippingAWholeValueLandsWhereReadingItDoes) {
    Body body = metadata();
    BodyReader skipped = body.reader();
    skipped.skip();
    BodyReader read = body.reader();
    wiretest::readValue(read);
    EXPECT_EQ(skipped.readUint32(), 7u);
    EXPECT_EQ(read.readUint32(), 7u);
    // A copy goes on from where it was made, on its own.
    BodyReader r = body.reader();
    r.enter();
    BodyReader copy = r;
    r.exit();
    EXPECT_EQ(copy.depth(), 1);
    copy.enter();
    EXPECT_EQ(copy.readString(), "xesam:title");
}

TEST(BodyReader, AReadOfTheWrongTypeThrowsAndMovesNothing) {
    Body body({Value::string("x"), Value::int32(-2)});
    BodyReader r = body.reader();
    EXPECT_THROW(r.readUint32(), dbus::Error);
    EXPECT_THROW(r.readObjectPath(), dbus::Error);
    EXPECT_THROW(r.enter(), dbus::Error);
    EXPECT_THROW(r.exit(), dbus::Error);
    EXPECT_EQ(r.readString(), "x");
    EXPECT_EQ(r.readInt32(), -2);
    EXPECT_THROW(r.readInt32(), dbus::Error);
    EXPECT_THROW(r.skip(), dbus::Error);
}

// A reader is for checked bodies, but whatever the bytes claim it stays inside them.
TEST(BodyReader, UncheckedBytesNeverLeadItOutsideTheBody) {
    struct Case {
        const char* what;
        const char* sig;
        const char* hex;
    };
    const Case cases[] = {
        {"array longer than the body", "ay", "ff000000 01"},
        {"string longer than the body", "s", "ff000000 61"},
        {"signature longer than the body", "g", "09 61"},
        {"variant of no type", "v", "00 00"},
        {"variant of an incomplete type", "v", "01 61 00"},
        {"variant of an unclosed struct", "v", "02 2869 00"},
        {"int64 cut short", "x", "0100"},
        {"nothing for a struct", "(ii)", "01000000"},
    };
    for (const Case& c : cases) {
        std::string bytes = unhex(c.hex);
        EXPECT_THROW(
            {
                BodyReader r(bytes, c.sig, ByteOrder::Little);
                wiretest::readValues(r);
            },
            dbus::Error)
            << c.what;
        EXPECT_THROW(
            {
                BodyReader r(bytes, c.sig, ByteOrder::Little);
                r.skip();
                r.skip();
            },
            dbus::Error)
            << c.what;
    }
}

}  // namespace
