// Who reads the socket when: the threads of a connection and the socket's hand-off between them
//
// One thread at a time reads the socket: the holder (holder_). It is nobody (None), a consumer (a
// thread of the program inside call() or takeFrom(), waiting for its reply or for a signal), the
// reader thread (Reader), or nobody for now because a consumer keeps it (Kept). Only the holder
// reads (step(), readNow()), and what it reads the client, the connection, dispatches
// (connection.cpp): replies to the calls that wait for them, signals that one of our rules stands
// for into the queue, calls from peers answered. The hand-off calls back into it for nothing else
// but to write what waits (flush) and to end on a fault of ours.
//
// Why so. With one reader thread for everything, every reply and every signal would cross from
// that thread to the one that waits for it: a wake-up of another thread per message, which made
// start-up 1.6 times the floor's and costs the context switches per line that the bench counts.
// With consumers alone reading, nobody would read while the program is busy between two waits
// (writing a line to a bar that reads slowly, say): the daemon would keep our signals and, at
// its limit, drop them or the connection. So consumers read while they wait, and the reader
// thread takes over when the socket has gone unread for kHandOver.
//
// The transitions, all under the connection's mutex (mutex_ here; the lock order is where it is
// declared, in connection.h; none is held across a wait in poll):
// - acquire (a consumer wants to read): it counts itself in wanting_. If nobody holds the
//   socket, or it is kept, it becomes the holder. If the reader thread holds it, it asks for it
//   back once (kicked_, a write to the eventfd kick_) and waits on changed_; if another consumer
//   holds it, it waits on changed_ for the release, and wakes that consumer once (woken_, the
//   eventfd wake_) when something waits to be sent, so that it polls for room too. It leaves
//   when it holds the socket, when what it waits for has come (read by another holder), or at
//   the end.
// - release (a consumer is done): nobody holds the socket. If consumers want it they are woken
//   and one takes it; else the socket is unattended.
// - keep (a consumer is done with a take that gave it a signal, or with a call it made while it
//   kept the socket; nobody else wants it): the socket is Kept by that thread (keeper_), and no
//   timer is armed. The calls that the signal causes read on at once, and the thread's next take
//   holds the socket again: an event costs no timer and wakes no other thread. Before the keeper
//   blocks on anything else it holds an Away, which lets go (the socket becomes unattended);
//   any other consumer that wants the socket takes it.
// - unattended (nobody holds, nobody wants): lastRelease_ is now, and the timerfd timer_ is
//   armed for kHandOver unless it is armed already, so it is set at most once per kHandOver
//   however often the socket changes hands. A consumer that leaves acquire() without the socket
//   goes through here too, since a release may have skipped it while it still wanted.
// - the timer fires (the reader thread, off duty, polls timer_ and kick_): if somebody holds,
//   keeps or wants the socket, nothing happens (their release arms the timer again); if the last
//   release is less than kHandOver ago, the timer is armed for the rest; else the reader thread
//   becomes the holder.
// - on duty the reader thread polls the socket and kick_, reading as input comes. A kick while
//   a consumer wants: it releases the socket to the consumers and goes off duty.
// - end(): ended_ is set (the connection, the one place where it ends, says why, fails the
//   waiting calls and closes the queue), consumers are woken (changed_) and the reader thread
//   too (kick_).
//   A consumer asleep in poll on the socket wakes by the socket's end: the EOF that ended the
//   connection, or close()'s shutdown.
// - a call's deadline (the connection's timeout after it began): it covers the sending and the
//   reply, and it is looked at between any two steps of its wait, however busy the socket is. A
//   consumer in a call that waits on changed_ wakes at it (wait_until) and leaves acquire(); one
//   that holds the socket polls it for what is left. Either way the call fails, and a holder
//   releases the socket as after any read. A take has no deadline, so a program waiting for a
//   signal sleeps with no timer at all.
// - the hang-up watch (watchHangUp): whoever sleeps in poll on the socket, consumer or reader
//   thread on duty, polls watch_ too, with no events; its report runs the callback on that
//   thread with no lock held, once, and clears watch_. The reader thread off duty does not poll
//   it: whoever takes the socket next does, and a hang-up stays reported until seen.
//
// What that guarantees:
// - Never two readers: holder_ changes only under mutex_, and only the holder reads (debug
//   builds check it where the socket is read, and that only the holder keeps).
// - Never left unread for long: every path into "nobody holds, nobody wants" goes through
//   unattended(), and a firing timer either hands the socket to the reader thread or finds a
//   holder, whose release arms it again. Input waits at most about kHandOver, plus a wake-up, for
//   a reader; while the socket is kept, until the keeper reads on or holds an Away.
// - Idle costs no wake-up: a program waiting for a signal holds the socket and sleeps in poll
//   on it; while somebody holds the socket the timer is not set again (a timer set before
//   fires once and finds the holder), so the reader thread sleeps in poll too.
// - The end reaches every state: consumers find ended_ when woken, the reader thread returns
//   when kicked, and a holder asleep on the socket sees its end. The reader thread lets go of
//   the socket however it leaves, and a poll that fails on it ends the connection.
//
// Why kHandOver is 5 ms: long against the microseconds a program spends between a reply and its
// next call or wait, so the timer almost never finds the socket unattended and the reader thread
// almost never wakes; short against what the socket's buffers and the daemon's queue for us hold
// while nobody reads.
//
// Sending never waits (sender.h): what the socket does not take at once waits in the outgoing
// queue, and whoever holds the socket polls for room as well as for input while anything waits,
// and writes as room comes; a consumer asleep on the socket is woken (wake_) to poll for room
// when another thread's bytes wait. A daemon that stops reading us still ends in the fatal stop:
// our call waits behind the answers, which the queue's bound holds, until its deadline.

