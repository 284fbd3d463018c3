#pragma once

#include <string_view>

// The names of the MPRIS D-Bus interface that the program uses, in one place.
namespace mpris {

// A player's bus name begins so; what follows (after a dot) is its short name.
constexpr std::string_view kNamePrefix = "org.mpris.MediaPlayer2";
// What a short name leaves out, wherever it stands in the bus name (the dot included).
constexpr std::string_view kShortNameCut = "org.mpris.MediaPlayer2.";
// The object every player exports, and the interface of its state.
constexpr std::string_view kObjectPath = "/org/mpris/MediaPlayer2";
constexpr std::string_view kStatusProperty = "org.mpris.MediaPlayer2.Player.PlaybackStatus";
constexpr std::string_view kMetadataProperty = "org.mpris.MediaPlayer2.Player.Metadata";
// The metadata keys the status line shows.
constexpr std::string_view kTitleKey = "xesam:title";
constexpr std::string_view kArtistKey = "xesam:artist";
constexpr std::string_view kAlbumKey = "xesam:album";
// Where players tell of their changes.
constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace mpris
