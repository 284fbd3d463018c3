/*
 * Checks how D-Bus messages turn into bytes and back. Encoding is compared byte for byte with
 * captured or hand-worked messages. Decoding runs over messages from several writers, and over
 * messages built field by field to break one rule at a time. A received message passes through
 * steps in a fixed order: the 16-byte fixed header gives the frame length, the header fields are
 * decoded, the fds are matched with what the header claims, and the body is checked against its
 * signature. The later tests take these steps one by one, to pin down which of them reports a
 * fault and what can still be read after it.
 */
#include "dbus/message.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbus/error.h"
#include "messages.h"
#include "read_values.h"
#include "wire_bytes.h"

namespace {

using dbus::ByteOrder;
using dbus::Message;
using dbus::MessageHeader;
using dbus::MessageType;
using dbus::Value;
using wiretest::hex;
using wiretest::unhex;

// What dbus-send (libdbus) wrote for
//   dbus-send --dest=org.mpris.MediaPlayer2.test /org/mpris/MediaPlayer2
//     org.freedesktop.DBus.Properties.Get string:org.mpris.MediaPlayer2.Player
//     string:PlaybackStatus
// captured on a fake bus socket; serial 2 (its Hello was 1).
const char* kDbusSendGet =
    "6c01000137000000020000008800000001016f00170000002f6f72672f6d707269732f4d65646961506c6179"
    "65723200020173001f0000006f72672e667265656465736b746f702e444275732e50726f7065727469657300"
    "03017300030000004765740000000000060173001b0000006f72672e6d707269732e4d65646961506c617965"
    "72322e74657374000000000008016700027373001d0000006f72672e6d707269732e4d65646961506c617965"
    "72322e506c617965720000000e000000506c61796261636b53746174757300";

// Hello to the bus with serial 1 and the header fields in ascending code order, worked out by
// hand from the D-Bus specification.
const char* kHello =
    "6c 01 00 01  00000000  01000000  6d000000"
    "01 01 6f 00  15000000 2f6f72672f667265656465736b746f702f44427573 00  0000"  // PATH
    "02 01 73 00  14000000 6f72672e667265656465736b746f702e4442757300  000000"   // INTERFACE
    "03 01 73 00  05000000 48656c6c6f00  0000"                                   // MEMBER
    "06 01 73 00  14000000 6f72672e667265656465736b746f702e4442757300"           // DESTINATION
    "000000";                                                                    // to 8

// The same Hello as libdbus writes it (fields 1 6 2 3) and as GDBus writes it (fields 1 2 6 3).
const char* kLibdbusHello =
    "6c01000100000000010000006e00000001016f00150000002f6f72672f667265656465736b746f702f444275"
    "7300000006017300140000006f72672e667265656465736b746f702e44427573000000000201730014000000"
    "6f72672e667265656465736b746f702e4442757300000000030173000500000048656c6c6f000000";
// The interface and the destination are the same text in this call, so these bytes differ from
// kLibdbusHello in just two places: the field codes 06 and 02 change places. A decoder that relied
// on the order of the fields would swap the two without any difference in the text to show it.
const char* kGdbusHello =
    "6c01000100000000010000006e00000001016f00150000002f6f72672f667265656465736b746f702f444275"
    "7300000002017300140000006f72672e667265656465736b746f702e44427573000000000601730014000000"
    "6f72672e667265656465736b746f702e4442757300000000030173000500000048656c6c6f000000";

// Seen by dbus-monitor on a private dbus-daemon: the daemon's reply to Hello, and its
// NameOwnerChanged signal for the new connection.
const char* kDaemonHelloReply =
    "6c02010109000000010000003d00000006017300040000003a312e3100000000050175000100000008016700"
    "0173000007017300140000006f72672e667265656465736b746f702e4442757300000000040000003a312e31"
    "00";
// The body is 1d, or 29, bytes: ":1.1" takes 4 + 4 + 1 = 9 and is padded to 12, the empty string
// ends at 17 and is padded to 20, and the last ":1.1" ends at 29 with no padding after it. An
// empty string still has its length and its closing zero byte.
const char* kDaemonNameOwnerChanged =
    "6c0401011d000000020000008900000001016f00150000002f6f72672f667265656465736b746f702f444275"
    "7300000002017300140000006f72672e667265656465736b746f702e44427573000000000301730010000000"
    "4e616d654f776e65724368616e676564000000000000000007017300140000006f72672e667265656465736b"
    "746f702e444275730000000008016700037373730000000000000000040000003a312e310000000000000000"
    "00000000040000003a312e3100";

// GDBus's PropertiesChanged with serial 7 in both byte orders.
const char* kGdbusSignalBig =
    "4204010100000079000000070000007201016f00000000172f6f72672f6d707269732f4d65646961506c6179"
    "65723200020173000000001f6f72672e667265656465736b746f702e444275732e50726f7065727469657300"
    "080167000873617b73767d6173000000030173000000001150726f706572746965734368616e676564000000"
    "000000000000001d6f72672e6d707269732e4d65646961506c61796572322e506c6179657200000000000040"
    "0000000e506c61796261636b53746174757300017300000000000007506c6179696e67000000000000000006"
    "566f6c756d650001640000003fe00000000000000000000d000000084d6574616461746100";
// The lengths (79 of body, 72 of fields) and the texts match the big-endian form. Just the numbers
// of more than one byte are turned round, such as the double 0.5: 3fe0 and six zero bytes there,
// six zero bytes and e03f here.
const char* kGdbusSignalLittle =
    "6c04010179000000070000007200000001016f00170000002f6f72672f6d707269732f4d65646961506c6179"
    "65723200020173001f0000006f72672e667265656465736b746f702e444275732e50726f7065727469657300"
    "080167000873617b73767d6173000000030173001100000050726f706572746965734368616e676564000000"
    "000000001d0000006f72672e6d707269732e4d65646961506c61796572322e506c6179657200000040000000"
    "0e000000506c61796261636b53746174757300017300000007000000506c6179696e67000000000006000000"
    "566f6c756d65000164000000000000000000e03f0d000000080000004d6574616461746100";

// The element signature is passed beside the elements, since an empty list would have no element
// to take it from.
Value strings(std::initializer_list<const char*> items) {
    Value::Elements e;
    for (const char* s : items) e.push_back(Value::string(s));
    return Value::array("s", std::move(e));
}

// A message to send, built field by field (the texts are literals), as a peer's would be.
struct Outgoing {
    MessageHeader header;
    std::vector<Value> body;
    // The body's signature is not set by hand: encodeMessage works it out from the values.
    // Encoding leaves the struct as it was, so a test can change one header field and encode
    // again.
    std::string encode() const { return dbus::encodeMessage(header, body); }
};

// The serial is left for the caller to set, because encoding refuses 0. An empty interface is
// allowed for a method call, as the UNIX_FDS test uses it.
Outgoing methodCall(std::string_view destination, std::string_view path, std::string_view interface,
                    std::string_view member, uint8_t flags, std::vector<Value> args) {
    Outgoing m;
    m.header.type = MessageType::MethodCall;
    m.header.flags = flags;
    m.header.destination = destination;
    m.header.path = path;
    m.header.interface = interface;
    m.header.member = member;
    m.body = std::move(args);
    return m;
}

// Makes a new reader on each call, so the same message can be read repeatedly from its start. A
// message without a body gives an empty vector. A reply whose body is broken throws here, since
// reader() checks it first.
std::vector<Value> values(const Message& m) {
    dbus::BodyReader r = m.reader();
    return wiretest::readValues(r);
}

// Golden bytes pin down more than a round trip could: the ascending order of the fields, the
// padding, and a fields length that leaves out the padding before the body.
TEST(Message, EncodesGoldenMethodCalls) {
    Outgoing get = methodCall(
        "org.mpris.MediaPlayer2.test", "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
        "Get", 0,
        {Value::string("org.mpris.MediaPlayer2.Player"), Value::string("PlaybackStatus")});
    get.header.serial = 2;
    // The expected text goes through unhex and hex as well, which brings constants written with
    // and without spaces to one form. Comparing hex rather than raw bytes keeps a failure
    // readable.
    EXPECT_EQ(hex(get.encode()), hex(unhex(kDbusSendGet)));

    Outgoing hello = methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "Hello", 0, {});
    hello.header.serial = 1;
    EXPECT_EQ(hex(hello.encode()), hex(unhex(kHello)));

