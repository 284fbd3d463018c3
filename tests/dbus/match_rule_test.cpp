// Match rules: the text the bus daemon gets, and which received signals a rule stands for.
#include "dbus/match_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbus/message.h"
#include "dbus/value.h"
#include "messages.h"

namespace {

using dbus::MatchRule;
using dbus::Message;
using dbus::MessageType;
using dbus::Value;

// The text starts with the type and then gives the set keys in a fixed order: sender, path,
// interface, member, arg0 or arg0namespace. Unset keys leave no trace.
TEST(MatchRule, TextNamesTheKeysThatAreSetInOrder) {
    MatchRule properties;
    properties.path = "/org/mpris/MediaPlayer2";
    properties.interface = "org.freedesktop.DBus.Properties";
    EXPECT_EQ(properties.text(),
              "type='signal',path='/org/mpris/MediaPlayer2',"
              "interface='org.freedesktop.DBus.Properties'");
    // Positional initialisation relies on the field order sender, path, interface, member, arg0.
    // The apostrophe in "it's" has to be sent as '\'' : close the quote, an escaped apostrophe,
    // open it again.
    MatchRule all{"org.freedesktop.DBus", "/p", "a.b", "M", "it's"};
    EXPECT_EQ(all.text(),
              "type='signal',sender='org.freedesktop.DBus',path='/p',interface='a.b',member='M',"
              "arg0='it'\\''s'");
    // With no key set the type remains, so the rule still covers signals only.
    EXPECT_EQ(MatchRule{}.text(), "type='signal'");
    MatchRule names;
    names.member = "NameOwnerChanged";
    names.arg0namespace = "org.mpris.MediaPlayer2";
    EXPECT_EQ(names.text(),
              "type='signal',member='NameOwnerChanged',arg0namespace='org.mpris.MediaPlayer2'");
}

// Builds the message as the receiving side sees it. `type` comes last with a default, so only the
// test that needs a method call has to name it.
Message signal(std::string_view sender, std::string_view path, std::string_view interface,
               std::string_view member, const std::vector<Value>& args,
               MessageType type = MessageType::Signal) {
    return wiretest::TestMessage{.type = type,
                                 .sender = sender,
                                 .path = path,
                                 .interface = interface,
                                 .member = member,
                                 .args = args}
        .received();
}

TEST(MatchRule, MatchesWhatEachSetKeyAllows) {
    // Sets five keys at once, so a message must satisfy them all. The refusals below start from
    // the matching signal and change its sender, its member or its arguments.
    MatchRule rule{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "NameOwnerChanged", "org.mpris.MediaPlayer2.x"};
    // Path and interface are fixed to what the rule asks for, so a refusal cannot come from them.
    auto noc = [](std::string_view sender, std::string_view member, std::vector<Value> args) {
        return signal(sender, "/org/freedesktop/DBus", "org.freedesktop.DBus", member, args);
    };
    std::vector<Value> about = {Value::string("org.mpris.MediaPlayer2.x"), Value::string(":1.2"),
                                Value::string("")};
    // Only the first argument is held against arg0; the two after it do not matter.
    EXPECT_TRUE(rule.matches(noc("org.freedesktop.DBus", "NameOwnerChanged", about)));
    EXPECT_FALSE(rule.matches(noc(":1.9", "NameOwnerChanged", about)));  // a peer's
    EXPECT_FALSE(rule.matches(noc("org.freedesktop.DBus", "NameLost", about)));
    EXPECT_FALSE(rule.matches(noc("org.freedesktop.DBus", "NameOwnerChanged",
                                  {Value::string("org.mpris.MediaPlayer2.y")})));
    EXPECT_FALSE(
        rule.matches(noc("org.freedesktop.DBus", "NameOwnerChanged", {Value::objectPath("/x")})));
    // A rule with arg0 set needs a first argument, so a signal without any is refused rather than
    // let through.
    EXPECT_FALSE(rule.matches(noc("org.freedesktop.DBus", "NameOwnerChanged", {})));

    // Sender and member stay unset, so the sender :1.5 and a member called "Anything" are both
    // accepted.
    MatchRule properties;
    properties.path = "/org/mpris/MediaPlayer2";
    properties.interface = "org.freedesktop.DBus.Properties";
    EXPECT_TRUE(properties.matches(signal(":1.5", "/org/mpris/MediaPlayer2",
                                          "org.freedesktop.DBus.Properties", "Anything", {})));
    // The path must be equal as a whole; an object below it is not covered.
    EXPECT_FALSE(properties.matches(signal(":1.5", "/org/mpris/MediaPlayer2/x",
                                           "org.freedesktop.DBus.Properties", "Anything", {})));
    EXPECT_FALSE(properties.matches(
        signal(":1.5", "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Peer", "Ping", {})));
    // A call to that path and interface is not a signal.
    EXPECT_FALSE(properties.matches(signal(":1.5", "/org/mpris/MediaPlayer2",
                                           "org.freedesktop.DBus.Properties", "Get", {},
                                           MessageType::MethodCall)));
}

// A namespace covers the name itself and every name below it, a dot after the namespace; not a
// name that only begins with it, nor a first argument that is no string. A prefix is what the
// daemon's rules cannot say: matched here, never sent, and any name that begins with it is
// covered, with a dot after it or not.
TEST(MatchRule, Arg0NamespaceAndPrefixCoverTheirNames) {
    // Only arg0namespace is set here, so this rule looks at nothing but the type and the first
    // argument.
    MatchRule inNamespace;
    inNamespace.arg0namespace = "org.mpris.MediaPlayer2";
    MatchRule withPrefix;
    withPrefix.member = "NameOwnerChanged";
    withPrefix.arg0prefix = "org.mpris.MediaPlayer2";
    // The text that is sent is wider than the rule itself: it asks for every NameOwnerChanged
    // signal, and only matches() narrows them to the prefix. Received signals must therefore still
    // go through matches().
    EXPECT_EQ(withPrefix.text(), "type='signal',member='NameOwnerChanged'");
    struct Case {
        std::vector<Value> args;
        // Expected results for the two rules above, which carry the same names.
        bool inNamespace, withPrefix;
    };
    // "org.mpris.MediaPlayer2demo" is the case that tells the rules apart: it begins with the
    // text, but no dot follows. "x.org.mpris.MediaPlayer2" shows that the text must stand at the
    // start, and the shorter names that a part of it is not enough.
    const Case cases[] = {
        {{Value::string("org.mpris.MediaPlayer2")}, true, true},
        {{Value::string("org.mpris.MediaPlayer2.vlc"), Value::string(":1.2")}, true, true},
        {{Value::string("org.mpris.MediaPlayer2.tune.instance7")}, true, true},
        {{Value::string("org.mpris.MediaPlayer2demo")}, false, true},
        {{Value::string("org.mpris.MediaPlayer")}, false, false},
        {{Value::string("org.mpris")}, false, false},
        {{Value::string("x.org.mpris.MediaPlayer2")}, false, false},
        {{Value::string(":1.42")}, false, false},
        {{Value::objectPath("/org/mpris/MediaPlayer2")}, false, false},
        {{}, false, false},
    };
    for (const Case& c : cases) {
        // The empty test comes first because the last case has no argument to index. asString()
        // also gives the text of the object path case.
        SCOPED_TRACE(c.args.empty() ? "no args" : c.args[0].asString());
        Message m = signal("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameOwnerChanged", c.args);
        EXPECT_EQ(inNamespace.matches(m), c.inNamespace);
        EXPECT_EQ(withPrefix.matches(m), c.withPrefix);
    }
}

}  // namespace
