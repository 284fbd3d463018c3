#!/usr/bin/python3
"""Measures mpris-status against the floor (bench/floor.c) and playerctl on a private bus.

Started by bench/run, which builds the programs and passes their paths. Talks to the fixture
players through their stdin/stdout and reads each contender's stdout; it needs no D-Bus library.
Every process it starts is bounded in time and killed by its pid. Prints medians and ratios to the
floor, and writes the raw figures as JSON and a Markdown table into the results directory.
"""

import argparse
import contextlib
import json
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
EVENTS = 50  # isolated events of the events step, EVENT_GAP_MS apart
EVENT_GAP_MS = 100
ALLOC_CALLS = ("malloc", "calloc", "realloc", "aligned")
# The syscalls that perf stat counts one by one: what the contenders make per event, and what a
# client might make instead.
PERF_SYSCALLS = (
    "read", "write", "readv", "writev", "recvmsg", "sendmsg", "recvfrom", "sendto", "poll",
    "ppoll", "epoll_wait", "epoll_pwait", "futex", "timerfd_settime", "eventfd2", "close", "brk",
    "mmap", "munmap", "madvise", "clock_nanosleep", "ioctl", "getpid", "gettid",
    "rt_sigprocmask", "sched_yield")
PLAYERCTL_FORMAT = (
    '{"class":"{{lc(status)}}","text":"{{artist}} - {{album}} - {{title}}",'
    '"tooltip":"{{title}} by {{artist}} from {{album}} ({{playerName}})"}'
)
BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="reply_timeout">300000</limit>
</busconfig>
"""


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def now():
    return time.monotonic_ns()


class Bus:
    """A private dbus-daemon; never the user's bus."""

    def __init__(self, workdir):
        self.dir = tempfile.mkdtemp(prefix="bus-", dir=workdir)
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONF.format(dir=self.dir))
        self.proc = subprocess.Popen(
            ["timeout", "-s", "KILL", "1800", "dbus-daemon", "--config-file=" + conf, "--nofork",
             "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        if not ready:
            self.close()
            raise RuntimeError("dbus-daemon did not start")
        self.address = self.proc.stdout.readline().decode().strip()

    def env(self):
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "LANG", "LC_ALL")}
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        return env

    def close(self):
        stop(self.proc)