    // The connection's encoder of its calls writes the same bytes, with the same checks.
    EXPECT_EQ(
        hex(dbus::encodeMethodCall(
            2, "org.mpris.MediaPlayer2.test", "/org/mpris/MediaPlayer2",
            "org.freedesktop.DBus.Properties", "Get", 0,
            {Value::string("org.mpris.MediaPlayer2.Player"), Value::string("PlaybackStatus")})),
        hex(unhex(kDbusSendGet)));
    // With no arguments the body length is 0 and there is no SIGNATURE field, so the bytes end
    // with the padding after DESTINATION.
    EXPECT_EQ(hex(dbus::encodeMethodCall(1, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "Hello", 0, {})),
              hex(unhex(kHello)));
    // A path has to begin with a slash.
    EXPECT_THROW(dbus::encodeMethodCall(3, "org.x", "no/path", "org.x", "M", 0, {}), dbus::Error);
    // An interface name needs at least two elements, so one without a dot is refused.
    EXPECT_THROW(dbus::encodeMethodCall(3, "org.x", "/p", "bad", "M", 0, {}), dbus::Error);
    // The arguments are checked as well as the names: the byte ff cannot occur in UTF-8.
    EXPECT_THROW(dbus::encodeMethodCall(3, "org.x", "/p", "org.x", "M", 0, {Value::string("\xff")}),
                 dbus::Error);
}

