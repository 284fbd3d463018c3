// What a peer's call is answered, without a connection: the answer's bytes decoded as a peer
// would decode them.
#include "dbus/peer_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "dbus/message.h"
#include "messages.h"

namespace {

using dbus::MessageType;

constexpr std::string_view kPeer = "org.freedesktop.DBus.Peer";
constexpr std::string_view kIntrospectable = "org.freedesktop.DBus.Introspectable";

// The serial 41 and the sender ":1.7" are what answerTo looks for in the answer, as its reply
// serial and destination; change them together.
wiretest::TestMessage call(std::string_view interface, std::string_view member,
                           std::string_view path = "/any/path") {
    return wiretest::TestMessage{.type = MessageType::MethodCall,
                                 .serial = 41,
                                 .sender = ":1.7",
                                 .path = path,
                                 .interface = interface,
                                 .member = member};
}

// The answer to `c`, decoded; its serial is 1, for the sender to stamp its own.
dbus::Message answerTo(const wiretest::TestMessage& c) {
    std::string bytes = dbus::answerToPeer(c.received());
    // EXPECT because gtest's ASSERT macros return without a value, which a function that returns a
    // Message can't do. Empty bytes would mean that no answer is due.
    EXPECT_FALSE(bytes.empty());
    dbus::Message answer = wiretest::decodeMessage(bytes);
    EXPECT_EQ(answer.serial, 1u);
    EXPECT_EQ(answer.replySerial, 41u);
    EXPECT_EQ(answer.destination, ":1.7");
    EXPECT_TRUE(answer.flags & dbus::flags::kNoReplyExpected);
    return answer;
}

TEST(PeerAnswers, PeerAndIntrospectableCallsWithOrWithoutTheirInterface) {
    // The empty view stands for a call that names no interface; the member alone must then find
    // the same answer.
    for (std::string_view iface : {kPeer, std::string_view()}) {
        SCOPED_TRACE(iface);
        dbus::Message ping = answerTo(call(iface, "Ping"));
        EXPECT_EQ(ping.type, MessageType::MethodReturn);
        EXPECT_EQ(ping.signature, "");

        // A machine's id where it has one, else the error that says there is none.
        dbus::Message id = answerTo(call(iface, "GetMachineId"));
        if (id.type == MessageType::MethodReturn) {
            // ASSERT, since reading a string makes sense only if the body holds one.
            ASSERT_EQ(id.signature, "s");
            EXPECT_FALSE(id.reader().readString().empty());
        } else {
            EXPECT_EQ(id.errorName, "org.freedesktop.DBus.Error.Failed");
        }
    }
    for (std::string_view iface : {kIntrospectable, std::string_view()}) {
        SCOPED_TRACE(iface);
        dbus::Message node = answerTo(call(iface, "Introspect"));
        EXPECT_EQ(node.type, MessageType::MethodReturn);
        ASSERT_EQ(node.signature, "s");
        // Searched for rather than compared whole, so the text may have more around the empty
        // node, such as a document type.
        EXPECT_NE(node.reader().readString().find("<node></node>"), std::string_view::npos);
    }
}

TEST(PeerAnswers, EverythingElseIsTheErrorThatNamesIt) {
    struct Case {
        // The second and third rows pair a known interface with a member of the other one: the
        // interface is found, so the method is what is unknown. With no interface given, an
        // unknown member is likewise UnknownMethod, not UnknownInterface.
        std::string_view interface, member, error;
    } cases[] = {
        {"org.example.Nothing", "Ping", "org.freedesktop.DBus.Error.UnknownInterface"},
        {kPeer, "Introspect", "org.freedesktop.DBus.Error.UnknownMethod"},
        {kIntrospectable, "Ping", "org.freedesktop.DBus.Error.UnknownMethod"},
        {"", "Frobnicate", "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interface) + "." + std::string(c.member));
        // A path other than call's default, so that finding it quoted in the error text shows that
        // it came from this call.
        dbus::Message e = answerTo(call(c.interface, c.member, "/x/y"));
        EXPECT_EQ(e.type, MessageType::Error);
        EXPECT_EQ(e.errorName, c.error);
        ASSERT_EQ(e.signature, "s");
        EXPECT_NE(e.reader().readString().find("\"/x/y\""), std::string_view::npos);
    }
}

TEST(PeerAnswers, AnErrorEchoesALongPathCutShortAndACallThatWantsNoReplyGetsNone) {
    const std::string path = "/" + std::string(5000, 'p');
    dbus::Message e = answerTo(call("org.example.Nothing", "M", path));
    ASSERT_EQ(e.signature, "s");
    std::string_view text = e.reader().readString();
    // Of the path's 5001 bytes the first 255 are kept, the slash and 254 letters, and the dots
    // come after them, inside the quotes.
    EXPECT_NE(text.find("\"/" + std::string(254, 'p') + "...\""), std::string_view::npos);
    // The quoted part takes 255 + 3 + 2 = 260 bytes, which leaves up to 139 for the words around
    // it.
    EXPECT_LT(text.size(), 400u);

    wiretest::TestMessage quiet = call(kPeer, "Ping");
    quiet.flags = dbus::flags::kNoReplyExpected;
    // The same Ping gets a method return above; only the flag differs here, and the empty string
    // tells the caller to send nothing.
    EXPECT_EQ(dbus::answerToPeer(quiet.received()), "");
}

}  // namespace
