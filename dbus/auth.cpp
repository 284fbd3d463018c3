/*
 * Runs the client's half of the D-Bus authentication handshake, one server line at a time. After
 * start(), each line goes to feed(), where the current state decides which commands are
 * acceptable; the returned text must be sent before the next line is fed. A refused mechanism
 * leads back to tryNextMechanism(), which uses up the list in mechanisms_ until one is accepted or
 * none is left. An accepted one goes through afterOk(), with an optional question about descriptor
 * passing before BEGIN.
 */
#include "dbus/auth.h"

#include <optional>
#include <vector>

#include "dbus/error.h"

namespace dbus {

namespace {

std::string hexEncode(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // Bytes are taken as unsigned, so that 0xe9 indexes digits 14 and 9 and gives "e9"; a negative
    // char would index outside the table.
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xf]);
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fails on an odd length or a non-hex digit. Empty input is valid and decodes to an empty string,
// so callers must check the content themselves.
std::optional<std::string> hexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]);
        int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

// Splits a server line into its command and the rest after one space.
std::pair<std::string_view, std::string_view> splitCommand(std::string_view line) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}

// Runs of spaces yield no empty words. The returned views point into `text`, which must stay alive
// and unchanged while they are used.
std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find(' ', i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) words.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return words;
}

// The context names a file inside the keyring directory: nothing that could leave it.
// The D-Bus specification's rule for a context name: printable ASCII without "/", "\\" or ".",
// so that the name a server sends can only ever pick a file inside the keyring directory (a NUL
// would cut the file name short and pick another context's cookie).
bool safeContext(std::string_view context) {
    if (context.empty()) return false;
    for (char c : context) {
        if (c < 0x21 || c > 0x7e || c == '/' || c == '\\' || c == '.') return false;
    }
    return true;
}

}  // namespace

AuthClient::AuthClient(Options options) : options_(std::move(options)) {}

std::string AuthClient::start() {
    state_ = State::WaitMechanisms;
    return "AUTH\r\n";
}

// Each pass takes the first name off the list and either starts that mechanism or, for an
// unsupported name, goes round again. The list shrinks every time, so the loop ends. With "FOO
// EXTERNAL FOO", the first pass leaves "EXTERNAL" and the second sends its AUTH line.
std::string AuthClient::tryNextMechanism() {
    for (;;) {
        std::vector<std::string_view> words = splitWords(mechanisms_);
        if (words.empty()) throw Error("dbus: authentication failed");
        // A copy, because `words` holds views into mechanisms_, which is replaced below while the
        // name is still needed.
        std::string name(words.front());
        // Drop every mention of this name, so that a repeated name is not tried twice.
        std::string rest;
        for (std::string_view w : words) {
            if (w == name) continue;
            if (!rest.empty()) rest += ' ';
            rest += w;
        }
        mechanisms_ = std::move(rest);

        // The decimal digits are encoded as text, not the number itself: uid 1000 becomes
        // "31303030".
        std::string identity = hexEncode(std::to_string(options_.uid));
        if (name == "EXTERNAL") {
            state_ = State::WaitExternal;
            return "AUTH EXTERNAL " + identity + "\r\n";
        }
        if (name == "DBUS_COOKIE_SHA1") {
            state_ = State::WaitCookieData;
            return "AUTH DBUS_COOKIE_SHA1 " + identity + "\r\n";
        }
    }
}

// Gives up the current mechanism. The next one may start only once the server has confirmed with
// REJECTED, hence the separate state.
std::string AuthClient::cancel() {
    state_ = State::WaitRejected;
    return "CANCEL\r\n";
}

// BEGIN is the last line of the handshake, so the descriptor question has to be asked before it;
// done() stays false until that is answered.
std::string AuthClient::afterOk(std::string_view guid) {
    guid_ = std::string(guid);
    if (options_.offerUnixFd) {
        state_ = State::WaitUnixFd;
        return "NEGOTIATE_UNIX_FD\r\n";
    }
    state_ = State::Done;
    return "BEGIN\r\n";
}

