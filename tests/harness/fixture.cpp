/*
 * Builds test players and status processes on a private bus and asks that bus about them. D-Bus
 * values travel as JSON text: the small builders wrap a value with its signature, and
 * playerOptions or the set commands paste that text into what a Python child receives.
 * FixturePlayer talks to the child in lines, one command in, then reads up to the expected reply.
 * The child reports the calls it gets on the same output, so command and drain both pass other
 * lines to note, which keeps the counters and the log. Questions to the bus go through dbusSend,
 * whose printed output is searched as text.
 */
#include "harness/fixture.h"

#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness/build_config.h"

namespace harness {

// Bytes from 0x20 up, other than the quote and the backslash, are copied as they are, so UTF-8
// passes through and ill-formed input stays ill-formed.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and land
    // in the control character branch.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// valueJson is pasted in unescaped and must already be valid JSON. Int32(5) becomes
// {"sig":"i","v":5}.
Value Raw(const std::string& signature, const std::string& valueJson) {
    return {"{\"sig\":" + jsonString(signature) + ",\"v\":" + valueJson + "}"};
}
Value String(const std::string& s) {
    return Raw("s", jsonString(s));
}
Value ObjectPath(const std::string& p) {
    return Raw("o", jsonString(p));
}
Value Int32(int i) {
    return Raw("i", std::to_string(i));
}

Value Strings(const std::vector<std::string>& items) {
    std::string v = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) v += ',';
        v += jsonString(items[i]);
    }
    return Raw("as", v + "]");
}

// Entries become an array of [key, value] pairs, not a JSON object, so their order and any
// repeated key survive. One entry k with String("x") gives [["k",{"sig":"s","v":"x"}]] as the
// value.
Value Dict(const std::vector<std::pair<std::string, Value>>& entries) {
    std::string v = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        v += i ? ",[" : "[";
        v += jsonString(entries[i].first) + "," + entries[i].second.json + "]";
    }
    return Raw("a{sv}", v + "]");
}

Value Track::toValue() const {
    std::vector<std::pair<std::string, Value>> entries = {
        {"xesam:title", String(title)},
        {"xesam:artist", Strings(artists)},
        {"xesam:album", String(album)},
    };
    // Extras go after the three standard entries and replace none of them: a key repeated in extra
    // is sent twice.
    entries.insert(entries.end(), extra.begin(), extra.end());
    return Dict(entries);
}

std::string statusBinary() {
    // Another binary (an installed one, say) may be put to the same tests.
    const char* p = ::getenv("MPRIS_STATUS_BIN");
    // An empty variable counts as unset and falls back to the built binary.
    return p && *p ? p : config::kStatusBinary;
}

std::string testSourceDir() {
    return config::kTestSourceDir;
}

std::string fixturePath(const std::string& file) {
    return testSourceDir() + "/fixtures/" + file;
}

// The tag ends up in title, album and artist, so a test can tell which state a line came from: tag
// A gives "title A", "album A" and "artist A".
PlayerState taggedState(const std::string& status, const std::string& tag) {
    return {
        String(status), Track{"title " + tag, "album " + tag, {"artist " + tag}, {}}.toValue(), {}};
}

namespace {

std::string errorsJson(
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& errors) {
    std::string v = "{";
    for (size_t i = 0; i < errors.size(); ++i) {
        if (i) v += ',';
        v += jsonString(errors[i].first) + ":[" + jsonString(errors[i].second.first) + "," +
             jsonString(errors[i].second.second) + "]";
    }
    return v + "}";
}

// The members of a state that say how Gets are answered, each after a comma.
std::string answersJson(const GetAnswers& answers) {
    // Zero and negative counts are sent as null; only positive ones go out as numbers. The delay
    // does not pass through here and is sent as it stands.
    auto count = [](int n) { return n > 0 ? std::to_string(n) : std::string("null"); };
    return ",\"delay\":" + std::to_string(answers.delay) +
           ",\"quit_after_get\":" + count(answers.quitAfterGet) +
           ",\"release_at_get\":" + count(answers.releaseAtGet) +
           ",\"hold_at_get\":" + count(answers.holdAtGet);
}

ProcessOptions playerOptions(const PrivateBus& bus, const std::string& name,
                             const PlayerState& state) {
    ProcessOptions p;
    std::string initial =
        "{\"status\":" + state.status.json + ",\"metadata\":" + state.metadata.json +
        ",\"errors\":" + errorsJson(state.errors) +
        ",\"allow_replacement\":" + (state.allowReplacement ? "true" : "false") +
        ",\"replace\":" + (state.replace ? "true" : "false") + answersJson(state.answers) + "}";
    // The -u switch keeps Python from buffering its output; otherwise replies could sit in the
    // child while command waits for them.
    p.argv = {config::kPython, "-u", fixturePath("mpris_player.py"), bus.address(), name, initial};
    p.setEnv = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    p.in = Stdio::Pipe;
    p.out = Stdio::Pipe;
    p.err = Stdio::Inherit;  // python tracebacks show up in the test's output
    return p;
}

}  // namespace

