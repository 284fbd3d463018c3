"""End-to-end check of mpris-status against the MPRIS players people run, from Debian, headless.

Every player runs on a private bus daemon of its own (never the user's session bus): a
dbus-daemon, or with --bus broker a dbus-broker (run as the tests run it), with no real display
(Xvfb, for those with a window) and no real sound (a PulseAudio null sink, or the player's own
null output). mpris-status runs on the same bus, and the check follows its lines:

- Desktop players get three tagged tracks made here with sox (or ffmpeg) and are driven with
  playerctl: pause, play, next, next, stop. The lines must show the title, artist and album of
  each track, the state, and the player's short name.
- Browsers open a local page (served here on 127.0.0.1) whose <audio> plays by itself and whose
  Media Session metadata holds "&", "<" and non-ASCII text; playerctl pauses and plays it, and
  its "next track" handler changes the track. Then a second tab with media opens, and at last
  the browser is closed.

What each player does beyond that (lines per change, the name shown, what stop and a second tab
do, how two artists come out) is printed as a note, and a table of all players at the end.

The modules, by concern:
  processes   starting, waiting within the one Deadline of the whole check, ending by pid
  packages    what is installed; installing the rest through scripts/setup
  desktop     Xvfb and the PulseAudio null sink
  bus         the private bus daemon of each player's run: dbus-daemon or dbus-broker
  media       the tagged tracks and the browsers' page
  runs        the Context the whole check shares, and one player's Run
  catalogue   one Player record each: packages, MPRIS name, start, needs, quirks
  starts      how each player starts and gets its tracks
  status      mpris-status's lines, and the line expected for a track
  checks      the checks of a desktop player and of a browser
  release     the release checked: built here, or in a fresh chroot of another
  cli         the command line, the run over the players, the table
"""