// Answers the server's challenge by proving knowledge of a shared cookie without sending it. The
// decoded data must be exactly three words: context, cookie id and server challenge. Every failure
// returns "", which feed() turns into CANCEL.
std::string AuthClient::cookieResponse(std::string_view hexData) const {
    std::optional<std::string> data = hexDecode(hexData);
    if (!data) return {};
    std::vector<std::string_view> fields = splitWords(*data);
    if (fields.size() != 3) return {};
    std::string_view context = fields[0], id = fields[1], serverChallenge = fields[2];
    if (!safeContext(context)) return {};

    // No keyring: this mechanism fails, the next is tried.
    if (!options_.cookie.keyring || !options_.cookie.sha1Hex || !options_.cookie.randomBytes)
        return {};
    std::optional<std::string> keyring = options_.cookie.keyring(context);
    if (!keyring) return {};
    std::string cookie;
    size_t pos = 0;
    // Takes the third word of the first three-word line whose first word is the wanted id; other
    // lines are passed over. A last line without a newline still counts.
    while (pos < keyring->size() && cookie.empty()) {
        size_t end = keyring->find('\n', pos);
        if (end == std::string::npos) end = keyring->size();
        std::vector<std::string_view> line =
            splitWords(std::string_view(*keyring).substr(pos, end - pos));
        pos = end + 1;
        if (line.size() == 3 && line[0] == id) cookie = std::string(line[2]);
    }
    if (cookie.empty()) return {};

    std::optional<std::string> random = options_.cookie.randomBytes(16);
    if (!random) return {};
    // The hex form keeps spaces and colons out of the challenge, since those separate the fields
    // below. 16 random bytes become 32 digits.
    std::string clientChallenge = hexEncode(*random);
    std::string digest = options_.cookie.sha1Hex(std::string(serverChallenge) + ":" +
                                                 clientChallenge + ":" + cookie);
    // The server needs the client's challenge to compute the same digest. Both are hex-encoded
    // once more as one argument: 32 + 1 + 40 characters become 146 digits.
    return "DATA " + hexEncode(clientChallenge + " " + digest) + "\r\n";
}

std::string AuthClient::feed(std::string_view line) {
    auto [command, args] = splitCommand(line);
    switch (state_) {
        case State::WaitMechanisms:
            if (command != "REJECTED" || splitWords(args).empty())
                throw Error(std::string(kProtocolError));
            // Only this first list is kept. The names in a later REJECTED are ignored, so a
            // mechanism already tried cannot come back.
            mechanisms_ = std::string(args);
            return tryNextMechanism();

        case State::WaitExternal:
        case State::WaitCookieOk:
            if (command == "OK") return afterOk(args);
            if (command == "REJECTED") return tryNextMechanism();
            // EXTERNAL has nothing more to send, and the cookie answer has already gone out, so a
            // further request for data ends the mechanism.
            if (command == "DATA" || command == "ERROR") return cancel();
            break;

        case State::WaitCookieData:
            if (command == "DATA") {
                std::string response = cookieResponse(args);
                if (response.empty()) return cancel();
                state_ = State::WaitCookieOk;
                return response;
            }
            if (command == "OK") return afterOk(args);
            if (command == "REJECTED") return tryNextMechanism();
            if (command == "ERROR") return cancel();
            break;

        case State::WaitRejected:
            if (command == "REJECTED") return tryNextMechanism();
            break;

        case State::WaitUnixFd:
            // ERROR here means only that the server won't pass descriptors; authentication has
            // already succeeded, so the connection goes on without them.
            if (command == "AGREE_UNIX_FD") {
                unixFd_ = true;
            } else if (command != "ERROR") {
                break;
            }
            state_ = State::Done;
            return "BEGIN\r\n";

        // No server line is expected before start() or after BEGIN, so feeding one is a protocol
        // error.
        case State::Start:
        case State::Done:
            break;
    }
    throw Error(std::string(kProtocolError));
}

}  // namespace dbus
