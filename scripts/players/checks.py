"""The checks of one player: started until it plays, then mpris-status on its bus, its lines
followed through pause, play, next and stop (a browser's: pause, play, next, a second tab,
close). Each returns the notes of what the player did beyond what must hold."""

import json
import re
import time

from .bus import PREFIX, names_on_bus, short_name
from .media import PAGE_TRACKS, TRACKS
from .processes import Failure, say, stop
from .runs import Run
from .status import STEP_SECONDS, StatusLines, plural, shows, track_of


def find_player(r, proc, seconds=40):
    """Waits until the player owns an MPRIS name of its own; returns the whole bus names."""
    wanted = PREFIX + r.player.name
    found = []

    def appeared():
        found[:] = [n for n in names_on_bus(r.procs, r.env)
                    if n == wanted or n.startswith(wanted + ".")]
        return bool(found)

    r.wait_for(appeared, seconds, "%s on the bus" % r.key, proc, r.player_log)
    return sorted(found)


def start_playing(r, titles, name_seconds):
    """Starts the player and waits until it plays, with the tags read, a track of one of these
    titles. Returns its process, its MPRIS names and a playerctl for it."""
    player = r.player.start(r)
    names = find_player(r, player, name_seconds)
    r.ctx.deadline.sleep(0.5)  # a player with two connections may take its second name later
    names = sorted(set(names) | {n for n in names_on_bus(r.procs, r.env)
                                 if n.startswith(PREFIX + r.player.name + ".")})

    def ctl(*args):
        return r.run(["playerctl", "-p", short_name(names[0])] + list(args))

    r.wait_for(lambda: ctl("status")[1].strip() == "Playing"
               and ctl("metadata", "xesam:title")[1].strip() in titles,
               30, "%s playing" % r.key, player, r.player_log)
    return player, names, ctl


def check_desktop_player(r, player, names, ctl):
    notes = ["bus name" + ("s " if len(names) > 1 else " ") + ", ".join(names)]
    sleep = r.ctx.deadline.sleep

    def title():
        return ctl("metadata", "xesam:title")[1].strip()

    status = StatusLines(r.procs, r.ctx.binary, r.env, r.folder)
    first = status.wait(lambda rec: rec["class"] == "playing", 0, "playing", 5)
    shown = status.shown(first)
    if PREFIX + shown not in names:
        raise Failure("shown as (%s), not one of its names %s" % (shown, names))
    notes.append("shown as (%s)" % shown)
    got = status.wait(lambda rec: track_of(rec, "playing", shown) is not None, 0,
                      "playing one of the tracks whole", 5)
    current = track_of(status.records(got)[0], "playing", shown)
    order = [current]

    def same(cls):
        return lambda rec: track_of(rec, cls, shown) == current

    mark = status.count()
    # No paused line is right while the player neither pauses nor says it did: Clementine 1.4.1
    # on two cores at times takes no notice of a Pause. It is asked up to three times; a pause
    # that the player announces, or a player that no longer says it plays, with no line to show
    # it is mpris-status's failure. The daemon's monitor tells the two apart.
    for attempt in range(3):
        announced = r.announced("Paused")
        ctl("pause")
        try:
            status.wait(same("paused"), mark, "paused")
            break
        except Failure as e:
            said = ctl("status")[1].strip()
            if r.announced("Paused") > announced or said != "Playing" or attempt == 2:
                raise Failure("%s; the player says %r, and its signals said Paused %d times "
                              "since the pause" % (e, said, r.announced("Paused") - announced))
    if attempt:
        notes.append("took no notice of the first pause%s (it said it played on)"
                     % ("" if attempt == 1 else " nor the second"))
    per_change = sum(1 for rec in status.lines_after(mark) if same("paused")(rec))
    notes.append(plural(per_change, "line") + " per change")

    mark = status.count()
    ctl("play")
    try:
        r.wait_for(lambda: ctl("status")[1].strip() == "Playing", 3, "Play")
    except Failure:
        # Strawberry 1.2 takes no Play while paused; PlayPause resumes it. What the lines
        # must show is the same.
        notes.append("Play does nothing while paused (PlayPause resumes)")
        ctl("play-pause")
    status.wait(same("playing"), mark, "playing again")

    # Next, twice: the lines must follow the player to each track it goes to.
    for step in range(2):
        mark = status.count()
        before = title()
        ctl("next")
        sleep(0.5)
        try:
            got = status.wait(lambda rec: track_of(rec, "playing", shown) not in (None, current),
                              mark, "playing another track after next")
        except Failure:
            if title() in (before, ""):
                notes.append("next from track %d does nothing" % (current + 1))
                break
            raise
        current = track_of(status.records(got)[0], "playing", shown)
        order.append(current)
        lines = status.lines_after(mark)
        if step == 0 and len(lines) > 1:
            notes.append("%s on next" % plural(len(lines), "line"))
    if order != list(range(len(order))):
        notes.append("plays the tracks in the order %s" % ", ".join(str(i + 1) for i in order))
    if 2 in order:
        rec = next(rec for rec in status.records() if track_of(rec, "playing", shown) == 2)
        notes.append("two artists shown as %s"
                     % json.dumps(rec["tooltip"].split("\n")[1][3:], ensure_ascii=False))

    # Stop: a player that stays shows paused; one that quits ends mpris-status, with status 2 and
    # a panic.
    mark = status.count()
    ctl("stop")

    def left():
        return player.poll() is not None or not (set(names) & set(names_on_bus(r.procs, r.env)))

    # Until the player has gone, or it has been shown paused and is still there a moment later.
    # A player on its way out may end mpris-status first (its refresh fails): then it goes on
    # waiting for the player to be gone.
    end = time.monotonic() + 10
    while time.monotonic() < end and not left():
        if status.proc.poll() is None and any(rec["class"] == "paused"
                                              for rec in status.records(mark)):
            sleep(0.5)
            break
        sleep(0.05)
    if left():
        notes.append("quits on stop: " + ended_when_left(r, status))
    else:
        got = status.wait(lambda rec: rec["class"] == "paused", mark, "paused after stop")
        after = status.records(got)[-1]["tooltip"].split("\n")
        emptied = after[0] == "" and after[1] == "by "
        notes.append("stays on the bus on stop, shown as paused" +
                     (" with empty fields" if emptied else ""))
    status.records()  # every line, once more, for its form
    return notes


