// The bus daemon's side of the client without a daemon: the rules it is given and the
// NameOwnerChanged signals it sends, as messages built here.
#include "dbus/bus_daemon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbus/message.h"
#include "dbus/signal_queue.h"
#include "dbus/value.h"
#include "messages.h"

namespace {

using dbus::BusDaemon;
using dbus::Value;

// Path and interface are fixed here, and the type defaults to a signal, so a test states just what
// it varies: sender, member, arguments and, for one case, the message type.
dbus::Message signal(std::string_view sender, std::string_view member,
                     const std::vector<Value>& args,
                     dbus::MessageType type = dbus::MessageType::Signal) {
    return wiretest::TestMessage{.type = type,
                                 .serial = 3,
                                 .sender = sender,
                                 .path = "/org/freedesktop/DBus",
                                 .interface = "org.freedesktop.DBus",
                                 .member = member,
                                 .args = args}
        .received();
}

TEST(BusDaemon, NameOwnerChangedIsTheDaemonsThreeNamesOrNothing) {
    // The order is name, old owner, new owner. An empty string stands for no owner, so these three
    // say that :1.4 gave the name up and nobody took it over.
    const std::vector<Value> names = {Value::string("org.mpris.MediaPlayer2.x"),
                                      Value::string(":1.4"), Value::string("")};
    auto change =
        dbus::nameOwnerChangeOf(signal("org.freedesktop.DBus", "NameOwnerChanged", names));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->name, "org.mpris.MediaPlayer2.x");
    EXPECT_EQ(change->oldOwner, ":1.4");
    EXPECT_EQ(change->newOwner, "");

    struct Case {
        const char* what;
        dbus::Message message;
    };
    // Each case departs from the accepted message above in one respect, so a refusal can be put
    // down to it. The object paths, for instance, are still three arguments, and just their type
    // differs.
    Case others[] = {
        {"a peer's, with the same route", signal(":1.9", "NameOwnerChanged", names)},
        {"another of the daemon's signals", signal("org.freedesktop.DBus", "NameLost", names)},
        {"two names", signal("org.freedesktop.DBus", "NameOwnerChanged",
                             {Value::string("a.b"), Value::string(":1.4")})},
        {"names as object paths",
         signal("org.freedesktop.DBus", "NameOwnerChanged",
                {Value::objectPath("/a"), Value::objectPath("/b"), Value::objectPath("/c")})},
        {"a call, not a signal",
         signal("org.freedesktop.DBus", "NameOwnerChanged", names, dbus::MessageType::MethodCall)},
    };
    for (const Case& c : others) EXPECT_FALSE(dbus::nameOwnerChangeOf(c.message)) << c.what;
}

// The texts are compared whole, so the order of the keys and the quoting count as well as the
// values.
TEST(BusDaemon, RulesForNameOwnerChanged) {
    EXPECT_EQ(BusDaemon::NameOwnerChangedRule("org.mpris.MediaPlayer2.vlc").text(),
              "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
              "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
              "arg0='org.mpris.MediaPlayer2.vlc'");
    // With arg0namespace the daemon matches the name itself and the dotted names below it:
    // org.mpris.MediaPlayer2.vlc matches, org.mpris.MediaPlayer2x does not.
    EXPECT_EQ(BusDaemon::NamespaceOwnerChangedRule("org.mpris.MediaPlayer2").text(),
              "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
              "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
              "arg0namespace='org.mpris.MediaPlayer2'");
    // With no arg0 key the rule takes in the owner changes of every name; this text also carries
    // no path key.
    EXPECT_EQ(BusDaemon::AnyNameOwnerChangedRule().text(),
              "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
              "member='NameOwnerChanged'");
}

}  // namespace
