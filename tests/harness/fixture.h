#pragma once

// Fixture players (tests/fixtures/mpris_player.py, python3-dbus) and the program under test, each
// run as a child process against a PrivateBus.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/private_bus.h"
#include "harness/process.h"

namespace harness {

// A D-Bus value for the fixture player, with its signature; `json` is its JSON form as
// mpris_player.py reads it ({"sig": ..., "v": ...}).
struct Value {
    std::string json{};
};
Value String(const std::string& s);
Value ObjectPath(const std::string& p);
Value Int32(int i);
Value Strings(const std::vector<std::string>& items);
// a{sv}, entries in the order given.
Value Dict(const std::vector<std::pair<std::string, Value>>& entries);
// Any signature, with the JSON of its "v" member written out by the caller.
Value Raw(const std::string& signature, const std::string& valueJson);

// MPRIS metadata: xesam:title (s), xesam:artist (as), xesam:album (s), then `extra` entries.
struct Track {
    std::string title, album{};
    std::vector<std::string> artists{};
    std::vector<std::pair<std::string, Value>> extra{};
    Value toValue() const;
};

// JSON string literal of s (quotes included); bytes >= 0x80 pass unchanged.
std::string jsonString(const std::string& s);

// The program under test (MPRIS_STATUS_BIN when set, else the one built here) and the sources.
std::string statusBinary();
std::string testSourceDir();
std::string fixturePath(const std::string& file);  // tests/fixtures/<file>

// How a fixture player answers its Gets (mpris_player.py's "delay", "quit_after_get",
// "release_at_get" and "hold_at_get"); Gets are counted from 1, and 0 means never.
struct GetAnswers {
    double delay = 0;      // seconds each Get waits for its answer, the player going on meanwhile
    int quitAfterGet = 0;  // answers this Get, then exits at once
    int releaseAtGet = 0;  // releases its bus name at this Get, then answers it
    int holdAtGet = 0;     // answers this Get only at answerHeld()
};

struct PlayerState {
    Value status = String("Paused");
    Value metadata = Track{}.toValue();
    // Property name -> {error name, message}: that property's Get answers with the error.
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> errors{};
    bool allowReplacement = false;  // another player may take the bus name over
    bool replace = false;           // take the bus name over from one that allows it
    GetAnswers answers{};
};

// A player in `status` (a string) playing "title TAG" from "album TAG" by "artist TAG".
PlayerState taggedState(const std::string& status, const std::string& tag);

class FixturePlayer {
  public:
    // Starts mpris_player.py owning busName and waits (bounded) for "ready"; throws on failure.
    FixturePlayer(const PrivateBus& bus, std::string busName, PlayerState state = {});

    const std::string& busName() const { return busName_; }

    // Each waits (bounded) for the player's "ok" and returns false when it did not come.
    bool setStatus(const Value& status);
    bool setMetadata(const Value& metadata);
    bool setTrack(const Track& track) { return setMetadata(track.toValue()); }
    // Property name -> {error name, message}; an empty list clears all errors.
    bool setErrors(const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>&);
    bool setAnswers(const GetAnswers& answers);
    // Emits count PropertiesChanged signals back to back on /org/mpris/MediaPlayer2.
    bool emit(int count = 1);
    bool releaseName();
    // Answers the Gets held by GetAnswers::holdAtGet.
    bool answerHeld();
    void quit();

    // Gets answered so far ("get PlaybackStatus", "get Metadata"), counting every line that has
    // already arrived. A player logs a Get before it sends the reply.
    int statusGets();
    int metadataGets();
    int gets() { return statusGets() + metadataGets(); }

    Process& process() { return proc_; }

  private:
    bool command(const std::string& json, const std::string& ok);
    void note(const std::string& line);
    void drain();

    std::string busName_{};
    Process proc_;
    int statusGets_ = 0, metadataGets_ = 0;
    std::vector<std::string> log_{};  // other lines, for failure messages
};

// Emits signals from player until it has answered more than readsSoFar Metadata Gets: until the
// program under test refreshes, for a test that cannot see the first line and so not know when
// the program has subscribed. False when no refresh came within the wait.
bool signalUntilRefreshed(FixturePlayer& player, int readsSoFar, milliseconds timeout = kWait);

// Starts several players (names in order) and waits for each to be ready.
std::vector<std::unique_ptr<FixturePlayer>> startPlayers(
    const PrivateBus& bus, const std::vector<std::string>& names,
    const std::vector<PlayerState>& states = {});

// Emits one PropertiesChanged signal on /org/mpris/MediaPlayer2 from a connection that owns no
// name (dbus-send); true when dbus-send succeeded.
bool sendSignalFromNonPlayer(
    const PrivateBus& bus, const std::string& path = "/org/mpris/MediaPlayer2",
    const std::string& interfaceMember = "org.freedesktop.DBus.Properties.PropertiesChanged");

// The MPRIS names in the order the bus lists them now (ListNames, asked with dbus-send).
std::vector<std::string> listedPlayerNames(const PrivateBus& bus);

// Runs dbus-send against the bus with the given arguments after --bus=ADDRESS; returns its stdout
// when it exited with 0, nullopt otherwise.
std::optional<std::string> dbusSend(const PrivateBus& bus, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {});

struct StatusOptions {
    bool ignoreSigpipe = false;
    Stdio out = Stdio::Pipe;  // Pipe, Socket, or File at outPath
    std::string outPath{};
    std::map<std::string, std::string> extraEnv{};
};

// The status line the program should write for a player, for fields that need no JSON escaping
// other than the tooltip's newlines.
std::string statusLine(bool playing, const std::string& artist, const std::string& album,
                       const std::string& title, const std::string& playerName);

// How startStatusAt starts the program, for a test that changes more of it before the start.
ProcessOptions statusProcessAt(const std::string& address, StatusOptions options = {});

// Starts the program under test with DBUS_SESSION_BUS_ADDRESS set to `address`, or to the
// private bus.
Process startStatusAt(const std::string& address, StatusOptions options = {});
Process startStatus(const PrivateBus& bus, StatusOptions options = {});

// The unique name of the bus connection of process `pid`, asked of the daemon with dbus-send;
// nullopt when it has none.
std::optional<std::string> uniqueNameOf(const PrivateBus& bus, pid_t pid);

// How many match rules the daemon holds for the connection `uniqueName`, asked of dbus-daemon's
// statistics (org.freedesktop.DBus.Debug.Stats) with dbus-send; nullopt when it does not say
// (dbus-broker has no such interface).
std::optional<int> matchRulesOf(const PrivateBus& bus, const std::string& uniqueName);

// The first line of a fatal stop's stderr and the blank line after it.
std::string panicLine(const std::string& err);

}  // namespace harness