// Members are initialised in declaration order, so busName_ has to be declared before proc_,
// because playerOptions reads it. The constructor returns only after the child has printed
// "ready", and throws if it does not.
FixturePlayer::FixturePlayer(const PrivateBus& bus, std::string busName, PlayerState state)
    : busName_(std::move(busName)), proc_(playerOptions(bus, busName_, state)) {
    if (!command("", "ready"))
        throw std::runtime_error("fixture player " + busName_ + " did not become ready");
}

// Reads of the two properties are only counted; other lines are kept in log_ in order of arrival.
void FixturePlayer::note(const std::string& line) {
    if (line == "get PlaybackStatus")
        ++statusGets_;
    else if (line == "get Metadata")
        ++metadataGets_;
    else
        log_.push_back(line);
}

void FixturePlayer::drain() {
    for (const auto& line : proc_.readAvailableLines()) note(line);
}

// Sends one line of JSON, or nothing when json is empty, then reads until the line equal to ok.
// Lines before it are events and go to note. kWait applies to each readLine anew, so a child that
// keeps printing can stretch the total wait.
bool FixturePlayer::command(const std::string& json, const std::string& ok) {
    if (!json.empty() && !proc_.writeStdin(json + "\n")) return false;
    while (auto line = proc_.readLine(kWait)) {
        if (*line == ok) return true;
        // Noted before the error check, so the text of a failure stays in log_.
        note(*line);
        if (line->rfind("error", 0) == 0) return false;
    }
    return false;
}

bool FixturePlayer::setStatus(const Value& status) {
    return command("{\"cmd\":\"set\",\"status\":" + status.json + "}", "ok set");
}

bool FixturePlayer::setMetadata(const Value& metadata) {
    return command("{\"cmd\":\"set\",\"metadata\":" + metadata.json + "}", "ok set");
}

bool FixturePlayer::setErrors(
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& errors) {
    return command("{\"cmd\":\"set\",\"errors\":" + errorsJson(errors) + "}", "ok set");
}

bool FixturePlayer::setAnswers(const GetAnswers& answers) {
    // answersJson begins with a comma, hence none after "set". All four settings are sent each
    // time, including those left at their defaults.
    return command("{\"cmd\":\"set\"" + answersJson(answers) + "}", "ok set");
}

bool FixturePlayer::emit(int count) {
    // The reply repeats the count, so emit(3) is finished only by "ok emit 3".
    return command("{\"cmd\":\"emit\",\"count\":" + std::to_string(count) + "}",
                   "ok emit " + std::to_string(count));
}

