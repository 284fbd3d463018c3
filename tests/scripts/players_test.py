#!/usr/bin/python3
"""The test of scripts/check-players' own logic, without players: its command line, what it
passes on to a release's chroot, its tables, the status line it expects, and its deadline."""

import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

from players.bus import BROKER_BUS, broker_argv  # noqa: E402
from players.catalogue import catalogue  # noqa: E402
from players.cli import listing, parse_args, summary, table  # noqa: E402
from players.media import TRACKS  # noqa: E402
from players.processes import Deadline, Failure, OutOfTime, Processes  # noqa: E402
from players.release import chroot_argv  # noqa: E402
from players.status import expected_line, track_of  # noqa: E402

PLAYERS = catalogue("bookworm")


class CommandLine(unittest.TestCase):
    def test_players_chosen(self):
        for argv, wanted in [
            ([], list(PLAYERS)),
            (["--players", "mpv,chromium"], ["mpv", "chromium"]),
            (["--players", "vlc-control-dbus,"], ["vlc-control-dbus"]),
        ]:
            with self.subTest(argv=argv):
                args = parse_args(argv, PLAYERS)
                self.assertEqual(args.wanted, wanted)
                self.assertEqual(args.timeout, 1500)
        self.assertEqual(list(PLAYERS)[:3], ["mpv", "vlc", "vlc-control-dbus"])
        self.assertEqual(len(PLAYERS), 18)

    def test_refused(self):
        chroot = "--release builds mpris-status and installs the players in the chroot: "
        for argv, says in [
            (["--players", "mpv,winamp"], "unknown player winamp"),
            (["--release", "trixie", "--binary", "build/mpris-status"], chroot),
            (["--release", "trixie", "--no-install"], chroot),
            (["--timeout", "soon"], "argument --timeout: invalid int value"),
        ]:
            with self.subTest(argv=argv):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as e:
                    parse_args(argv, PLAYERS)
                self.assertEqual(e.exception.code, 2)
                self.assertIn("check-players: error: " + says, err.getvalue())

    def test_bus_from_option_else_environment(self):
        # As for the tests: MPRIS_TEST_BUS=broker, unless --bus says otherwise.
        for argv, environ, bus in [
            ([], {}, "dbus-daemon"),
            ([], {"MPRIS_TEST_BUS": ""}, "dbus-daemon"),
            ([], {"MPRIS_TEST_BUS": "broker"}, "broker"),
            (["--bus", "dbus-daemon"], {"MPRIS_TEST_BUS": "broker"}, "dbus-daemon"),
            (["--bus", "broker"], {}, "broker"),
        ]:
            with self.subTest(argv=argv, environ=environ):
                self.assertEqual(parse_args(argv, PLAYERS, environ).bus, bus)
        for argv, environ, says in [
            ([], {"MPRIS_TEST_BUS": "systemd"}, "MPRIS_TEST_BUS=systemd: not dbus-daemon or broker"),
            (["--release", "trixie", "--bus", "broker"], {}, "--release runs in a chroot"),
            (["--release", "trixie"], {"MPRIS_TEST_BUS": "broker"}, "--release runs in a chroot"),
        ]:
            with self.subTest(argv=argv, environ=environ):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as e:
                    parse_args(argv, PLAYERS, environ)
                self.assertEqual(e.exception.code, 2)
                self.assertIn("check-players: error: " + says, err.getvalue())

    def test_broker_as_the_tests_run_it(self):
        # The tests' own wrapper, in a mount namespace, the launcher by its path, then the
        # configuration and the address it makes the socket of.
        argv = broker_argv("/run/x/bus.conf", "unix:path=/run/x/bus")
        self.assertEqual(argv[0], "unshare")
        self.assertIn("--mount", argv[:3])
        self.assertIn(BROKER_BUS, argv)
        self.assertTrue(os.path.isfile(BROKER_BUS))
        self.assertTrue(os.path.isabs(argv[-3]) and argv[-3].endswith("/dbus-broker-launch"))
        self.assertEqual(argv[-2:], ["/run/x/bus.conf", "unix:path=/run/x/bus"])

    def test_list_takes_any_players(self):
        # --list names them all, whatever --players says.
        self.assertTrue(parse_args(["--list", "--players", "winamp"], PLAYERS).list)

    def test_release_passes_the_options_on(self):
        args = parse_args(["--release", "trixie", "--players", "mpv", "--timeout", "600",
                           "--keep"], PLAYERS)
        argv = chroot_argv("/src", args)
        self.assertEqual(argv[:3], ["/src/scripts/release-chroot", "trixie", "--"])
        at = argv.index("check-players")
        self.assertEqual(argv[at + 1:], ["--players", "mpv", "--timeout", "600", "--keep"])
        self.assertIn('exec scripts/check-players "$@"', argv[at - 1])


