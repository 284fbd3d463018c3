"""The command line of scripts/check-players, the run over the players, and the table at the end."""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

from . import __doc__ as DOC
from .bus import BUS_PACKAGES, BUSES, bus_from_env
from .catalogue import catalogue
from .checks import check
from .desktop import Desktop
from .media import PageServer, make_media
from .packages import Packages
from .processes import Deadline, Failure, OutOfTime, Processes, Skip, say
from .release import build_binary, in_release_chroot, os_release
from .runs import Context

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def parse_args(argv, players, environ=None):
    """The options, checked: players known, --release without --binary and --no-install (nor the
    broker, which no chroot can run), the bus from --bus or else MPRIS_TEST_BUS. Errors exit with
    status 2 and argparse's usage, as before."""
    ap = argparse.ArgumentParser(prog="check-players", description=DOC.split("\n")[0])
    ap.add_argument("--players", default=",".join(players),
                    help="comma-separated: " + ",".join(players))
    ap.add_argument("--binary", help="the mpris-status to check (default: build it)")
    ap.add_argument("--no-install", action="store_true", help="install nothing")
    ap.add_argument("--keep", action="store_true", help="keep the logs in the scratch folder")
    ap.add_argument("--timeout", type=int, default=1500, help="limit for the whole check, seconds")
    ap.add_argument("--list", action="store_true", help="list the players and their packages")
    ap.add_argument("--release", metavar="SUITE",
                    help="check the players of that Debian release, in a fresh chroot of it")
    ap.add_argument("--bus", choices=BUSES,
                    help="the bus daemon of each player's run: dbus-daemon, or broker "
                    "(dbus-broker, the session bus of Fedora and Arch); default: what "
                    "MPRIS_TEST_BUS says, as for the tests, else dbus-daemon")
    args = ap.parse_args(argv)
    if not args.bus:
        try:
            args.bus = bus_from_env(os.environ if environ is None else environ)
        except ValueError as e:
            ap.error(str(e))
    if args.release:
        if args.binary or args.no_install:
            ap.error("--release builds mpris-status and installs the players in the chroot: "
                     "no --binary, no --no-install")
        if args.bus == "broker":
            ap.error("--release runs in a chroot, where dbus-broker gets no mount namespace of "
                     "its own: the broker's check runs on this machine")
        return args
    args.wanted = [p for p in args.players.split(",") if p]
    if not args.list:
        for p in args.wanted:
            if p not in players:
                ap.error("unknown player %s" % p)
    return args


def listing(players):
    return "".join("%-18s %s\n" % (key, " ".join(p.packages)) for key, p in players.items())


def table(release_name, rows):
    """The markdown table printed at the end: rows of (player, version, result, notes)."""
    lines = ["", release_name, "", "| player | version | result | notes |", "|---|---|---|---|"]
    return "\n".join(lines + ["| %s |" % " | ".join(row) for row in rows]) + "\n"


def summary(release_name, rows, seconds):
    passed = sum(1 for row in rows if row[2] == "passes")
    failed = sum(1 for row in rows if row[2] == "FAILED")
    return "%s: %d passed, %d failed, %d not checked, in %.0f s" % (
        release_name, passed, failed, len(rows) - passed - failed, seconds)


def seen_on(bus, packages):
    """The bus daemon the rows are seen on, with its Debian version: for the table's heading."""
    package = BUS_PACKAGES[bus]
    return "%s %s" % (package, packages.version(package))


def check_bus(ctx):
    """The broker's run needs dbus-broker-launch, and a mount namespace for it (as the broker
    row of scripts/test): a machine that gives neither fails the check at once, not each player."""
    if ctx.bus != "broker":
        return
    if not shutil.which("dbus-broker-launch") and not ctx.packages.install(["dbus-broker"]):
        raise Failure("--bus broker: dbus-broker cannot be installed here")
    try_ns = ["unshare", "--mount", "true"] if os.geteuid() == 0 else \
        ["unshare", "--map-root-user", "--mount", "true"]
    rc, out = ctx.procs.run(try_ns)
    if rc != 0:
        raise Failure("--bus broker: %s failed: dbus-broker needs a mount namespace of its own "
                      "(not in a chroot; not as a user without user namespaces) %s"
                      % (" ".join(try_ns), out))