// Take readsSoFar from metadataGets before the change under test: with 2, this returns true once a
// third read is seen. It emits again about every 10 ms, so one signal without effect does not end
// the wait. The deadline is checked only between emits, so a slow emit can overrun it.
bool signalUntilRefreshed(FixturePlayer& player, int readsSoFar, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (player.metadataGets() <= readsSoFar) {
        if (std::chrono::steady_clock::now() > deadline || !player.emit()) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

bool FixturePlayer::releaseName() {
    return command("{\"cmd\":\"release\"}", "ok release");
}

bool FixturePlayer::answerHeld() {
    return command("{\"cmd\":\"answer\"}", "ok answer");
}

void FixturePlayer::quit() {
    proc_.writeStdin("{\"cmd\":\"quit\"}\n");
    proc_.waitExit();
}

int FixturePlayer::statusGets() {
    // Takes in the lines already available, without waiting for reads still to come.
    drain();
    return statusGets_;
}

int FixturePlayer::metadataGets() {
    drain();
    return metadataGets_;
}

// Players start one after another in the order of names, each ready before the next begins. Names
// beyond the end of states get a default PlayerState.
std::vector<std::unique_ptr<FixturePlayer>> startPlayers(const PrivateBus& bus,
                                                         const std::vector<std::string>& names,
                                                         const std::vector<PlayerState>& states) {
    std::vector<std::unique_ptr<FixturePlayer>> players;
    for (size_t i = 0; i < names.size(); ++i)
        players.push_back(std::make_unique<FixturePlayer>(
            bus, names[i], i < states.size() ? states[i] : PlayerState{}));
    return players;
}

std::optional<std::string> dbusSend(const PrivateBus& bus, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) {
    ProcessOptions p;
    p.setEnv = env;
    p.argv = {config::kDbusSend, "--bus=" + bus.address()};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS"};
    p.err = Stdio::Inherit;
    Process proc(std::move(p));
    std::string out;
    while (auto line = proc.readLine(kWait)) out += *line + "\n";
    // Output counts only if dbus-send exits with 0; a successful call that prints nothing gives an
    // empty string, not nullopt.
    if (!proc.waitExit().isExit(0)) return std::nullopt;
    return out;
}

std::vector<std::string> listedPlayerNames(const PrivateBus& bus) {
    auto out = dbusSend(bus, {"--print-reply=literal", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
    std::vector<std::string> names;
    // A failed query gives the same empty list as a bus without players.
    if (!out) return names;
    std::istringstream words(*out);
    for (std::string w; words >> w;)
        if (w.rfind("org.mpris.MediaPlayer2", 0) == 0) names.push_back(w);
    return names;
}

bool sendSignalFromNonPlayer(const PrivateBus& bus, const std::string& path,
                             const std::string& interfaceMember) {
    return dbusSend(bus, {"--type=signal", path, interfaceMember,
                          "string:org.mpris.MediaPlayer2.Player"})
        .has_value();
}

// The texts are inserted without escaping, so a caller whose field needs escapes must pass it
// already escaped. The "\\n" parts put a backslash and an n in the line, not a newline.
std::string statusLine(bool playing, const std::string& artist, const std::string& album,
                       const std::string& title, const std::string& playerName) {
    std::string glyph = playing ? "\xEF\xA3\xA3" : "\xE2\x96\xB6";
    return std::string("{\"class\":\"") + (playing ? "playing" : "paused") + "\",\"text\":\"" +
           glyph + " " + artist + " - " + album + " - " + title + "\",\"tooltip\":\"" + title +
           "\\nby " + artist + "\\nfrom " + album + "\\n(" + playerName + ")\"}";
}

ProcessOptions statusProcessAt(const std::string& address, StatusOptions options) {
    ProcessOptions p;
    p.argv = {statusBinary()};
    p.setEnv = options.extraEnv;
    // Set after extraEnv is copied, so the given address wins over one in extraEnv.
    p.setEnv["DBUS_SESSION_BUS_ADDRESS"] = address;
    p.in = Stdio::Null;
    p.out = options.out;
    p.outPath = options.outPath;
    p.err = Stdio::Pipe;
    p.ignoreSigpipe = options.ignoreSigpipe;
    return p;
}

Process startStatusAt(const std::string& address, StatusOptions options) {
    return Process(statusProcessAt(address, std::move(options)));
}

Process startStatus(const PrivateBus& bus, StatusOptions options) {
    return startStatusAt(bus.address(), std::move(options));
}

std::optional<int> matchRulesOf(const PrivateBus& bus, const std::string& uniqueName) {
    auto out = dbusSend(
        bus, {"--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus.Debug.Stats.GetConnectionStats", "string:" + uniqueName});
    if (!out) return std::nullopt;
    // dbus-send prints the entry as: string "MatchRules" and, on the next line, variant uint32 N
    size_t key = out->find("\"MatchRules\"");
    if (key == std::string::npos) return std::nullopt;
    // Searching from key skips the numbers of earlier statistics. The 7 below is the length of
    // "uint32 ", and stoi stops at the first character that is no digit.
    size_t value = out->find("uint32 ", key);
    if (value == std::string::npos) return std::nullopt;
    return std::stoi(out->substr(value + 7));
}

std::optional<std::string> uniqueNameOf(const PrivateBus& bus, pid_t pid) {
    const std::string daemon[] = {"--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus"};
    auto ask = [&](const std::string& method, const std::string& arg = "") {
        std::vector<std::string> args(std::begin(daemon), std::end(daemon));
        args.push_back("org.freedesktop.DBus." + method);
        if (!arg.empty()) args.push_back("string:" + arg);
        return dbusSend(bus, args);
    };
    auto names = ask("ListNames");
    if (!names) return std::nullopt;
    // dbus-send prints each name as: string ":1.7"
    const std::string mark = "string \":";
    for (size_t at = names->find(mark); at != std::string::npos; at = names->find(mark, at + 1)) {
        // Steps back one character so that the name keeps its colon: the mark is 9 long, and at +
        // 8 is the colon of ":1.7".
        size_t begin = at + mark.size() - 1;
        std::string name = names->substr(begin, names->find('"', begin) - begin);
        auto owner = ask("GetConnectionUnixProcessID", name);
        // The newline closes the number, so pid 12 does not match "uint32 123". A connection that
        // has gone since ListNames gives no owner and is passed over.
        if (owner && owner->find("uint32 " + std::to_string(pid) + "\n") != std::string::npos)
            return name;
    }
    return std::nullopt;
}

std::string panicLine(const std::string& err) {
    return err.substr(0, err.find('\n') + 2);
}

}  // namespace harness