// One row of the decoding table. Rows are filled by position, so a member added or moved here
// means changing each row. An empty text stands for a header field that the message does not
// carry.
struct Expected {
    const char* name;
    const char* hex;
    MessageType type;
    uint8_t flags;
    uint32_t serial;
    const char* path;
    const char* interface;
    const char* member;
    const char* destination;
    const char* sender;
    // Empty when there is no REPLY_SERIAL field, which keeps "absent" apart from any number.
    std::optional<uint32_t> replySerial;
    const char* signature;
    std::vector<Value> values;
};

// The same content as `e`, from the bytes another implementation (or byte order) wrote.
Expected alike(Expected e, const char* name, const char* hex) {
    // `e` is a copy, so the row it was made from stays as it was and can be used again.
    e.name = name;
    e.hex = hex;
    return e;
}

TEST(Message, DecodesMessagesOfOtherImplementations) {
    // 0.5 has an exact binary form, so the decoded double can be compared for equality.
    std::vector<Value> changed = {
        Value::string("org.mpris.MediaPlayer2.Player"),
        Value::dict("s", "v",
                    {{Value::string("PlaybackStatus"), Value::variant(Value::string("Playing"))},
                     {Value::string("Volume"), Value::variant(Value::dbl(0.5))}}),
        strings({"Metadata"})};
    const char* bus = "org.freedesktop.DBus";
    const char* busPath = "/org/freedesktop/DBus";
    const Expected hello = {
        "ours", kHello, MessageType::MethodCall, 0, 1, busPath, bus, "Hello", bus, "", {}, "", {}};
    const Expected gdbusSignal = {"GDBus big-endian",
                                  kGdbusSignalBig,
                                  MessageType::Signal,
                                  1,
                                  7,
                                  "/org/mpris/MediaPlayer2",
                                  "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  "",
                                  "",
                                  {},
                                  "sa{sv}as",
                                  changed};
    // The three Hello rows share one expected content but have three field orders, and the two
    // GDBus signals share one content in two byte orders. A difference within such a group
    // therefore points at the order handling and not at the expected values.
    const Expected cases[] = {
        hello,
        alike(hello, "libdbus", kLibdbusHello),
        alike(hello, "GDBus", kGdbusHello),
        {"dbus-send",
         kDbusSendGet,
         MessageType::MethodCall,
         0,
         2,
         "/org/mpris/MediaPlayer2",
         "org.freedesktop.DBus.Properties",
         "Get",
         "org.mpris.MediaPlayer2.test",
         "",
         {},
         "ss",
         {Value::string("org.mpris.MediaPlayer2.Player"), Value::string("PlaybackStatus")}},
        {"daemon reply",
         kDaemonHelloReply,
         MessageType::MethodReturn,
         1,
         1,
         "",
         "",
         "",
         ":1.1",
         bus,
         1,
         "s",
         {Value::string(":1.1")}},
        {"daemon signal",
         kDaemonNameOwnerChanged,
         MessageType::Signal,
         1,
         2,
         busPath,
         bus,
         "NameOwnerChanged",
         "",
         bus,
         {},
         "sss",
         {Value::string(":1.1"), Value::string(""), Value::string(":1.1")}},
        gdbusSignal,
        alike(gdbusSignal, "GDBus little-endian", kGdbusSignalLittle),
    };
    for (const auto& c : cases) {
        // Names the row in each failure below, as the checks themselves do not say which message
        // they were reading.
        SCOPED_TRACE(c.name);
        std::string whole = unhex(c.hex);
        // The first 16 bytes must be enough to know the whole length, since that is how a stream
        // is framed. For kHello: 16, plus 109 of fields padded to 112, plus an empty body, is 128.
        // A mismatch ends the test, because decoding a wrongly framed message would say nothing
        // useful.
        ASSERT_EQ(dbus::readFixedHeader(whole.substr(0, 16)).length, whole.size());
        Message m = wiretest::decodeMessage(whole);
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.flags, c.flags);
        EXPECT_EQ(m.serial, c.serial);
        EXPECT_EQ(m.path, c.path);
        EXPECT_EQ(m.interface, c.interface);
        EXPECT_EQ(m.member, c.member);
        EXPECT_EQ(m.destination, c.destination);
        EXPECT_EQ(m.sender, c.sender);
        EXPECT_EQ(m.replySerial, c.replySerial);
        EXPECT_EQ(m.signature, c.signature);
        EXPECT_EQ(values(m), c.values);

        // Encoding what was read gives a little-endian message with the same content.
        Message again = wiretest::decodeMessage(dbus::encodeMessage(m, values(m)));
        // Matters for the big-endian row: the order a message was read in must not carry over to
        // the one written from it.
        EXPECT_EQ(again.order, ByteOrder::Little);
        EXPECT_EQ(again.member, m.member);
        EXPECT_EQ(again.sender, m.sender);
        EXPECT_EQ(again.replySerial, m.replySerial);
        EXPECT_EQ(values(again), c.values);
    }
    // The loop compares content, which is meant to be alike in both orders, so the order read from
    // the first byte (42, 'B') is checked apart.
    EXPECT_EQ(wiretest::decodeMessage(unhex(kGdbusSignalBig)).order, ByteOrder::Big);
}