def check_all(ctx, players, wanted, rows):
    """Checks each wanted player in turn, a row each in rows; OutOfTime goes through."""
    check_bus(ctx)
    ctx.binary = ctx.binary or build_binary(ROOT, ctx.procs)
    if not shutil.which("playerctl") and not ctx.packages.install(["playerctl"]):
        raise Skip("playerctl cannot be installed")
    media = os.path.join(ctx.top, "media")
    os.mkdir(media)
    os.chmod(media, 0o755)
    tool, ctx.files = make_media(media, ctx.packages, ctx.procs)
    say("media made with %s: %d tagged tracks, and tones for the browsers' page"
        % (tool, len(ctx.files)))
    page = PageServer(media)
    ctx.page_url = page.url
    try:
        # Everything missing in one apt-get run: one download, one round of triggers. What fails
        # there is tried again player by player below.
        extra = ["xvfb", "xauth", "pulseaudio"]
        ctx.packages.install(sorted({p for key in wanted for p in players[key].packages}
                                    | set(extra)))
        for key in wanted:
            rows.append(check_one(ctx, players[key]))
    finally:
        page.close()


def check_one(ctx, player):
    t0 = time.monotonic()
    if not ctx.packages.install(player.packages):
        reason = "%s cannot be installed here" % " ".join(player.packages)
        say("not checked: %s (%s)" % (player.key, reason))
        return (player.key, "", "not checked", reason)
    ver = ctx.packages.version(player.packages[0])
    try:
        notes = check(ctx, player)
        if player.quirks:
            notes.append(player.quirks)
        say("%s %s: ok in %.0f s; %s" % (player.key, ver, time.monotonic() - t0, "; ".join(notes)))
        return (player.key, ver, "passes", "; ".join(notes))
    except Skip as e:
        say("not checked: %s (%s)" % (player.key, e))
        return (player.key, ver, "not checked", str(e))
    except (Failure, ValueError) as e:
        say("%s %s: FAILED: %s" % (player.key, ver, e))
        if player.display and ctx.desktop.display:
            say(ctx.desktop.running())
        return (player.key, ver, "FAILED", str(e)[:300])
    finally:
        ctx.procs.stop_all(keep={ctx.desktop.xvfb})


def main(argv=None):
    codename, release_name = os_release()
    players = catalogue(codename)
    args = parse_args(sys.argv[1:] if argv is None else argv, players)
    if args.release:
        return in_release_chroot(ROOT, args)
    if args.list:
        sys.stdout.write(listing(players))
        return 0
    say("the players of %s, each on a %s of its own" % (release_name, BUS_PACKAGES[args.bus]))
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(143))
    procs = Processes(Deadline(args.timeout))
    packages = Packages(ROOT, procs, not args.no_install)
    top = tempfile.mkdtemp(prefix="mpris-status-players.")
    os.chmod(top, 0o755)
    ctx = Context(procs, packages, Desktop(top, packages, procs), top,
                  binary=os.path.abspath(args.binary) if args.binary else "", bus=args.bus)
    rows = []  # (player, version, result, notes)
    started = time.monotonic()
    try:
        check_all(ctx, players, args.wanted, rows)
    except Skip as e:
        say("skipped: %s" % e)
        return 0
    except OutOfTime:
        say("FAILED: the check took longer than %d s" % args.timeout)
        return 1
    except Failure as e:
        say("FAILED: %s" % e)
        return 1
    finally:
        ctx.desktop.close()
        procs.stop_all()
        if args.keep:
            say("logs kept in " + top)
        else:
            shutil.rmtree(top, ignore_errors=True)
    heading = "%s, on %s" % (release_name, seen_on(args.bus, packages))
    print(table(heading, rows), end="", flush=True)
    say(summary(heading, rows, time.monotonic() - started))
    return 1 if any(row[2] == "FAILED" for row in rows) else 0
