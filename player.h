#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus/body_reader.h"
#include "dbus/connection.h"
#include "dbus/error.h"
#include "dbus/object.h"

// Whether a read may have the bus start the player (through a service file) when nobody owns its
// name: at the choice it may; once chosen, a player the user has closed must stay closed.
enum class AutoStart { Allowed, Never };

// The record of one MPRIS media player, filled from its PlaybackStatus and Metadata properties.
struct Player {
    dbus::BusObject player;  // destination = full bus name, path "/org/mpris/MediaPlayer2"
    bool playing = false;
    std::string playerName;
    std::string title;
    std::string artist;  // all artists joined with ", "
    std::string album;

    // A record that has read nothing yet: not playing, empty texts.
    Player(dbus::BusObject object, std::string name)
        : player(std::move(object)), playerName(std::move(name)) {}

    // Reads status (a failure throws dbus::Error, nothing changed) then metadata (a failure
    // leaves the track fields as they were). Each reply is read in one pass that also checks it.
    void Refresh(AutoStart autoStart = AutoStart::Allowed);
    // Takes the track fields from the metadata value at `metadata` (the steps after a
    // successful metadata read), reading the three keys where they lie and skipping the rest.
    // Nothing changes unless the whole value reads: from a reader that checks as it goes, a
    // broken value throws its check's text and leaves the fields as they were.
    void TakeMetadata(dbus::BodyReader& metadata);
    // The status line: one JSON object, no newline. Defined in status_line.cpp.
    std::string JSON() const;

    // Its two reads, encoded at its first refresh (NewPlayer's): every refresh after writes in
    // only their serials and flags.
    struct Gets {
        dbus::PreparedGet status, metadata;
    };
    std::optional<Gets> gets;

  private:
    std::string artistsRead_;  // the artists joined as they are read, then swapped in
};

// A new record for bus name `name`, already refreshed once.
std::unique_ptr<Player> NewPlayer(std::shared_ptr<dbus::Connection> conn, const std::string& name);

// Short name: every "org.mpris.MediaPlayer2." removed in one left-to-right scan.
std::string PlayerName(std::string_view busName);

// Reads the value at `status`: true exactly when it is, or holds at any depth, a string or object
// path that contains "Playing".
bool IsPlaying(dbus::BodyReader& status);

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
// Whatever the comparisons answer, it ends in bounded steps and keeps every element once: each
// search looks at fewer than 2 log2 n + 3 positions, all inside the sorted prefix, and the list is
// changed only by adjacent Swaps.
//
// Not std::sort: every comparison reads live player states, which may change between two
// comparisons, and std::sort needs a consistent comparator for its result and its memory safety.
template <class List>
void Order(List& list) {
    const size_t n = list.Len();
    for (size_t i = 1; i < n; ++i) {
        // The element at i goes after every element of [0, i) it is not less than, which keeps
        // equal elements in their order. Gallop back over positions i-1, i-2, i-4, ... until one
        // is not greater (lo) or position 0 has been passed; `hi` is the lowest position seen
        // that is greater.
        size_t hi = i;
        size_t lo = 0;
        bool haveLo = false;
        for (size_t offset = 1;; offset *= 2) {
            const size_t q = offset < i ? i - offset : 0;
            if (!list.Less(i, q)) {
                lo = q;
                haveLo = true;
                break;
            }
            hi = q;
            if (q == 0) break;
        }
        if (haveLo) {
            // The place is in (lo, hi]: Less(i, lo) was false, Less(i, hi) true (or hi == i).
            while (hi - lo > 1) {
                const size_t mid = lo + (hi - lo) / 2;
                if (list.Less(i, mid)) {
                    hi = mid;
                } else {
                    lo = mid;
                }
            }
        }
        for (size_t k = i; k > hi; --k) list.Swap(k - 1, k);
    }
}