// A reply gets its address from the call: the call's sender becomes the destination and its serial
// the reply serial, while the reply has a serial of its own. The numbers 41, 5 and 6 differ so
// that a mix-up would show.
TEST(Message, RepliesAddressTheCaller) {
    Outgoing call = methodCall("org.example.Svc", "/", "org.freedesktop.DBus.Peer", "Ping",
                               dbus::flags::kNoAutoStart, {});
    call.header.serial = 41;
    // On a real bus the daemon fills in the sender. It is set by hand here because the replies
    // take their destination from it.
    call.header.sender = ":1.7";
    Message decodedCall = wiretest::decodeMessage(call.encode());
    EXPECT_EQ(decodedCall.flags, dbus::flags::kNoAutoStart);

    Message r =
        wiretest::decodeMessage(dbus::encodeMethodReturn(5, decodedCall, {Value::uint32(3)}));
    EXPECT_EQ(r.type, MessageType::MethodReturn);
    EXPECT_EQ(r.serial, 5u);
    EXPECT_EQ(r.replySerial, 41u);
    EXPECT_EQ(r.destination, ":1.7");
    EXPECT_EQ(values(r), std::vector<Value>{Value::uint32(3)});

    // The human-readable text of an error travels as its one string argument, and the error name
    // as a header field.
    Message e = wiretest::decodeMessage(dbus::encodeErrorReply(
        6, decodedCall, "org.freedesktop.DBus.Error.UnknownMethod", "no such method"));
    EXPECT_EQ(e.type, MessageType::Error);
    EXPECT_EQ(e.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(e.replySerial, 41u);
    EXPECT_EQ(values(e), std::vector<Value>{Value::string("no such method")});
}

TEST(Message, EncodeRefusesIncompleteOrInvalidMessages) {
    // Gives a new, complete call each time, so a change made for one case cannot leak into the
    // next.
    auto call = [] {
        Outgoing m = methodCall("org.example.Svc", "/a", "org.example.If", "M", 0, {});
        m.header.serial = 1;
        return m;
    };
    std::vector<std::pair<const char*, Outgoing>> bad;
    bad.emplace_back("serial 0", call());
    bad.back().second.header.serial = 0;
    bad.emplace_back("no member", call());
    // An empty member counts as a missing one.
    bad.back().second.header.member = {};
    bad.emplace_back("no path", call());
    bad.back().second.header.path = {};
    bad.emplace_back("bad path", call());
    // A trailing slash is allowed in the root path "/" alone.
    bad.back().second.header.path = "/a/";
    bad.emplace_back("bad interface", call());
    bad.back().second.header.interface = "example";
    bad.emplace_back("bad member", call());
    // A member is a single element, so a dot is refused, while an interface needs one.
    bad.back().second.header.member = "a.b";
    bad.emplace_back("bad destination", call());
    // The two dots enclose an empty element.
    bad.back().second.header.destination = "org..x";
    bad.emplace_back("signal without interface", call());
    bad.back().second.header.type = MessageType::Signal;
    // A method call may go without an interface, but a signal may not, so the type has to change
    // along with it.
    bad.back().second.header.interface = {};
    bad.emplace_back("error without name", call());
    bad.back().second.header.type = MessageType::Error;
    // An error needs a reply serial too. Setting it leaves the missing name as the reason for the
    // refusal.
    bad.back().second.header.replySerial = 1;
    bad.emplace_back("invalid type", call());
    bad.back().second.header.type = MessageType::Invalid;
    for (const auto& [what, m] : bad) EXPECT_THROW(m.encode(), dbus::Error) << what;
    // The base message must pass, or the refusals above would prove nothing about the fields that
    // were changed.
    EXPECT_NO_THROW(call().encode());
    // The call has a valid serial to answer, which leaves the empty error name as the fault.
    EXPECT_THROW(dbus::encodeErrorReply(2, call().header, "", "x"), dbus::Error);
}

TEST(Message, UnixFdsFieldOnlyWhenThereAreFds) {
    // The 0 is an index into the fds that come with the message, not a descriptor number.
    Outgoing m = methodCall("org.example.Svc", "/a", "", "Take", 0, {Value::unixFd(0)});
    m.header.serial = 3;
    EXPECT_THROW(wiretest::decodeMessage(m.encode()),
                 dbus::Error);  // claims no fds, holds an index
    // With one fd claimed, index 0 is in range, and the same body becomes valid.
    m.header.unixFds = 1;
    std::vector<dbus::Fd> fds;
    fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The checks below need a real descriptor, so the test stops here if the open failed.
    ASSERT_TRUE(fds[0]);
    // Noted before the vector is moved away, after which it can no longer be asked.
    int raw = fds[0].get();
    Message d = wiretest::decodeMessage(m.encode(), std::move(fds));
    EXPECT_EQ(d.unixFds, 1u);
    ASSERT_EQ(d.fds.size(), 1u);
    // The same number shows that the descriptor was handed over and not duplicated.
    EXPECT_EQ(d.fds[0].get(), raw);
    // Decoding leaves the index as it is: the value is still 0, not the descriptor behind it.
    EXPECT_EQ(values(d), std::vector<Value>{Value::unixFd(0)});
    // With no fds and no body, no UNIX_FDS and no SIGNATURE field are written.
    Outgoing plain = methodCall("org.example.Svc", "/a", "", "Take", 0, {});
    plain.header.serial = 3;
    std::string bytes = plain.encode();
    // The start of a UNIX_FDS field: code 9, then the signature "u" as its length 1, the letter
    // (75) and a zero byte.
    EXPECT_EQ(bytes.find(unhex("09017500")), std::string::npos);
    // The same for SIGNATURE: code 8 and the type "g" (67).
    EXPECT_EQ(bytes.find(unhex("08016700")), std::string::npos);
}

TEST(Message, FrameLength) {
    auto header = [](const char* hex) { return unhex(hex); };
    // The four groups are order, type, flags and version; the body length; the serial; the fields
    // length. The 9 bytes of fields are padded to 16 before the body, which itself gets no
    // padding.
    EXPECT_EQ(dbus::readFixedHeader(header("6c010001 05000000 01000000 09000000")).length,
              16u + 16 + 5);
    // Big-endian, and 8 bytes of fields need no padding: 16 + 8 + 5 = 29.
    EXPECT_EQ(dbus::readFixedHeader(header("42010001 00000005 00000001 00000008")).length,
              16u + 8 + 5);
    // 128 MiB in all is the limit: 16 + 8 bytes of fields + the rest as body.
    EXPECT_EQ(dbus::readFixedHeader(header("6c010001 e8ffff07 01000000 08000000")).length,
              128u << 20);
    // One byte more of body goes over the limit.
    EXPECT_THROW(dbus::readFixedHeader(header("6c010001 e9ffff07 01000000 08000000")), dbus::Error);
    // In 32-bit arithmetic these lengths would wrap: the fields would round up to 0 and the total
    // come to 15, which looks small. The sum has to be made in a wider type or the lengths checked
    // first.
    EXPECT_THROW(dbus::readFixedHeader(header("6c010001 ffffffff 01000000 ffffffff")), dbus::Error);
    // 62 is 'b', and just 'l' and 'B' name a byte order.
    EXPECT_THROW(dbus::readFixedHeader(header("62010001 00000000 01000000 00000000")), dbus::Error);
    // The fourth byte is the protocol version, which has to be 1; the next line tries 0.
    EXPECT_THROW(dbus::readFixedHeader(header("6c010002 00000000 01000000 00000000")), dbus::Error);
    EXPECT_THROW(dbus::readFixedHeader(header("6c010000 00000000 01000000 00000000")), dbus::Error);
    // Only 12 bytes: the fields length is not there to be read.
    EXPECT_THROW(dbus::readFixedHeader(header("6c010001 00000000 01000000")), dbus::Error);
}

// Builds little-endian messages field by field, so that fields can be wrong on purpose.
class Raw {
  public:
    // Writes the fixed header, without checking the type or the serial, so both can be wrong. The
    // two lengths are not known yet and go in as 0, for finish() to fill in.
    explicit Raw(uint8_t type, uint32_t serial = 1) {
        e_.putByte('l');
        e_.putByte(type);
        e_.putByte(0);
        e_.putByte(1);
        e_.putUint32(0);
        e_.putUint32(serial);
        e_.putUint32(0);
    }
    // The signature is given apart from the value and nothing compares them, so a path can be
    // declared as "s". That works for "s" and "o" because both have the same wire form.
    Raw& str(uint8_t code, const char* sig, std::string_view v) {
        start(code, sig);
        e_.putString(v);
        return *this;
    }
    // Serves any type that starts with a 32-bit number: u32(42, "as", 0) is an empty array of
    // strings, as an array begins with its length.
    Raw& u32(uint8_t code, const char* sig, uint32_t v) {
        start(code, sig);
        e_.putUint32(v);
        return *this;
    }
    // Needs its own method because a signature's length is one byte, unlike the four of a string.
    // The text is not validated, so sig("a") can be written.
    Raw& sig(std::string_view v) {
        start(8, "g");
        e_.putSignature(v);
        return *this;
    }
    // Appends without aligning. After the path "/a", which ends at byte 27, a byte 01 falls into
    // the padding, and the next field still starts at 32.
    Raw& bytes(std::string_view raw) {
        e_.bytes() += raw;
        return *this;
    }
    // The two fields a method call must have. The path takes bytes 16 to 26 and the member 32 to
    // 41, so finish() pads this message to 48 bytes.
    Raw& call() { return str(1, "o", "/a").str(3, "s", "M"); }
    // Claims `n` bytes fewer of header fields than were written.
    Raw& cutFields(uint32_t n) {
        // Changes just the number that finish() writes, not the bytes or where the body starts. In
        // the case that uses it the fields end at 61 and claim to end at 59; both round up to 64,
        // so the framing still fits and the fault lies in the last field.
        cut_ = n;
        return *this;
    }
    // `dirtyPadding` puts a 1 in the padding between the fields and the body.
    std::string finish(std::string_view body = {}, bool dirtyPadding = false) {
        // A reference to the encoder's own buffer, so the align() below makes this same string
        // longer.
        std::string& b = e_.bytes();
        // Taken before the align() below, because the padding before the body does not count as
        // fields. For the same reason finish() is to be called once for each Raw: a second call
        // would count that padding.
        uint32_t fields = static_cast<uint32_t>(b.size() - 16) - cut_;
        std::memcpy(b.data() + 12, &fields, 4);
        size_t end = b.size();
        e_.align(8);
        // Without padding the last byte would belong to a field, so it is left alone. In the case
        // that uses this, the fields end at 55 and there is one padding byte to change.
        if (dirtyPadding && b.size() > end) b.back() = 1;
        uint32_t len = static_cast<uint32_t>(body.size());
        std::memcpy(b.data() + 4, &len, 4);
        return b + std::string(body);
    }

  private:
    // Each header field is a struct and so starts at a multiple of 8. Its value is a variant,
    // which is why the signature comes before it.
    void start(uint8_t code, const char* sig) {
        e_.align(8);
        e_.putByte(code);
        e_.putSignature(sig);
    }
    // Holds the message from its first byte, so that alignment counts from the start of the
    // message.
    dbus::Encoder e_;
    uint32_t cut_ = 0;
};

TEST(Message, ValidationOfReceivedMessages) {
    const uint8_t call = 1, ret = 2, err = 3, sig = 4;
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    };
    // The messages are built while the table is, outside the expectations, so the builder itself
    // must accept the broken ones. Many refused rows have an accepted one close by, so that the
    // one difference is what is tested. "body" is a string of length 2, "ab" and its zero byte;
    // "body cut short" claims length 5 over the same three bytes; "left over" has two bytes where
    // "y" takes one.
    const Case cases[] = {
        {"method call", Raw(call).call().finish(), true},
        {"serial 0", Raw(call, 0).call().finish(), false},
        {"type 0", Raw(0).call().finish(), false},
        {"unknown type 5", Raw(5).call().finish(), false},
        {"call without member", Raw(call).str(1, "o", "/a").finish(), false},
        {"call without path", Raw(call).str(3, "s", "M").finish(), false},
        {"signal", Raw(sig).call().str(2, "s", "a.b").finish(), true},
        {"signal without interface", Raw(sig).call().finish(), false},
        {"return", Raw(ret).u32(5, "u", 9).finish(), true},
        {"return without reply serial", Raw(ret).finish(), false},
        {"return with reply serial 0", Raw(ret).u32(5, "u", 0).finish(), false},
        {"error", Raw(err).u32(5, "u", 9).str(4, "s", "a.b").finish(), true},
        {"error without name", Raw(err).u32(5, "u", 9).finish(), false},
        {"error without reply serial", Raw(err).str(4, "s", "a.b").finish(), false},
        {"path as a string", Raw(call).str(1, "s", "/a").str(3, "s", "M").finish(), false},
        {"member as an object path", Raw(call).str(1, "o", "/a").str(3, "o", "/M").finish(), false},
        {"reply serial as int32", Raw(ret).u32(5, "i", 9).finish(), false},
        {"unix fds as a string", Raw(call).call().str(9, "s", "1").finish(), false},
        {"member twice", Raw(call).call().str(3, "s", "N").finish(), false},
        {"bad path", Raw(call).str(1, "o", "/a/").str(3, "s", "M").finish(), false},
        {"bad member", Raw(call).str(1, "o", "/a").str(3, "s", "9M").finish(), false},
        {"bad interface", Raw(call).call().str(2, "s", "ab").finish(), false},
        {"bad error name", Raw(err).u32(5, "u", 9).str(4, "s", "a..b").finish(), false},
        {"bad destination", Raw(call).call().str(6, "s", "a.9b").finish(), false},
        {"unique destination", Raw(call).call().str(6, "s", ":1.9b").finish(), true},
        {"bad sender", Raw(call).call().str(7, "s", "").finish(), false},
        {"bad signature field", Raw(call).call().sig("a").finish(), false},
        {"unknown field skipped", Raw(call).call().str(42, "s", "x").finish(), true},
        {"unknown field of a container", Raw(call).call().u32(42, "as", 0).finish(), true},
        {"unknown field with bad UTF-8", Raw(call).call().str(42, "s", "\xff").finish(), false},
        {"field code 0", Raw(call).call().str(0, "s", "x").finish(), false},
        {"field past the fields' length",
         Raw(call).call().str(7, "s", ":1.1").cutFields(2).finish(), false},
        {"non-zero padding between fields",
         Raw(call).str(1, "o", "/a").bytes(unhex("01")).str(3, "s", "M").finish(), false},
        {"body", Raw(call).call().sig("s").finish(unhex("02000000 616200")), true},
        {"non-zero padding before the body", Raw(call).call().sig("y").finish(unhex("07"), true),
         false},
        {"body cut short", Raw(call).call().sig("s").finish(unhex("05000000 616200")), false},
        {"body with bytes left over", Raw(call).call().sig("y").finish(unhex("0102")), false},
        {"body without a signature", Raw(call).call().finish(unhex("01")), false},
        {"body not of its signature", Raw(call).call().sig("b").finish(unhex("02000000")), false},
        {"unix fds claimed but none came", Raw(call).call().u32(9, "u", 1).finish(), false},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(wiretest::decodeMessage(c.bytes)) << c.what << ": " << hex(c.bytes);
        } else {
            EXPECT_THROW(wiretest::decodeMessage(c.bytes), dbus::Error)
                << c.what << ": " << hex(c.bytes);
        }
    }
    // The connection's two steps: the header alone, then the body checked in place. A reply whose
    // body fails is known by its header (so its caller learns why), and a good one is read where
    // it lies, in the bytes it came in.
    const std::string badBody = unhex("02000000");  // b of 2
    for (const std::string& bytes :
         {Raw(ret).u32(5, "u", 9).sig("b").finish(badBody),
          Raw(err).u32(5, "u", 9).str(4, "s", "a.b").sig("b").finish(badBody)}) {
        // The block is filled first, and the view handed over must point into it, not into
        // `bytes`, since the message refers to its data where it lies.
        dbus::SharedBytes block(bytes.size());
        std::memcpy(block.data(), bytes.data(), bytes.size());
        Message m =
            wiretest::decodeMessageHeader(block, std::string_view(block.data(), bytes.size()));
        // Readable although the body is bad, because decoding the header does not look into the
        // body.
        EXPECT_EQ(m.replySerial, 9u);
        EXPECT_THROW(wiretest::checkMessageBody(m, {}), dbus::Error);
    }
    const std::string good = Raw(ret).u32(5, "u", 9).sig("b").finish(unhex("01000000"));
    dbus::SharedBytes block(good.size());
    std::memcpy(block.data(), good.data(), good.size());
    Message reply = wiretest::decodeMessage(block, std::string_view(block.data(), good.size()));
    // A boolean takes 4 bytes and ends the message, so the body must start 4 bytes before the end
    // of the block. A copied body would have another address.
    EXPECT_EQ(reply.body().data(), block.data() + good.size() - 4);
    // The message holds a share of the block beside this variable, which keeps the bytes alive for
    // as long as the message needs them.
    EXPECT_FALSE(block.sole());
    EXPECT_EQ(values(reply), std::vector<Value>{Value::boolean(true)});
    // A whole that is not exactly one frame long.
    std::string whole = Raw(call).call().finish();
    // The frame is 48 bytes by its own header, so 49 are refused, and so are the 47 of the next
    // line.
    EXPECT_THROW(wiretest::decodeMessage(whole + '\0'), dbus::Error);
    EXPECT_THROW(wiretest::decodeMessage(whole.substr(0, whole.size() - 1)), dbus::Error);
}