#include "dbus/socket_handoff.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace dbus {

namespace {

// How long the socket may go unattended before the reader thread takes it (see above).
constexpr std::chrono::nanoseconds kHandOver = std::chrono::milliseconds(5);

Fd makeFd(int fd, const char* what) {
    if (fd < 0) throw Error(systemErrorText(what, errno));
    return Fd(fd);
}

}  // namespace

SocketHandoff::SocketHandoff(std::mutex& mutex, Transport& transport)
    : mutex_(mutex),
      transport_(transport),
      kick_(makeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")),
      timer_(makeFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd")),
      wake_(makeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {}

SocketHandoff::~SocketHandoff() {
    {
        Lock lock(mutex_);
        ended_ = true;
    }
    kickReader();
    if (reader_.joinable()) reader_.join();
}

void SocketHandoff::signalEventFd(const Fd& fd) {
    uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof one);
}

void SocketHandoff::drainEventFd(const Fd& fd) {
    uint64_t count;
    (void)!::read(fd.get(), &count, sizeof count);
}

void SocketHandoff::release(Lock& lock) {
    held(lock);
    // Only the thread that reads or keeps the socket lets it go.
    assert(reading_.load(std::memory_order_relaxed) == std::this_thread::get_id() || keepsIt(lock));
    becomeHolder(lock, Holder::None);
    if (wanting_ > 0) {
        changed_.notify_all();
    } else {
        unattended(lock);
    }
}

void SocketHandoff::unattended(const Lock& lock) {
    held(lock);
    if (ended_ || holder_ != Holder::None || wanting_ > 0) return;
    // The timer is armed at most once per hand-over time however often the socket changes
    // hands; the reader thread looks at lastRelease_ when it fires.
    lastRelease_ = Clock::now();
    if (!timerArmed_) armTimer(lock, kHandOver);
}

bool SocketHandoff::timerFired(const Lock& lock) {
    held(lock);
    uint64_t count;
    if (::read(timer_.get(), &count, sizeof count) != sizeof count) return false;
    timerArmed_ = false;
    if (holder_ != Holder::None || wanting_ > 0) return false;  // a consumer reads or keeps
    auto idle = Clock::now() - lastRelease_;
    if (idle < kHandOver) {
        // Released again since the timer was set: wait out the rest.
        armTimer(lock, kHandOver - idle);
        return false;
    }
    becomeHolder(lock, Holder::Reader);
    return true;
}

bool SocketHandoff::end(const Lock& lock) {
    held(lock);
    if (ended_) return false;
    ended_ = true;
    return true;
}

void SocketHandoff::wakeAll() {
    changed_.notify_all();
    kickReader();
}

SocketHandoff::Away::Away(SocketHandoff& handoff) : handoff_(handoff) {
    Lock lock(handoff_.mutex_);
    if (handoff_.keepsIt(lock)) handoff_.release(lock);
#ifndef NDEBUG
    handoff_.away_.push_back(std::this_thread::get_id());
#endif
}

SocketHandoff::Away::~Away() {
#ifndef NDEBUG
    Lock lock(handoff_.mutex_);
    // Nothing kept while away: the reader thread covered the socket.
    assert(!handoff_.keepsIt(lock));
    auto it = std::find(handoff_.away_.begin(), handoff_.away_.end(), std::this_thread::get_id());
    if (it != handoff_.away_.end()) handoff_.away_.erase(it);
#endif
}

void SocketHandoff::watchHangUp(int fd, std::function<void()> onHangUp) {
    {
        Lock lock(mutex_);
        onHangUp_ = std::move(onHangUp);
        watch_.store(fd, std::memory_order_relaxed);
    }
    // On duty, the reader thread sleeps in a poll that does not hold fd yet.
    kickReader();
}

void SocketHandoff::hungUp(int fd) {
    std::function<void()> onHangUp;
    {
        Lock lock(mutex_);
        if (watch_.load(std::memory_order_relaxed) != fd) return;  // replaced meanwhile
        watch_.store(-1, std::memory_order_relaxed);
        onHangUp = std::move(onHangUp_);
        onHangUp_ = nullptr;
    }
    if (onHangUp) onHangUp();
}

void SocketHandoff::kickReader() {
    signalEventFd(kick_);
}

void SocketHandoff::armTimer(const Lock& lock, std::chrono::nanoseconds delay) {
    held(lock);
    itimerspec spec{};
    spec.it_value.tv_sec = delay.count() / 1'000'000'000;
    spec.it_value.tv_nsec = std::max<long>(delay.count() % 1'000'000'000, 1);
    ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
    timerArmed_ = true;
}

}  // namespace dbus