class Tables(unittest.TestCase):
    def test_results(self):
        rows = [("mpv", "0.35.1-4", "passes", "shown as (mpv)"),
                ("vlc", "3.0.24", "FAILED", "no line paused within 10 s"),
                ("cmus", "", "not checked", "cmus cannot be installed here")]
        self.assertEqual(table("Debian GNU/Linux 12 (bookworm)", rows),
                         "\nDebian GNU/Linux 12 (bookworm)\n\n"
                         "| player | version | result | notes |\n"
                         "|---|---|---|---|\n"
                         "| mpv | 0.35.1-4 | passes | shown as (mpv) |\n"
                         "| vlc | 3.0.24 | FAILED | no line paused within 10 s |\n"
                         "| cmus |  | not checked | cmus cannot be installed here |\n")
        self.assertEqual(summary("Debian 12", rows, 157.6),
                         "Debian 12: 1 passed, 1 failed, 1 not checked, in 158 s")
        self.assertEqual(summary("Debian 12", rows[:1] * 18, 3),
                         "Debian 12: 18 passed, 0 failed, 0 not checked, in 3 s")

    def test_listing_by_release(self):
        # Elisa's tag extractors come from the KDE Frameworks of the release.
        for release, extractors in [("bookworm", "libkf5filemetadata-bin"),
                                    ("trixie", "libkf6filemetadata-bin")]:
            with self.subTest(release=release):
                lines = listing(catalogue(release)).splitlines()
                self.assertEqual(len(lines), 18)
                self.assertEqual(lines[0], "mpv                mpv mpv-mpris")
                self.assertIn("elisa              elisa " + extractors, lines)


class StatusLine(unittest.TestCase):
    def test_expected_line(self):
        self.assertEqual(expected_line(TRACKS[1], "paused", "vlc"), {
            "class": "paused",
            "text": "\u25b6 Ünal - Señales <Live> - Straße nach Köln",
            "tooltip": "Straße nach Köln\nby Ünal\nfrom Señales <Live>\n(vlc)"})
        self.assertEqual(expected_line(TRACKS[2], "playing", "mpv")["text"],
                         "\uf8e3 Hikari, Øyvind - Tōkyō Nights - 夜の散歩")

    def test_track_of(self):
        def line(i, cls="playing", shown="mpv", artist=None):
            return expected_line(TRACKS[i], cls, shown, artist)

        for what, rec, index in [
            ("each track whole", line(0), 0),
            ("the second", line(1), 1),
            ("two artists, as the player joins them", line(2, artist="Hikari / Øyvind"), 2),
            ("another class", line(0, cls="paused"), None),
            ("another player's name", line(0, shown="vlc"), None),
            ("one artist changed", line(0, artist="Zoë"), None),
            ("no artist", line(2, artist=""), None),
            ("text not the tooltip's", dict(line(0), text=line(1)["text"]), None),
            ("a title of no track", expected_line(dict(TRACKS[0], title="tone0.wav"),
                                                  "playing", "mpv"), None),
        ]:
            with self.subTest(what):
                self.assertEqual(track_of(rec, "playing", "mpv"), index)


class Deadlines(unittest.TestCase):
    def test_a_wait_past_the_deadline_is_out_of_time(self):
        with self.assertRaises(OutOfTime):
            Processes(Deadline(0.3)).wait_for(lambda: False, 30, "never")
        with self.assertRaises(OutOfTime):
            Processes(Deadline(0.3)).run(["sleep", "30"], timeout=60)

    def test_a_wait_within_it_is_a_failure(self):
        procs = Processes(Deadline(60))
        with self.assertRaises(Failure) as e:
            procs.wait_for(lambda: False, 0.3, "never")
        self.assertIn("never: not within", str(e.exception))
        self.assertEqual(procs.run(["sh", "-c", "echo out; exit 3"]), (3, "out\n"))
        self.assertEqual(procs.run(["sleep", "30"], timeout=0.2)[0], 124)


if __name__ == "__main__":
    unittest.main()