// The header decoder remembers the signatures that passed last: a text that passed passes again,
// and any other is checked, however alike (same length, same first byte) and however many came
// between.
TEST(Message, ASignatureIsCheckedUnlessTheSameTextPassed) {
    const uint8_t call = 1;
    // Decodes the header alone: the body is empty whatever the signature names, and a check of the
    // body would refuse even the good ones. The message is dropped before `bytes` goes, so the
    // empty block does no harm.
    auto decode = [&](std::string_view sig) {
        const std::string bytes = Raw(call).call().sig(sig).finish();
        wiretest::decodeMessageHeader(dbus::SharedBytes(), bytes);
    };
    // The second round meets texts that were seen before, with others in between: good ones must
    // still pass, and bad ones must not have been remembered as passed.
    for (int round = 0; round < 2; ++round) {
        for (std::string_view good : {"s", "b", "ai", "v", "(ii)", "a{sv}"}) {
            EXPECT_NO_THROW(decode(good)) << good;
        }
        // Several are near twins of a good text: "a{" of "ai", "(iz)" of "(ii)", and "a{vs}" of
        // "a{sv}", where the key is a variant and not a basic type.
        for (std::string_view bad : {"a", "z", "a{", "(i", "(iz)", "a{vs}"}) {
            EXPECT_THROW(decode(bad), dbus::Error) << bad;
        }
    }
}

