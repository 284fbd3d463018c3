#pragma once

#include <string>

#include "dbus/message.h"

namespace dbus {

// A rule for the signals a client wants, in the bus daemon's match rule language (type='signal'
// and the keys below). The daemon routes to us what matches our rules, and besides that every
// signal sent to our unique name; so the client also matches what it receives against its rules
// and keeps only what one of them stands for, as sd-bus and GDBus do.
struct MatchRule {
    // Each empty key matches anything.
    std::string sender;  // compared as the message has it: the bus daemon's name, or a unique name
    std::string path;
    std::string interface;
    std::string member;
    std::string arg0;  // the first argument, when it is a string
    // The first argument, when it is a string: that bus or interface name, or one below it
    // (the namespace, a dot and more). "a.b" covers "a.b" and "a.b.c", not "a.bc".
    std::string arg0namespace{};
    // The first argument, when it is a string, begins with this. Matched here only, never sent:
    // the daemon's language cannot say "begins with", so it routes more than this and the
    // connection keeps only what begins so.
    std::string arg0prefix{};

    // The rule's text for AddMatch and RemoveMatch: type='signal', then each key that is set, in
    // the order above (but arg0prefix), each value between single quotes.
    std::string text() const;
    // Whether `signal` (checked, as every received message is) is one that the rule stands for.
    bool matches(const Message& signal) const;
};

}  // namespace dbus
