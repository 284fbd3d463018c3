/*
 * Writes a rule as text for the bus daemon and tests received signals against the same rule
 * locally. An empty key is left out of the text and skipped in the test, so a rule with no key set
 * matches every signal. Header fields are compared first; the argument tests each open a new
 * reader at the body's start, because reading a string moves past it.
 */
#include "dbus/match_rule.h"

namespace dbus {

namespace {

void appendKey(std::string& out, const char* key, const std::string& value) {
    if (value.empty()) return;
    out += ',';
    out += key;
    out += "='";
    // Inside quotes nothing is escaped, so an apostrophe closes them, is written escaped, and
    // opens them again. Names and paths never hold one; an argument may.
    for (char c : value) {
        if (c == '\'') {
            // The value it's comes out as 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
}

}  // namespace

std::string MatchRule::text() const {
    std::string out = "type='signal'";
    appendKey(out, "sender", sender);
    appendKey(out, "path", path);
    appendKey(out, "interface", interface);
    appendKey(out, "member", member);
    appendKey(out, "arg0", arg0);
    appendKey(out, "arg0namespace", arg0namespace);
    return out;
}

bool MatchRule::matches(const Message& signal) const {
    if (signal.type != MessageType::Signal) return false;
    if (!sender.empty() && signal.sender != sender) return false;
    if (!path.empty() && signal.path != path) return false;
    if (!interface.empty() && signal.interface != interface) return false;
    if (!member.empty() && signal.member != member) return false;
    if (!arg0.empty()) {
        BodyReader args = signal.reader();
        // The type is looked at first, so a body whose first argument is something else, or that
        // is empty, fails to match without being read as a string.
        if (args.peekType() != 's' || args.readString() != arg0) return false;
    }
    if (!arg0namespace.empty()) {
        BodyReader args = signal.reader();
        if (args.peekType() != 's') return false;
        std::string_view name = args.readString();
        if (!name.starts_with(arg0namespace)) return false;
        // For the namespace "a.b", the name "a.bc" has 'c' at index 3 and fails. A name equal to
        // the namespace stops at the size test, which keeps the index in range.
        if (name.size() > arg0namespace.size() && name[arg0namespace.size()] != '.') return false;
    }
    if (!arg0prefix.empty()) {
        BodyReader args = signal.reader();
        if (args.peekType() != 's' || !args.readString().starts_with(arg0prefix)) return false;
    }
    return true;
}

}  // namespace dbus