// As a message arrives, a signal's or a call's broken body skips it; a reply's is left to its
// reader, whose first plain read checks it whole and whose one pass checks it as it goes, both
// with the check's text. The fds are checked for every message.
TEST(Message, ARepliesBodyIsCheckedByItsReader) {
    const uint8_t call = 1, ret = 2, err = 3, sig = 4;
    const std::string broken = unhex("02000000");  // b of 2
    const std::string text = "malformed D-Bus message: boolean other than 0 or 1";
    struct Case {
        const char* what;
        std::string bytes;
        // True for the two reply types, whose broken body must get past checkOnArrival.
        bool leftToItsReader;
    };
    const Case cases[] = {
        {"method return", Raw(ret).u32(5, "u", 9).sig("b").finish(broken), true},
        {"error", Raw(err).u32(5, "u", 9).str(4, "s", "a.b").sig("b").finish(broken), true},
        {"signal", Raw(sig).call().str(2, "s", "a.b").sig("b").finish(broken), false},
        {"method call", Raw(call).call().sig("b").finish(broken), false},
    };
    for (const Case& c : cases) {
        dbus::SharedBytes block(c.bytes.size());
        std::memcpy(block.data(), c.bytes.data(), c.bytes.size());
        const std::string_view whole(block.data(), c.bytes.size());
        Message m = wiretest::decodeMessageHeader(block, whole);
        if (!c.leftToItsReader) {
            EXPECT_THROW(dbus::checkOnArrival(m, {}), dbus::Error) << c.what;
            continue;
        }
        ASSERT_NO_THROW(dbus::checkOnArrival(m, {})) << c.what;
        // The three ways run on the same message, so a check that failed once must fail again and
        // not count as done.
        for (int way = 0; way < 3; ++way) {
            try {
                // No value is read here: asking for the plain reader is enough to have the whole
                // body checked.
                if (way == 0) m.reader();
                // Here making the reader passes, and the error comes from reading the boolean.
                if (way == 1) m.checkingReader().readBool();
                if (way == 2) m.checkBody();
                // Reached when the chosen way did not throw.
                ADD_FAILURE() << c.what << ": way " << way << " read a broken body";
            } catch (const dbus::Error& e) {
                // `text` is a std::string, so the characters are compared and not two pointers.
                EXPECT_EQ(e.what(), text) << c.what << ", way " << way;
            }
        }
        // An fd that its header does not claim fails the reply at once, as before.
        Message fdless = wiretest::decodeMessageHeader(block, whole);
        std::vector<dbus::Fd> fds;
        fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // Uses a message decoded anew, since `m` has already been through this step. The body is
        // broken here too, but it is not looked at on arrival, so the refusal comes from the fd
        // count.
        EXPECT_THROW(dbus::checkOnArrival(fdless, std::move(fds)), dbus::Error) << c.what;
    }
}

}  // namespace
