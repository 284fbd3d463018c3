#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/connection.h"
#include "dbus/object.h"
#include "dbus/value.h"

// The record of one MPRIS media player, filled from its PlaybackStatus and Metadata properties.
struct Player {
    dbus::BusObject player;  // destination = full bus name, path "/org/mpris/MediaPlayer2"
    bool playing = false;
    std::string playerName;
    std::string title;
    std::string artist;  // all artists joined with ", "
    std::string album;
    std::optional<dbus::Value> metadata;  // the last successful read, whole

    // Reads status (a failure throws dbus::Error, nothing changed) then metadata (a failure
    // leaves the track fields as they were).
    void Refresh();
    // Takes the track fields from a metadata value (steps after a successful metadata read).
    void TakeMetadata(dbus::Value value);
    // The status line: one JSON object, no newline. Defined in status_line.cpp.
    std::string JSON() const;
};

// A new record for bus name `name`, already refreshed once.
std::unique_ptr<Player> NewPlayer(std::shared_ptr<dbus::Connection> conn, const std::string& name);

// Short name: every "org.mpris.MediaPlayer2." removed in one left-to-right scan.
std::string PlayerName(std::string_view busName);

// True exactly when the status is, or holds at any depth, a string or object path that contains
// "Playing".
bool IsPlaying(const dbus::Value& status);

// References to the records, in bus order until ordered. Less refreshes both players.
class Players {
public:
    size_t Len() const { return list_.size(); }
    // Refreshes the player at i, then at j; true when i is playing and j is not.
    bool Less(size_t i, size_t j);
    void Swap(size_t i, size_t j);

    void Append(std::unique_ptr<Player> player) { list_.push_back(std::move(player)); }
    Player& operator[](size_t i) { return *list_[i]; }

private:
    std::vector<std::unique_ptr<Player>> list_;
};

// Stable in-place insertion sort through Len, Less and Swap only. The place of each element is
// found by galloping back from the end of the sorted prefix and then bisecting, so a list that is
// already in order costs n - 1 comparisons, and a single late playing player about 2 log2 n more.
// Whatever the comparisons answer, it ends in bounded steps and keeps every element once.
template <class List>
void Order(List& list) {
    // implemented below the declaration by the player module
}