def stop(proc):
    """Ends a process started under timeout(1): SIGTERM to timeout, which passes it on."""
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Fixture:
    """One bench/fixture_player process, driven by lines on its stdin."""

    def __init__(self, path, bus, name, status):
        self.name = name
        self.proc = subprocess.Popen(
            ["timeout", "-s", "KILL", "1800", path, name, status], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, env=bus.env())
        self.buf = b""
        if self.reply("ready", 10) is None:
            raise RuntimeError("fixture %s did not start" % name)

    def reply(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                if line.decode().startswith(prefix):
                    return line.decode()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                data = os.read(fd, 1 << 20)
                if not data:
                    return None
                self.buf += data

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def command(self, command, prefix, timeout=60):
        self.send(command)
        return self.reply(prefix, timeout)

    def gets(self):
        line = self.command("gets", "gets ", 10)
        return int(line.split()[1]) if line else -1

    def close(self):
        try:
            self.proc.stdin.close()  # the fixture exits at the end of its input
        except BrokenPipeError:
            pass
        stop(self.proc)


class Run:
    """One contender process with its stdout on a pipe; lines are counted and time-stamped."""

    def __init__(self, argv, env, errpath, limit=600):
        rfd, wfd = os.pipe()
        errfd = os.open(errpath, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        actions = [(os.POSIX_SPAWN_DUP2, wfd, 1), (os.POSIX_SPAWN_DUP2, errfd, 2),
                   (os.POSIX_SPAWN_CLOSE, rfd), (os.POSIX_SPAWN_CLOSE, wfd),
                   (os.POSIX_SPAWN_CLOSE, errfd)]
        self.start = now()
        # Not under timeout(1), which would put a process between us and the contender. The bound
        # is kept here instead: every Run is killed by pid in close(), and a watchdog (its own
        # process group, ended with it) kills it after `limit` seconds should the driver die.
        self.pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions)
        os.close(wfd)
        os.close(errfd)
        self.limit = limit
        self.watchdogs = []
        self.guard(self.pid)
        self.fd = rfd
        self.lines = 0
        self.times = []  # completion time of each line
        self.first = None
        self.eof = False

    def guard(self, pid):
        """Kills pid (this process, or one it started) after the limit should the driver die."""
        self.watchdogs.append(subprocess.Popen(
            ["sh", "-c", "sleep %d; kill -9 %d 2>/dev/null" % (self.limit, pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))

    def poll(self, timeout):
        """Reads what is there (waiting up to timeout seconds); returns lines completed."""
        if self.eof:
            return 0
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return 0
        data = os.read(self.fd, 1 << 20)
        t = now()
        if not data:
            self.eof = True
            return 0
        n = data.count(b"\n")
        if n:
            if self.first is None:
                self.first = t
            self.lines += n
            self.times.extend([t] * n)
        return n

    def wait_lines(self, total, timeout, quiet=None):
        """Reads until `total` lines in all, `timeout` seconds, or `quiet` seconds with no line."""
        deadline = time.monotonic() + timeout
        last = time.monotonic()
        while self.lines < total and not self.eof:
            t = time.monotonic()
            if t >= deadline or (quiet is not None and t - last >= quiet):
                break
            if self.poll(min(deadline - t, 0.2)):
                last = time.monotonic()
        return self.lines >= total

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.eof:
            self.poll(deadline - time.monotonic())

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime (all threads, dead ones too)

    def status(self):
        out = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmHWM", "VmRSS", "Threads"):
                    out[key] = int(value.split()[0])  # kB, or a count
        return out

    def tasks(self):
        """Context switches and on-CPU nanoseconds, summed over the live threads."""
        switches = 0
        cpu_ns = 0
        base = "/proc/%d/task" % self.pid
        for tid in os.listdir(base):
            try:
                with open("%s/%s/status" % (base, tid)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
                with open("%s/%s/schedstat" % (base, tid)) as f:
                    cpu_ns += int(f.read().split()[0])
            except FileNotFoundError:
                pass
        return switches, cpu_ns

    def close(self, sig=signal.SIGKILL, wait=5):
        """Sends sig (0: none, for a process that ends by itself) and waits up to `wait` seconds
        before killing it."""
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + wait
        while os.waitpid(self.pid, os.WNOHANG)[0] == 0:
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                break
            time.sleep(0.01)
        os.close(self.fd)
        for watchdog in self.watchdogs:
            try:
                os.killpg(watchdog.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            watchdog.wait()


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def percentile(xs, p):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    k = min(len(xs) - 1, max(0, int(round(p / 100.0 * len(xs) + 0.5)) - 1))
    return xs[k]


class Bench:
    def __init__(self, args):
        self.args = args
        self.full = args.full
        self.workdir = tempfile.mkdtemp(prefix="mpris-bench-")
        self.results = {}
        # Quick mode halves the burst to stay within its time; the memory target is for 20,000.
        self.burst_count = 20000 if self.full else 10000
        self.contenders = [("floor", [args.floor]), ("mpris-status", [args.ours])]
        if args.playerctl:
            self.contenders.append(
                ("playerctl", [args.playerctl, "--follow", "metadata", "--format", PLAYERCTL_FORMAT]))
        os.makedirs(args.out, exist_ok=True)
        self._perf_works = None
        self.errlog = os.path.join(args.out, "stderr.log")
        open(self.errlog, "w").close()

    def record(self, key, contender, value):
        self.results.setdefault(key, {}).setdefault(contender, []).append(value)

    @contextlib.contextmanager
    def players(self, n):
        """A private bus with n fixture players: n - 1 paused ones, then the one playing player,
        started last. Yields (bus, players); all of them are ended afterwards."""
        bus = Bus(self.workdir)
        players = []
        try:
            for i in range(n):
                status = "Playing" if i == n - 1 else "Paused"
                players.append(Fixture(self.args.fixture, bus,
                                       "org.mpris.MediaPlayer2.bench%02d" % i, status))
            yield bus, players
        finally:
            for p in players:
                p.close()
            bus.close()

    def start(self, argv, bus, limit=600):
        return Run(argv, bus.env(), self.errlog, limit)

    # 1. Start-up: exec to the first complete line.
    def startup(self):
        reps = 15 if self.full else 9
        for n in (1, 10, 50):
            with self.players(n) as (bus, players):
                for rep in range(reps + 1):  # the first round warms caches and is not counted
                    for name, argv in self.contenders:
                        for p in players:
                            p.gets()
                        run = self.start(argv, bus)
                        ok = run.wait_lines(1, 30)
                        elapsed = (run.first - run.start) / 1e6 if ok else float("nan")
                        run.close()
                        gets = sum(p.gets() for p in players)
                        if rep == 0:
                            continue
                        self.record("startup_ms_%d" % n, name, elapsed)
                        self.record("startup_gets_%d" % n, name, gets)
            log("start-up with %d players done" % n)

    # 2. Burst, and 4. memory around it.
    def burst(self):
        self.signals("burst", 3 if self.full else 1, self.burst_count)

    # The same with the whole backlog queued in the client before the first Get is answered.
    def flood(self):
        self.signals("flood", 1, 10000)

    def signals(self, kind, reps, count):
        prefix = "" if kind == "burst" else kind + "_"
        with self.players(1) as (bus, [player]):
            for rep in range(reps):
                for name, argv in self.contenders:
                    run = self.start(argv, bus)
                    if not run.wait_lines(1, 30):
                        log("%s: no first line" % name)
                        run.close()
                        continue
                    run.drain(0.3)
                    rest = run.status()
                    player.gets()
                    switches0, _ = run.tasks()
                    cpu0 = run.cpu_ticks()
                    t0 = now()
                    player.send("%s %d" % (kind, count))
                    run.wait_lines(1 + count, 300, quiet=10)
                    t1 = run.times[-1] if run.lines > 1 else now()
                    cpu1 = run.cpu_ticks()
                    switches1, _ = run.tasks()
                    done = player.reply("burst-done", 60)
                    after = run.status()
                    # Let a backlog drain and memory settle: lines keep coming only if some were
                    # still queued.
                    run.wait_lines(1 + count, 2, quiet=1)
                    time.sleep(1)
                    settled = run.status()
                    lines = run.lines - 1
                    gets = player.gets()
                    run.close()
                    self.record(prefix + "burst_wall_us", name, (t1 - t0) / 1e3 / max(lines, 1))
                    self.record(prefix + "burst_cpu_us", name,
                                (cpu1 - cpu0) * 1e6 / CLK_TCK / max(lines, 1))
                    self.record(prefix + "burst_lines_lost", name, count - lines)
                    self.record(prefix + "burst_switches_per_line", name,
                                (switches1 - switches0) / max(lines, 1))
                    self.record(prefix + "burst_gets_per_line", name, gets / max(lines, 1))
                    if done:
                        self.record(prefix + "burst_emit_ms", name, int(done.split()[2]) / 1e6)
                    self.record(prefix + "rss_start_kb", name, rest["VmRSS"])
                    self.record(prefix + "hwm_start_kb", name, rest["VmHWM"])
                    self.record(prefix + "hwm_burst_kb", name, after["VmHWM"])
                    self.record(prefix + "rss_burst_kb", name, after["VmRSS"])
                    self.record(prefix + "rss_settled_kb", name, settled["VmRSS"])
                    self.record(prefix + "rss_settled_growth_kb", name, settled["VmRSS"] - rest["VmRSS"])
                    self.record(prefix + "threads_after_burst", name, settled["Threads"])
                    log("%s %s: %d lines, %.1f s, emitter %s" %
                        (kind, name, lines, (t1 - t0) / 1e9, "done" if done else "NOT done"))

    # 3. Latency: one signal to its line.
    def latency(self):
        reps = 3 if self.full else 1
        count = 200
        with self.players(1) as (bus, [player]):
            for rep in range(reps):
                for name, argv in self.contenders:
                    run = self.start(argv, bus)
                    if not run.wait_lines(1, 30):
                        run.close()
                        continue
                    run.drain(0.3)
                    base = run.lines
                    player.send("interval %d 10" % count)
                    run.wait_lines(base + count, count * 0.01 + 30, quiet=5)
                    line = player.reply("times", 30)
                    run.drain(0.2)
                    run.close()
                    if not line:
                        continue
                    sent = [int(x) for x in line.split()[1:]]
                    got = run.times[base:base + count]
                    lat = [(g - s) / 1e3 for s, g in zip(sent, got)]
                    for x in lat:
                        self.record("latency_us", name, x)
                    self.record("latency_lost", name, count - (run.lines - base))

    # 5. Idle: all contenders side by side, no signal for a while.
    def idle(self):
        seconds = 10 if self.full else 5
        with self.players(1) as (bus, _):
            runs = []
            try:
                for name, argv in self.contenders:
                    run = self.start(argv, bus)
                    run.wait_lines(1, 30)
                    runs.append((name, run))
                time.sleep(1)
                before = [(name, run.tasks(), run.cpu_ticks()) for name, run in runs]
                time.sleep(seconds)
                for (name, run), (_, (s0, c0), t0) in zip(runs, before):
                    s1, c1 = run.tasks()
                    run.poll(0)
                    self.record("idle_switches", name, s1 - s0)
                    self.record("idle_cpu_us", name, (c1 - c0) / 1e3)
                    self.record("idle_cpu_ticks", name, run.cpu_ticks() - t0)
                    self.record("idle_threads", name, run.status()["Threads"])
            finally:
                for _, run in runs:
                    run.close()

    # 8. Churn: other players come, send their signals and go while the bar reads at once, as
    # a browser's or a looping program's names do. What each contender keeps of it (VmRSS after
    # against after its first line), and how often it wakes for another name's change of owner
    # alone (players that come and go without a signal, each two changes).
    def churn(self):
        count = 3000 if self.full else 300
        quiet = 50
        signals = 20
        with self.players(1) as (bus, _):
            for name, argv in self.contenders:
                run = self.start(argv, bus)
                try:
                    if not run.wait_lines(1, 30):
                        continue
                    run.drain(0.5)
                    switches = run.tasks()[0]
                    for i in range(quiet):
                        Fixture(self.args.fixture, bus, "org.mpris.MediaPlayer2.quiet%05d" % i,
                                "Paused").close()
                    run.drain(0.5)
                    self.record("churn_switches_per_change", name,
                                (run.tasks()[0] - switches) / (2 * quiet))
                    rss = run.status()["VmRSS"]
                    lines = run.lines
                    for i in range(count):
                        f = Fixture(self.args.fixture, bus, "org.mpris.MediaPlayer2.churn%05d" % i,
                                    "Paused")
                        f.command("burst %d" % signals, "burst-done", 30)
                        f.close()
                        run.wait_lines(lines + (i + 1) * signals, 30)
                    run.drain(0.5)
                    self.record("churn_lines_lost", name, lines + count * signals - run.lines)
                    self.record("churn_rss_growth_kb", name, run.status()["VmRSS"] - rss)
                finally:
                    run.close()
        log("churn of %d players done" % count)

    # 6. Instructions, counted by callgrind: start-up alone, start-up plus a burst of N events,
    # and start-up plus the events step's isolated events (which take paths a burst does not:
    # a wait for each signal, and whatever an event leaves for later).
    def instructions(self):
        events = 2000
        runs = {"e0": (None, 0), "e%d" % events: ("burst %d" % events, events),
                "i%d" % EVENTS: ("interval %d %d" % (EVENTS, EVENT_GAP_MS), EVENTS)}
        for n in (1, 50):
            with self.players(n) as (bus, players):
                for name, argv in self.contenders:
                    totals = {}
                    for tag in (runs if n == 1 else ("e0",)):
                        command, signals = runs[tag]
                        outfile = os.path.join(self.args.out, "callgrind.%s.n%d.%s" %
                                               (name, n, tag))
                        vg = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + outfile,
                              "--dump-instr=no"] + argv
                        run = self.start(vg, bus, limit=900)
                        if not run.wait_lines(1, 300):
                            log("callgrind %s: no first line" % name)
                            run.close()
                            continue
                        if command:
                            run.drain(0.5)
                            players[-1].send(command)
                            run.wait_lines(1 + signals, 600, quiet=30)
                            players[-1].reply("burst-done" if signals == events else "times", 60)
                            run.drain(1)
                            if run.lines - 1 != signals:
                                log("callgrind %s: %d lines for %d signals" %
                                    (name, run.lines - 1, signals))
                        run.close(signal.SIGTERM, wait=60)
                        totals[tag] = callgrind_total(outfile)
                    if "e0" in totals:
                        self.record("instr_startup_%d" % n, name, totals["e0"])
                        for tag, key in (("e%d" % events, "instr_event"),
                                         ("i%d" % EVENTS, "instr_isolated_event")):
                            if tag in totals:
                                self.record(key, name,
                                            (totals[tag] - totals["e0"]) / runs[tag][1])
            log("callgrind with %d players done" % n)

    # 8. Events: what one isolated event costs: the playing fixture emits EVENTS signals
    # EVENT_GAP_MS apart, each done with (two Gets, a line) long before the next. Counted from
    # after start-up has settled to a quiet while after the last line.
    def events(self):
        with self.players(1) as (bus, [player]):
            for name, argv in self.contenders:
                self.event_plain(name, argv, bus, player)
                self.event_syscalls(name, argv, bus, player)
            log("events done")

    def emit_events(self, run, player, before):
        """Takes before(), emits the signals, waits for their lines and the quiet after them;
        returns (what before() gave, the lines received)."""
        run.drain(0.3)  # start-up's last reads, and the hand-over timer they armed
        base = run.lines
        state = before()
        player.send("interval %d %d" % (EVENTS, EVENT_GAP_MS))
        run.wait_lines(base + EVENTS, EVENTS * EVENT_GAP_MS / 1e3 + 30, quiet=5)
        player.reply("times", 30)
        run.drain(0.5)  # anything an event leaves for later (a timer) happens in here
        return state, run.lines - base

    # Context switches per thread, allocations (bench/alloc_count.c, preloaded) and syscalls
    # counted by perf stat on tracepoints: none of these stops the program or makes it switch,
    # as ptrace does, so the program runs at its own pace (strace's run is separate, below).
    def event_plain(self, name, argv, bus, player):
        counts = None
        wrap = []
        if self.args.alloc_count:
            shm = "/dev/shm" if os.path.isdir("/dev/shm") else self.workdir
            counts = os.path.join(shm, "mpris-bench-allocs-%d-%s" % (os.getpid(), name))
            # Through env(1), so that perf's own allocations are not counted.
            wrap = ["env", "LD_PRELOAD=" + self.args.alloc_count, "BENCH_ALLOC_COUNTS=" + counts]
        perf = None
        if self.perf_works():
            perf = PerfStat(self.args.perf, self.workdir,
                            os.path.join(self.args.out, "perf.%s.csv" % name))
            wrap = perf.argv + wrap
        run = self.start(wrap + argv, bus)
        pid = None
        counted = False  # perf's counters were on for the window
        try:
            if not run.wait_lines(1, 30):
                log("events %s: no first line" % name)
                return
            pid = run.pid
            if perf:
                pid = perf_child(run.pid)
                run.guard(pid)

            def before():
                nonlocal counted
                state = threads(pid), read_allocs(counts)
                counted = bool(perf) and perf.command("enable")
                if perf and not counted:
                    log("events %s: perf did not enable its counters" % name)
                return state

            (threads0, allocs0), lines = self.emit_events(run, player, before)
            if counted:
                counted = perf.command("disable")
            threads1, allocs1 = threads(pid), read_allocs(counts)
        finally:
            if perf:
                # perf writes its counts once the program has ended.
                if pid:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGTERM)
                run.close(0, wait=10)
                perf.close()
            else:
                run.close()
            if counts:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(counts)
        self.record("events_lines_lost", name, EVENTS - lines)
        main = {"voluntary": 0, "nonvoluntary": 0}
        others = {"voluntary": 0, "nonvoluntary": 0}
        detail = []
        for tid, (comm, vol, nonvol) in sorted(threads1.items()):
            # A thread born in between counts from zero; one that ended in between is not seen.
            _, vol0, nonvol0 = threads0.get(tid, (comm, 0, 0))
            into = main if tid == pid else others
            into["voluntary"] += vol - vol0
            into["nonvoluntary"] += nonvol - nonvol0
            detail.append({"tid": tid, "comm": comm, "main": tid == pid,
                           "voluntary": vol - vol0, "nonvoluntary": nonvol - nonvol0})
        self.record("events_threads", name, detail)
        for who, d in (("main", main), ("others", others)):
            for kind, n in d.items():
                self.record("events_%s_%s" % (who, kind), name, n / EVENTS)
        if allocs0 and allocs1:
            delta = {k: allocs1[k] - allocs0[k] for k in allocs1}
            self.record("events_allocs", name, sum(delta[k] for k in ALLOC_CALLS) / EVENTS)
            self.record("events_frees", name, delta["free"] / EVENTS)
            self.record("events_alloc_bytes", name, delta["bytes"] / EVENTS)
            self.record("events_alloc_calls", name, {k: delta[k] / EVENTS for k in ALLOC_CALLS})
        elif counts:
            log("events %s: no allocation counts (%s not preloaded?)" % (name, self.args.alloc_count))
        if counted:
            table = perf.table()
            if "total" in table:
                calls, errors = table.pop("total")
                self.record("events_untraced_syscalls", name, calls / EVENTS)
                self.record("events_untraced_syscall_errors", name, errors / EVENTS)
                self.record("events_untraced_syscall_table", name, table)
        log("events %s: %d lines; switches in all: main %s, others %s" %
            (name, lines, main, others))

    def perf_works(self):
        """Whether perf stat counts syscall tracepoints here (it needs root for them)."""
        if self._perf_works is None:
            self._perf_works = False
            if self.args.perf:
                try:
                    out = subprocess.run(
                        ["timeout", "-s", "KILL", "30", self.args.perf, "stat", "-x", ",", "-e",
                         "raw_syscalls:sys_enter", "--", "true"],
                        capture_output=True, text=True).stderr
                    self._perf_works = any(line.split(",")[0].isdigit()
                                           for line in out.splitlines())
                except OSError as e:
                    out = str(e)
                if not self._perf_works:
                    log("perf stat counts no syscalls here; the untraced figures are left out: " +
                        out.strip()[-300:])
        return self._perf_works

    # Syscalls: strace attached once start-up has settled, -C (the -c table, and the trace itself
    # for reading) over all threads.
    def event_syscalls(self, name, argv, bus, player):
        if not self.args.strace:
            return
        path = os.path.join(self.args.out, "strace.%s.txt" % name)
        run = self.start(argv, bus)
        tracer = None
        said, lines = "", 0
        try:
            if not run.wait_lines(1, 30):
                log("strace %s: no first line" % name)
                return

            def attach():
                nonlocal tracer
                tracer = subprocess.Popen(
                    ["timeout", "-s", "KILL", "300", self.args.strace, "-f", "-C", "-ttt",
                     "-o", path, "-p", str(run.pid)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                return wait_attached(tracer, 10)

            said, lines = self.emit_events(run, player, attach)
        finally:
            if tracer:
                stop(tracer)  # SIGTERM: strace detaches and writes its table
                said += tracer.stderr.read().decode(errors="replace")
                tracer.stderr.close()
            run.close()
        if "attached" not in said:
            log("strace %s: did not attach: %s" % (name, said.strip()))
            return
        table = strace_table(path)
        if "total" not in table:
            log("strace %s: no table in %s" % (name, path))
            return
        calls, errors = table.pop("total")
        self.record("events_syscalls", name, calls / EVENTS)
        self.record("events_syscall_errors", name, errors / EVENTS)
        self.record("events_syscall_table", name, table)
        self.record("events_strace_lines_lost", name, EVENTS - lines)
        log("strace %s: %d lines, %.2f syscalls per event" % (name, lines, calls / EVENTS))

    def run(self):
        steps = self.args.only.split(",") if self.args.only else [
            "startup", "burst", "latency", "events", "idle", "churn"] + (
            ["flood", "instructions"] if self.full else [])
        for step in steps:
            t = time.monotonic()
            getattr(self, step)()
            log("%s: %.0f s" % (step, time.monotonic() - t))
        shutil.rmtree(self.workdir, ignore_errors=True)
        with open(os.path.join(self.args.out, "results.json"), "w") as f:
            json.dump(self.results, f, indent=1)
        table = "Burst of %d signals; %s mode.\n\n" % (
            self.burst_count, "full" if self.full else "quick") + self.table()
        with open(os.path.join(self.args.out, "table.md"), "w") as f:
            f.write(table)
        print(table)

    def table(self):
        names = [n for n, _ in self.contenders]
        return table_for(self.results, names) + syscall_table(self.results, names)


def threads(pid):
    """{tid: (comm, voluntary, nonvoluntary context switches)} of pid's live threads."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open("%s/%s/comm" % (base, tid)) as f:
                comm = f.read().strip()
            fields = {}
            with open("%s/%s/status" % (base, tid)) as f:
                for line in f:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
            out[int(tid)] = (comm, int(fields["voluntary_ctxt_switches"]),
                             int(fields["nonvoluntary_ctxt_switches"]))
        except FileNotFoundError:
            pass
    return out


def perf_child(pid):
    """The program that perf stat (pid) started: its only child."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return int(f.read().split()[0])


class PerfStat:
    """perf stat in front of a program, counting the syscalls of all its threads, per syscall
    and failed ones, only between the commands enable and disable (its control fifo)."""

    def __init__(self, perf, workdir, out):
        self.out = out
        fifos = tempfile.mkdtemp(prefix="perf-", dir=workdir)
        ctl, ack = os.path.join(fifos, "ctl"), os.path.join(fifos, "ack")
        os.mkfifo(ctl)
        os.mkfifo(ack)
        # Both ends held here, so that neither open waits for perf.
        self.ctl = os.open(ctl, os.O_RDWR)
        self.ack = os.open(ack, os.O_RDWR)
        failed = ["--filter", "ret < 0"]
        self.argv = [perf, "stat", "-x", ",", "-o", out, "-D", "-1",
                     "--control", "fifo:%s,%s" % (ctl, ack),
                     "-e", "raw_syscalls:sys_enter", "-e", "raw_syscalls:sys_exit"] + failed
        # Named ones only: every syscall's tracepoints (700) take perf most of a minute to set up.
        # The totals above count every syscall; the rest of them shows as "other".
        for name in PERF_SYSCALLS:
            self.argv += ["-e", "syscalls:sys_enter_" + name, "-e", "syscalls:sys_exit_" + name]
            self.argv += failed
        self.argv.append("--")

    def command(self, what, timeout=10):
        os.write(self.ctl, (what + "\n").encode())
        ready, _, _ = select.select([self.ack], [], [], timeout)
        if not ready:
            return False
        return os.read(self.ack, 64).startswith(b"ack")

    def close(self):
        os.close(self.ctl)
        os.close(self.ack)

    def table(self):
        """{syscall: (calls, failed)}, "total" included; syscalls never called are left out."""
        calls, failed = {}, {}
        try:
            with open(self.out) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return {}
        for line in lines:
            fields = line.split(",")
            if len(fields) < 3 or not fields[0].isdigit():
                continue
            count, event = int(fields[0]), fields[2]
            for prefix, into in (("raw_syscalls:sys_enter", calls),
                                 ("raw_syscalls:sys_exit", failed),
                                 ("syscalls:sys_enter_", calls), ("syscalls:sys_exit_", failed)):
                if event.startswith(prefix):
                    into[event[len(prefix):] or "total"] = count
                    break
        table = {k: (v, failed.get(k, 0)) for k, v in calls.items() if v or failed.get(k)}
        if "total" in table:
            named = [v for k, v in table.items() if k != "total"]
            other = (table["total"][0] - sum(c for c, _ in named),
                     table["total"][1] - sum(f for _, f in named))
            if other != (0, 0):
                table["other"] = other
        return table


def read_allocs(path):
    """The counters of bench/alloc_count.c, or None without them."""
    if not path:
        return None
    try:
        with open(path, "rb") as f:
            data = f.read(64)
    except FileNotFoundError:
        return None
    if len(data) < 48:
        return None
    return dict(zip(ALLOC_CALLS + ("free", "bytes"), struct.unpack("<6Q", data[:48])))


def wait_attached(tracer, timeout):
    """strace's stderr up to its word that it attached (or its end, or the timeout)."""
    said = b""
    deadline = time.monotonic() + timeout
    fd = tracer.stderr.fileno()
    while b"attached" not in said:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        data = os.read(fd, 4096)
        if not data:
            break
        said += data
    # The line ends once every thread is seized; what strace says after it is read at its end.
    return said.decode(errors="replace")


def strace_table(path):
    """{syscall: (calls, errors)} from strace -c's table at the end of path, "total" included."""
    table = {}
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return table
    try:
        start = max(i for i, line in enumerate(lines) if line.startswith("% time"))
    except ValueError:
        return table
    for line in lines[start + 1:]:
        fields = line.split()
        if not fields or fields[0].startswith("-"):
            continue
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(fields) not in (5, 6):
            break
        errors = int(fields[4]) if len(fields) == 6 else 0
        table[fields[-1]] = (int(fields[3]), errors)
    return table


def callgrind_total(path):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(("totals:", "summary:")):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return float("nan")


ROWS = [
    ("startup_ms_1", "start-up, 1 player (ms)", median),
    ("startup_ms_10", "start-up, 10 players (ms)", median),
    ("startup_ms_50", "start-up, 50 players (ms)", median),
    ("startup_gets_50", "Gets at start-up, 50 players", median),
    ("burst_wall_us", "burst: wall per line (µs)", median),
    ("burst_cpu_us", "burst: CPU per line (µs)", median),
    ("burst_lines_lost", "burst: lines lost", max),
    ("burst_gets_per_line", "burst: Gets per line", median),
    ("burst_switches_per_line", "burst: context switches per line (all threads)", median),
    ("burst_emit_ms", "burst: the fixture's emitting time (ms)", median),
    ("flood_burst_wall_us", "flood of 10,000: wall per line (µs)", median),
    ("flood_burst_cpu_us", "flood of 10,000: CPU per line (µs)", median),
    ("flood_burst_lines_lost", "flood: lines lost", max),
    ("flood_hwm_burst_kb", "flood: VmHWM after (kB)", median),
    ("flood_rss_settled_growth_kb", "flood: VmRSS growth 1 s after vs start-up (kB)", median),
    ("latency_us", "latency, median (µs)", median),
    ("latency_p99", "latency, p99 (µs)", None),
    ("latency_lost", "latency: lines lost of 200", max),
    ("rss_start_kb", "VmRSS after start-up (kB)", median),
    ("hwm_start_kb", "VmHWM after start-up (kB)", median),
    ("hwm_burst_kb", "VmHWM after burst (kB)", median),
    ("rss_burst_kb", "VmRSS right after burst (kB)", median),
    ("rss_settled_kb", "VmRSS 1 s after burst (kB)", median),
    ("rss_settled_growth_kb", "VmRSS growth, 1 s after burst vs start-up (kB)", median),
    ("idle_switches", "idle: context switches", median),
    ("idle_cpu_us", "idle: CPU (µs)", median),
    ("instr_startup_1", "instructions, start-up, 1 player", median),
    ("instr_startup_50", "instructions, start-up, 50 players", median),
    ("instr_event", "instructions per event (burst of 2,000)", median),
    ("instr_isolated_event", "instructions per isolated event (%d, %d ms apart)" %
     (EVENTS, EVENT_GAP_MS), median),
    ("events_syscalls", "events: syscalls per event (strace, all threads)", median),
    ("events_syscall_errors", "events: of which failed (strace)", median),
    ("events_untraced_syscalls", "events: syscalls per event, untraced (perf stat)", median),
    ("events_untraced_syscall_errors", "events: of which failed (perf stat)", median),
    ("events_main_voluntary", "events: main thread's voluntary switches per event", median),
    ("events_main_nonvoluntary", "events: main thread's non-voluntary switches per event", median),
    ("events_others_voluntary",
     "events: other threads' (our reader's) voluntary switches per event", median),
    ("events_others_nonvoluntary", "events: other threads' non-voluntary switches per event",
     median),
    ("events_allocs", "events: allocations per event (malloc, calloc, realloc, aligned)", median),
    ("events_frees", "events: frees per event", median),
    ("events_alloc_bytes", "events: bytes asked for per event", median),
    ("events_lines_lost", "events: lines lost of %d" % EVENTS, max),
    ("churn_rss_growth_kb", "churn: VmRSS growth over the other players (kB)", median),
    ("churn_lines_lost", "churn: lines lost", max),
    ("churn_switches_per_change",
     "churn: context switches per other name's change of owner (all threads)", median),
]


def fmt(x):
    if isinstance(x, float):
        if x != x:
            return "n/a"
        if abs(x) >= 100:
            return "%.0f" % x
        return "%.3g" % x
    return str(x)


def table_for(results, names):
    head = "| figure | " + " | ".join(names) + " | " + " | ".join(
        "%s / floor" % n for n in names if n != "floor") + " |\n"
    head += "|---" * (1 + len(names) + len(names) - 1) + "|\n"
    body = ""
    for key, label, agg in ROWS:
        if key == "latency_p99":
            data = {n: percentile(v, 99) for n, v in results.get("latency_us", {}).items()}
        else:
            data = {n: agg(v) for n, v in results.get(key, {}).items() if v}
        if not data:
            continue
        cells = [fmt(data.get(n, float("nan"))) for n in names]
        floor = data.get("floor")
        ratios = []
        for n in names:
            if n == "floor":
                continue
            v = data.get(n)
            ratios.append("%.2f" % (v / floor) if floor and v is not None and v == v else "")
        body += "| %s | %s | %s |\n" % (label, " | ".join(cells), " | ".join(ratios))
    return head + body


def syscall_table(results, names):
    """Calls per event by syscall, failed ones in brackets, as strace and perf stat counted them;
    empty without the events step."""
    columns = []  # (heading, {syscall: (calls, failed)})
    for n in names:
        for key, how in (("events_syscall_table", "strace"),
                         ("events_untraced_syscall_table", "untraced")):
            samples = results.get(key, {}).get(n)
            if samples:
                columns.append(("%s, %s" % (n, how), samples[-1]))
    if not columns:
        return ""
    syscalls = sorted({s for _, t in columns for s in t},
                      key=lambda s: (-max(t.get(s, (0, 0))[0] for _, t in columns), s))
    out = ("\nSyscalls per event over %d events (strace -c attached; perf stat on tracepoints, "
           "untraced); failed ones in brackets:\n\n" % EVENTS)
    out += "| syscall | " + " | ".join(h for h, _ in columns) + " |\n"
    out += "|---" * (1 + len(columns)) + "|\n"
    for syscall in syscalls:
        cells = []
        for _, t in columns:
            calls, failed = t.get(syscall, (0, 0))
            cell = fmt(calls / EVENTS) if calls else ""
            if failed:
                cell += " (%s)" % fmt(failed / EVENTS)
            cells.append(cell)
        out += "| %s | %s |\n" % (syscall, " | ".join(cells))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ours", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--playerctl", default="")
    ap.add_argument("--strace", default="", help="strace, for the events step's syscalls")
    ap.add_argument("--alloc-count", default="", help="bench/alloc_count.c built as a .so")
    ap.add_argument("--perf", default="", help="perf, for the events step's untraced syscalls")
    ap.add_argument("--out", required=True)
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--only", default="", help="comma-separated steps, e.g. startup,burst")
    args = ap.parse_args()
    bench = Bench(args)
    bench.run()


if __name__ == "__main__":
    main()
