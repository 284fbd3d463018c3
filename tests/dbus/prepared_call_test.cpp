/*
 * Checks that a call encoded once and then stamped with a serial and flags has the same bytes as
 * one encoded afresh by encodeMethodCall, and that a bad method name is refused on construction.
 */
#include "dbus/prepared_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dbus/error.h"
#include "dbus/message.h"
#include "dbus/value.h"
#include "messages.h"
#include "wire_bytes.h"

namespace {

using dbus::Value;

TEST(PreparedCall, IsTheCallEncodedWithItsSerialAndFlags) {
    const std::vector<Value> args{Value::string("org.mpris.MediaPlayer2.Player"),
                                  Value::string("Metadata")};
    dbus::PreparedCall get("org.mpris.MediaPlayer2.vlc", "/org/mpris/MediaPlayer2",
                           "org.freedesktop.DBus.Properties.Get", args);
    struct Case {
        // 70000 is 0x11170 and fills three bytes; the serial 1 stamped after it shows that nothing
        // of the longer number stays behind.
        uint32_t serial;
        uint8_t flags;
    };
    // Stamped again and again, in any order: each time the bytes of that call alone.
    for (Case c :
         {Case{2, dbus::flags::kNoAutoStart}, Case{3, 0}, Case{0xffffffffu, 0},
          Case{70000, dbus::flags::kNoAutoStart | dbus::flags::kNoReplyExpected}, Case{1, 0}}) {
        EXPECT_EQ(wiretest::hex(get.stamp(c.serial, c.flags)),
                  wiretest::hex(dbus::encodeMethodCall(
                      c.serial, "org.mpris.MediaPlayer2.vlc", "/org/mpris/MediaPlayer2",
                      "org.freedesktop.DBus.Properties", "Get", c.flags, args)))
            << c.serial << " " << int(c.flags);
    }
    EXPECT_EQ(get.destination(), "org.mpris.MediaPlayer2.vlc");
    EXPECT_EQ(get.method(), "org.freedesktop.DBus.Properties.Get");
    // "a.b." has an empty member, while "not.a-valid.Name" splits well but has a hyphen in its
    // interface.
    for (const char* method : {"NoDot", ".Member", "a.b.", "not.a-valid.Name"})
        EXPECT_THROW(dbus::PreparedCall("a.b", "/", method, {}), dbus::Error) << method;
}

}  // namespace
