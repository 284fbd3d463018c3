// Who reads the socket when: the threads of a connection and the socket's hand-off between them
//
// One thread at a time reads the socket: the holder (holder_). It is nobody (None), a consumer (a
// thread of the program inside call() or takeFrom(), waiting for its reply or for a signal), the
// connection's reader thread (Reader), or nobody for now because a consumer keeps it (Kept). Only
// the holder reads (step(), readNow()), and it dispatches whatever it reads (connection.cpp):
// replies to the calls that wait for them, signals that one of our rules stands for into the
// queue, calls from peers answered.
//
// Why so. With one reader thread for everything, every reply and every signal would cross from
// that thread to the one that waits for it: a wake-up of another thread per message, which made
// start-up 1.6 times the floor's and costs the context switches per line that the bench counts.
// With consumers alone reading, nobody would read while the program is busy between two waits
// (writing a line to a bar that reads slowly, say): the daemon would keep our signals and, at
// its limit, drop them or the connection. So consumers read while they wait, and the reader
// thread takes over when the socket has gone unread for kHandOver.
//
// The transitions, all under mutex_ (the lock order is at the head of connection.cpp: the
// sender's lock, then mutex_, then the signal queue's; none is held across a wait in poll):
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
// - end(): ended_ is set (and why: the one place where the connection ends), waiting calls
//   fail, the queue is closed, consumers are woken (changed_) and the reader thread too (kick_).
//   A consumer asleep in poll on the socket wakes by the socket's end: the EOF that ended the
//   connection, or close()'s shutdown.
// - a call's deadline (timeout_ after it began): it covers the sending and the reply, and it is
//   looked at between any two steps of its wait, however busy the socket is. A consumer in a call
//   that waits on changed_ wakes at it (wait_until) and leaves acquire(); one that holds the
//   socket polls it for what is left. Either way the call fails, and a holder releases the socket
//   as after any read. A take has no deadline, so a program waiting for a signal sleeps with no
//   timer at all.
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

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "dbus/connection.h"
#include "dbus/error.h"

namespace dbus {

namespace {

// How long the socket may go unattended before the reader thread takes it (see above).
constexpr std::chrono::nanoseconds kHandOver = std::chrono::milliseconds(5);

void signalEventFd(const Fd& fd) {
    uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof one);
}

void drainEventFd(const Fd& fd) {
    uint64_t count;
    (void)!::read(fd.get(), &count, sizeof count);
}

}  // namespace

bool Connection::keepsIt() const {
    return holder_ == Holder::Kept && keeper_ == std::this_thread::get_id();
}

bool Connection::isAway() const {
    return std::find(away_.begin(), away_.end(), std::this_thread::get_id()) != away_.end();
}

void Connection::becomeHolder(Holder holder) {
    holder_ = holder;
    reading_.store(holder == Holder::Consumer || holder == Holder::Reader
                       ? std::this_thread::get_id()
                       : std::thread::id(),
                   std::memory_order_relaxed);
}

template <class Done>
bool Connection::acquire(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline,
                         bool* late) {
    // A thread that blocks elsewhere has let go, and must not read meanwhile.
    assert(!isAway());
    ++wanting_;
    bool got = false;
    for (;;) {
        if (ended_ || done()) break;
        if (holder_ == Holder::None || holder_ == Holder::Kept) {
            becomeHolder(Holder::Consumer);
            woken_ = false;
            got = true;
            break;
        }
        if (holder_ == Holder::Reader && !kicked_) {
            kicked_ = true;
            kickReader();
        }
        if (holder_ == Holder::Consumer && !woken_ && sender_.waiting()) {
            // It fell asleep before our bytes waited: it polls for room only once woken.
            woken_ = true;
            signalEventFd(wake_);
        }
        if (!deadline) {
            changed_.wait(lock);
        } else if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout) {
            *late = !done();
            if (*late) break;
        }
    }
    --wanting_;
    // Done without the socket, perhaps just after the reader thread handed it over for us.
    if (!got) unattended();
    return got;
}

template <class Done>
void Connection::readUntil(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline,
                           bool keep) {
    bool holding = false;
    bool late = false;
    bool first = true;
    while (!done()) {
        // Nothing more comes once the connection has ended (a queue that nobody closes).
        if (ended_ || late) break;
        // A deadline holds however busy the socket is: a step that read something does not
        // look at the clock.
        if (!first && deadline && Clock::now() >= *deadline) break;
        first = false;
        if (!holding && !(holding = acquire(lock, done, deadline, &late))) continue;
        woken_ = false;
        lock.unlock();
        late = !step(deadline);
        lock.lock();
    }
    if (!holding) return;
    if (keep && wanting_ == 0 && !ended_) {
        // Only the thread that held keeps.
        assert(reading_.load(std::memory_order_relaxed) == std::this_thread::get_id());
        becomeHolder(Holder::Kept);
        keeper_ = std::this_thread::get_id();
    } else {
        release(lock);
    }
}