def ended_when_left(r, status):
    """After the chosen player left: the bus daemon tells mpris-status of it, its refresh fails,
    and it stops with status 2 and the failure's text, with no other signal sent to it."""
    rc = r.procs.wait_exit(status.proc, STEP_SECONDS)
    if rc is None:
        raise Failure("the player left the bus, and mpris-status went on for %d s"
                      % STEP_SECONDS)
    err = status.stderr()
    if rc != 2 or not err.startswith("panic: "):
        raise Failure("after the player left: exit %s, stderr %r" % (rc, err))
    return "mpris-status exits 2 with %r" % err.split("\n")[0]


def check_browser(r, browser, names, ctl):
    notes = ["bus name " + ", ".join(names)]
    raw = r.run(["dbus-send", "--session", "--print-reply", "--dest=" + names[0],
                 "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
                 "string:org.mpris.MediaPlayer2.Player", "string:Metadata"])[1]
    kind = "an array of one string" if re.search(r'"xesam:artist"\s+variant\s+array', raw) \
        else "a string" if re.search(r'"xesam:artist"\s+variant\s+string', raw) else "absent"
    notes.append("the page's artist comes as " + kind)

    status = StatusLines(r.procs, r.ctx.binary, r.env, r.folder)
    shown = short_name(names[0])
    first = status.wait(shows(0, "playing", shown, PAGE_TRACKS), 0, "playing the page", 5)
    notes.append("shown as (%s)" % shown)
    if first != 0:
        notes.append("first line not the page's track")

    mark = status.count()
    ctl("pause")
    status.wait(shows(0, "paused", shown, PAGE_TRACKS), mark, "paused")
    n = len(status.lines_after(mark))
    notes.append("pause: " + plural(n, "line"))

    mark = status.count()
    ctl("play")
    status.wait(shows(0, "playing", shown, PAGE_TRACKS), mark, "playing again")
    status.lines_after(mark)

    # The page's "next track" handler changes the track.
    mark = status.count()
    ctl("next")
    status.wait(shows(1, "playing", shown, PAGE_TRACKS), mark, "with the page's next track")
    lines = status.lines_after(mark)
    empty = sum(1 for rec in lines if rec["tooltip"].startswith("\nby \n"))
    notes.append("track change: %s%s" % (plural(len(lines), "line"),
                                         ", %d of them paused with empty fields" % empty
                                         if empty else ""))

    # A second tab with media: what the browser's one MPRIS name shows then.
    mark = status.count()
    r.player.open_tab(r)
    try:
        status.wait(shows(0, "playing", shown, PAGE_TRACKS), mark, "for the second tab", 20)
        lines = status.lines_after(mark)
        now = [n for n in names_on_bus(r.procs, r.env) if n.startswith(PREFIX + r.player.name)]
        notes.append("a second tab with media: %s, the name%s %s; the lines follow the newest tab"
                     % (plural(len(lines), "line"), "s" if len(now) > 1 else "", ", ".join(now)))
    except Failure:
        notes.append("a second tab with media: no line about it")

    # Closing the browser.
    stop(browser)
    r.wait_for(lambda: not (set(names) & set(names_on_bus(r.procs, r.env))), 15,
               "the name gone after close")
    notes.append("closed: " + ended_when_left(r, status))
    status.records()
    return notes


def check(ctx, player):
    """The notes of one player's check; a Failure when a line is wrong or missing."""
    titles = [TRACKS[0]["title"]] if player.browser else [t["title"] for t in TRACKS]
    # A player that does not come up is started once more, in a fresh run: its own start-up is
    # not what is checked. Whatever follows, the lines of mpris-status, is checked once.
    for attempt in (1, 2):
        r = Run(ctx, player)
        try:
            started = start_playing(r, titles, 60 if player.browser else 40)
            break
        except Failure as e:
            if attempt == 2:
                raise
            say("%s did not come up (%s); starting it once more" % (player.key, str(e)[:200]))
            ctx.procs.stop_all(keep={ctx.desktop.xvfb})
    notes = (check_browser if player.browser else check_desktop_player)(r, *started)
    if attempt == 2:
        notes.append("came up only at its second start")
    return notes