void Connection::release(std::unique_lock<std::mutex>&) {
    becomeHolder(Holder::None);
    if (wanting_ > 0) {
        changed_.notify_all();
    } else {
        unattended();
    }
}

void Connection::unattended() {
    if (ended_ || holder_ != Holder::None || wanting_ > 0) return;
    // The timer is armed at most once per hand-over time however often the socket changes
    // hands; the reader thread looks at lastRelease_ when it fires.
    lastRelease_ = Clock::now();
    if (!timerArmed_) armTimer(kHandOver);
}

Connection::Away::Away(Connection& connection) : connection_(connection) {
    std::unique_lock lock(connection_.mutex_);
    if (connection_.keepsIt()) connection_.release(lock);
#ifndef NDEBUG
    connection_.away_.push_back(std::this_thread::get_id());
#endif
}

Connection::Away::~Away() {
#ifndef NDEBUG
    std::lock_guard lock(connection_.mutex_);
    // Nothing kept while away: the reader thread covered the socket.
    assert(!connection_.keepsIt());
    auto it =
        std::find(connection_.away_.begin(), connection_.away_.end(), std::this_thread::get_id());
    if (it != connection_.away_.end()) connection_.away_.erase(it);
#endif
}

void Connection::readerLoop() {
    // However the thread leaves, it no longer holds the socket, so no consumer waits for it.
    struct OffDuty {
        Connection& c;
        ~OffDuty() {
            {
                std::lock_guard lock(c.mutex_);
                if (c.holder_ != Holder::Reader) return;
                c.becomeHolder(Holder::None);
            }
            c.changed_.notify_all();
        }
    } offDuty{*this};
    // Without this thread nobody would read the socket while the program is busy: end instead.
    auto pollFailed = [this] { end(systemErrorText("poll", errno), Ending::ByFault); };
    pollfd asleep[2] = {{timer_.get(), POLLIN, 0}, {kick_.get(), POLLIN, 0}};
    uint64_t count;
    for (;;) {
        // Off duty: sleep until no consumer has read for a while, or the end.
        if (::poll(asleep, 2, -1) < 0 && errno != EINTR) return pollFailed();
        drainEventFd(kick_);
        {
            std::unique_lock lock(mutex_);
            if (ended_) return;
            if (::read(timer_.get(), &count, sizeof count) != sizeof count) continue;
            timerArmed_ = false;
            if (holder_ != Holder::None || wanting_ > 0) continue;  // a consumer reads or keeps
            auto idle = Clock::now() - lastRelease_;
            if (idle < kHandOver) {
                // Released again since the timer was set: wait out the rest.
                armTimer(kHandOver - idle);
                continue;
            }
            becomeHolder(Holder::Reader);
        }
        // On duty: read, and write what waits, until a consumer asks for the socket back.
        for (;;) {
            bool out = sender_.waiting();
            int watch = watch_.load(std::memory_order_relaxed);
            pollfd onDuty[3] = {
                {transport_.fd(), static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0},
                {kick_.get(), POLLIN, 0},
                {watch, 0, 0}};
            if (::poll(onDuty, watch >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) return pollFailed();
            if (watch >= 0 && onDuty[2].revents) hungUp(watch);
            if (onDuty[1].revents) {
                drainEventFd(kick_);
                std::unique_lock lock(mutex_);
                kicked_ = false;
                if (ended_) return;
                if (wanting_ > 0) {
                    release(lock);
                    break;
                }
            }
            short ready = onDuty[0].revents;
            if (ready == 0) continue;
            try {
                // Read first, so that a socket's end is read as such.
                if (ready & ~POLLOUT) readNow();
                if (ready & POLLOUT) flush();
            } catch (const std::exception& e) {
                // Bytes we could not take, fds cut short: our end, not the bus's.
                end(e.what(), Ending::ByFault);
            }
            std::unique_lock lock(mutex_);
            if (ended_) return;
        }
    }
}

bool Connection::step(const Deadline& deadline) {
    try {
        // After a read that left the socket empty, try no read that is known to come back
        // empty: sleep in poll first.
        if (!drained_ && readNow()) return true;
        int timeout = -1;  // a wait for a signal has no deadline, so idle costs no wake-up
        if (deadline) {
            timeout = millisecondsUntil(*deadline);
            if (timeout == 0) return false;
        }
        if (sender_.waiting()) flush();
        bool out = sender_.waiting();
        int watch = watch_.load(std::memory_order_relaxed);
        Transport::Woken woken = transport_.wait(out, timeout, watch, wake_.get());
        if (woken.timedOut) return false;
        if (woken.wake) drainEventFd(wake_);
        if (woken.watch) hungUp(watch);
        if (woken.input) {
            drained_ = false;
            readNow();
        }
        if (woken.output) flush();
    } catch (const std::exception& e) {
        // Bytes we could not take, fds cut short, a poll that failed: our end, not the bus's.
        end(e.what(), Ending::ByFault);
    }
    return true;
}

bool Connection::readNow() {
    // Only the holder reads.
    assert(reading_.load(std::memory_order_relaxed) == std::this_thread::get_id());
    InputBuffer::Room room = input_.room();
    std::optional<size_t> got = transport_.receiveNow(room.data, room.size, room.fds);
    if (!got) {
        drained_ = true;
        return false;
    }
    if (*got == 0) {
        end(input_.pending() == 0 ? "EOF" : "unexpected EOF", Ending::ByBus);
        return true;
    }
    // Less than there was room for: the socket had no more just now.
    drained_ = *got < room.size;
    input_.received(*got);
    // The last message read is given up with `framed`, before the next read looks for room.
    InputBuffer::Framed framed;
    while (input_.next(framed)) dispatch(framed);
    return true;
}

void Connection::watchHangUp(int fd, std::function<void()> onHangUp) {
    {
        std::lock_guard lock(mutex_);
        onHangUp_ = std::move(onHangUp);
        watch_.store(fd, std::memory_order_relaxed);
    }
    // On duty, the reader thread sleeps in a poll that does not hold fd yet.
    kickReader();
}

void Connection::hungUp(int fd) {
    std::function<void()> onHangUp;
    {
        std::lock_guard lock(mutex_);
        if (watch_.load(std::memory_order_relaxed) != fd) return;  // replaced meanwhile
        watch_.store(-1, std::memory_order_relaxed);
        onHangUp = std::move(onHangUp_);
        onHangUp_ = nullptr;
    }
    if (onHangUp) onHangUp();
}

void Connection::kickReader() {
    signalEventFd(kick_);
}

void Connection::armTimer(std::chrono::nanoseconds delay) {
    itimerspec spec{};
    spec.it_value.tv_sec = delay.count() / 1'000'000'000;
    spec.it_value.tv_nsec = std::max<long>(delay.count() % 1'000'000'000, 1);
    ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
    timerArmed_ = true;
}

Message Connection::finish(const Sender::Sent& sent, PendingCall* pending,
                           Clock::time_point deadline, const PreparedCall& call) {
    // Without a reply to wait for, the call is done once its bytes have gone.
    auto done = [&] { return pending ? pending->done : sender_.gone() >= sent.seq; };
    {
        std::unique_lock lock(mutex_);
        // A call made while this thread keeps the socket reads on it and keeps it again.
        bool keep = keepsIt();
        try {
            readUntil(lock, done, deadline, keep);
        } catch (...) {
            lock.unlock();
            abandon(sent);
            throw;
        }
        if (!done()) {
            std::string why = ended_ ? endReason_ : std::string();
            lock.unlock();
            abandon(sent);  // a late reply is dropped
            if (!why.empty()) throw Error(why);
            throw late(call);
        }
    }
    if (!pending) return {};
    if (!pending->error.empty()) throw Error(pending->error);
    if (pending->reply.type == MessageType::Error) {
        BodyReader args = pending->reply.reader();
        std::string name(pending->reply.errorName);
        if (args.peekType() == 's') throw Error(std::string(args.readString()), std::move(name));
        throw Error(name, name);
    }
    return std::move(pending->reply);
}

std::optional<Signal> Connection::takeFrom(SignalQueue& queue) {
    std::optional<Signal> signal;
    std::unique_lock lock(mutex_);
    // A signal once taken is kept, however often the condition is asked again. The socket is
    // kept with it, for the calls the signal causes.
    readUntil(
        lock,
        [&] {
            if (!signal) signal = queue.tryTake();
            return signal || queue.closed();
        },
        {}, true);
    if (!signal && keepsIt()) release(lock);
    if (!signal && faulted_) throw Error(endReason_);
    return signal;
}

}  // namespace dbus
