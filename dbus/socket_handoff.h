#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbus/error.h"
#include "dbus/fd.h"
#include "dbus/transport.h"

namespace dbus {

// Who reads a connection's socket when: the holder, the reader thread, the timer and the
// wake-ups. The design is at the head of socket_handoff.cpp.
//
// The hand-off reads nothing itself: its holder calls back into the client, a type with
//   SocketHandoff::Read readNow();    // one read without waiting, every whole message dispatched
//   void flush();                     // writes what the socket takes now of what waits
//   bool waiting() const;             // something waits to be sent (no lock)
//   void fault(const std::string&);   // ends the connection by a fault of ours (no lock held)
// called with no lock held, through templates, so that a call's wait and a signal's take pay no
// indirect call. The hand-off's state lies under the client's mutex, beside the client's own:
// what a wait waits for (`done`) is asked under it. Every function that needs it takes the lock.
class SocketHandoff {
  public:
    using Clock = std::chrono::steady_clock;
    using Deadline = std::optional<Clock::time_point>;  // none: no limit
    using Lock = std::unique_lock<std::mutex>;

    // Nobody, a thread of the program that waits on the connection (a consumer), the reader
    // thread, or nobody while a thread that took a signal keeps it.
    enum class Holder { None, Consumer, Reader, Kept };
    struct State {
        Holder holder;
        int wanting;  // consumers waiting to read
    };
    // What one read found: nothing, all that was there (the socket is empty now), or some.
    enum class Read { Nothing, All, Some };

    SocketHandoff(std::mutex& mutex, Transport& transport);
    // Ends the hand-off and joins the reader thread.
    ~SocketHandoff();
    SocketHandoff(const SocketHandoff&) = delete;
    SocketHandoff& operator=(const SocketHandoff&) = delete;

    // Starts the reader thread, which calls back into `client` while it holds the socket, until
    // the end.
    template <class Client>
    void start(Client& client) {
        reader_ = std::thread([this, &client] { readerLoop(client); });
    }

    // Until `done` holds, the hand-off ends or the deadline passes: reads the socket on this
    // thread whenever it may, else waits for whoever reads it. `done` is asked under the lock,
    // perhaps more than once after it first holds. With `keep`, a socket this thread read is
    // kept (Holder::Kept) rather than released when done.
    template <class Client, class Done>
    void readUntil(Lock& lock, Client& client, Done done, const Deadline& deadline, bool keep);
    // This thread keeps the socket.
    bool keepsIt(const Lock& lock) const;
    // The keeper lets go: nobody holds the socket.
    void release(Lock& lock);

    // The end, once: false when it had come already. Then wakeAll(), with the lock let go.
    bool end(const Lock& lock);
    bool ended(const Lock& lock) const {
        held(lock);
        return ended_;
    }
    // Wakes the consumers waiting for what a holder read (a reply, a signal, bytes gone, the end)
    // and, for the end, the reader thread.
    void changed() { changed_.notify_all(); }
    void wakeAll();

    State state(const Lock& lock) const {
        held(lock);
        return State{holder_, wanting_};
    }

    // From now on whoever sleeps in poll on the socket also polls `fd` with no events; on its
    // first error or hang-up `onHangUp` runs once, on that thread, with no lock held.
    void watchHangUp(int fd, std::function<void()> onHangUp);

    // Held by a thread that keeps the socket while it blocks on anything else: the socket is let
    // go when the guard is made. In debug builds a wait of the thread while away is caught.
    class Away {
      public:
        explicit Away(SocketHandoff& handoff);
        ~Away();
        Away(const Away&) = delete;
        Away& operator=(const Away&) = delete;

      private:
        SocketHandoff& handoff_;
    };

  private:
    // The lock passed is the one over this state.
    void held(const Lock& lock) const {
        assert(lock.owns_lock() && lock.mutex() == &mutex_);
        (void)lock;
    }
    // Waits until this thread may read the socket (true) or `done` holds, the end has come or
    // the deadline has passed (false; *late says which).
    template <class Client, class Done>
    bool acquire(Lock& lock, Client& client, Done done, const Deadline& deadline, bool* late);
    // Nobody holds or wants the socket: make sure the reader thread takes it in time.
    void unattended(const Lock& lock);
    // holder_ changes here, with who may read (reading_) beside it.
    void becomeHolder(const Lock& lock, Holder holder);
    bool isAway(const Lock& lock) const;
    void armTimer(const Lock& lock, std::chrono::nanoseconds delay);
    // The hand-over timer fired: true when the reader thread now holds the socket.
    bool timerFired(const Lock& lock);
    void kickReader();
    static void signalEventFd(const Fd& fd);
    static void drainEventFd(const Fd& fd);

    // The holder's side, without the lock.
    // One step: reads what is there, or sleeps in poll until input, room for what waits to be
    // sent, a hang-up of the watched fd or a wake-up comes, and then reads. A wait for a signal
    // has no deadline, so idle costs no wake-up. False when the deadline passed first.
    template <class Client>
    bool step(Client& client, const Deadline& deadline);
    // One read: false when nothing was there.
    template <class Client>
    bool readNow(Client& client);
    // The watched fd reported an error or hang-up: the callback, once.
    void hungUp(int fd);
    template <class Client>
    void readerLoop(Client& client);

    std::mutex& mutex_;
    Transport& transport_;
    std::condition_variable
        changed_;  // the socket freed, a reply or signal in, bytes gone, the end
    bool ended_ = false;
    Holder holder_ = Holder::None;
    std::thread::id keeper_;          // with Holder::Kept: the thread that keeps the socket
    int wanting_ = 0;                 // consumers inside acquire()
    bool kicked_ = false;             // the reader thread has been asked to hand the socket back
    bool woken_ = false;              // the consumer that holds the socket has been woken by wake_
    bool timerArmed_ = false;         // the hand-over timer is set
    Clock::time_point lastRelease_;   // when the socket was last unattended
    std::function<void()> onHangUp_;  // for watch_
    std::vector<std::thread::id> away_;  // threads inside an Away (kept in debug builds)
    // The fd whose hang-up is watched, or -1: read without the lock by whoever polls, changed
    // under it.
    std::atomic<int> watch_{-1};
    // The thread that may read the socket, for the debug builds' check that only it does.
    std::atomic<std::thread::id> reading_{};
    bool drained_ = false;  // the holder's last read left the socket empty: it polls first

    Fd kick_;   // eventfd: asks the reader thread to hand the socket back, or to stop
    Fd timer_;  // timerfd: armed while no consumer reads, so the reader thread takes over
    Fd wake_;   // eventfd: asks a consumer asleep on the socket to poll for room too
    std::thread reader_;
};

// On the way of every call and take: inline, as the templates that call them.
inline bool SocketHandoff::keepsIt(const Lock& lock) const {
    held(lock);
    return holder_ == Holder::Kept && keeper_ == std::this_thread::get_id();
}

inline bool SocketHandoff::isAway(const Lock& lock) const {
    held(lock);
    return std::find(away_.begin(), away_.end(), std::this_thread::get_id()) != away_.end();
}

inline void SocketHandoff::becomeHolder(const Lock& lock, Holder holder) {
    held(lock);
    // Never two readers: a thread becomes the one that reads only when nobody reads.
    assert(holder == Holder::None || holder == Holder::Kept ||
           reading_.load(std::memory_order_relaxed) == std::thread::id());
    holder_ = holder;
    reading_.store(holder == Holder::Consumer || holder == Holder::Reader
                       ? std::this_thread::get_id()
                       : std::thread::id(),
                   std::memory_order_relaxed);
}

template <class Client, class Done>
bool SocketHandoff::acquire(Lock& lock, Client& client, Done done, const Deadline& deadline,
                            bool* late) {
    held(lock);
    // A thread that blocks elsewhere has let go, and must not read meanwhile.
    assert(!isAway(lock));
    ++wanting_;
    bool got = false;
    for (;;) {
        if (ended_ || done()) break;
        if (holder_ == Holder::None || holder_ == Holder::Kept) {
            becomeHolder(lock, Holder::Consumer);
            woken_ = false;
            got = true;
            break;
        }
        if (holder_ == Holder::Reader && !kicked_) {
            kicked_ = true;
            kickReader();
        }
        if (holder_ == Holder::Consumer && !woken_ && client.waiting()) {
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
    assert(wanting_ >= 0);
    // Done without the socket, perhaps just after the reader thread handed it over for us.
    if (!got) unattended(lock);
    return got;
}

template <class Client, class Done>
void SocketHandoff::readUntil(Lock& lock, Client& client, Done done, const Deadline& deadline,
                              bool keep) {
    held(lock);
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
        if (!holding && !(holding = acquire(lock, client, done, deadline, &late))) continue;
        woken_ = false;
        lock.unlock();
        late = !step(client, deadline);
        lock.lock();
    }
    if (!holding) return;
    if (keep && wanting_ == 0 && !ended_) {
        // Only the thread that held keeps.
        assert(reading_.load(std::memory_order_relaxed) == std::this_thread::get_id());
        becomeHolder(lock, Holder::Kept);
        keeper_ = std::this_thread::get_id();
    } else {
        release(lock);
    }
}

template <class Client>
bool SocketHandoff::readNow(Client& client) {
    // Only the holder reads.
    assert(reading_.load(std::memory_order_relaxed) == std::this_thread::get_id());
    Read read = client.readNow();
    drained_ = read != Read::Some;
    return read != Read::Nothing;
}

template <class Client>
bool SocketHandoff::step(Client& client, const Deadline& deadline) {
    try {
        // After a read that left the socket empty, try no read that is known to come back
        // empty: sleep in poll first.
        if (!drained_ && readNow(client)) return true;
        int timeout = -1;  // a wait for a signal has no deadline, so idle costs no wake-up
        if (deadline) {
            timeout = millisecondsUntil(*deadline);
            if (timeout == 0) return false;
        }
        if (client.waiting()) client.flush();
        Transport::For what = client.waiting() ? Transport::For::Both : Transport::For::Input;
        int watch = watch_.load(std::memory_order_relaxed);
        Transport::Woken woken = transport_.wait(what, timeout, watch, wake_.get());
        if (woken.timedOut) return false;
        if (woken.wake) drainEventFd(wake_);
        if (woken.watch) hungUp(watch);
        if (woken.input) readNow(client);
        if (woken.output) client.flush();
    } catch (const std::exception& e) {
        // Bytes we could not take, fds cut short, a poll that failed: our end, not the bus's.
        client.fault(e.what());
    }
    return true;
}

template <class Client>
void SocketHandoff::readerLoop(Client& client) {
    // However the thread leaves, it no longer holds the socket, so no consumer waits for it.
    struct OffDuty {
        SocketHandoff& h;
        ~OffDuty() {
            {
                Lock lock(h.mutex_);
                if (h.holder_ != Holder::Reader) return;
                h.becomeHolder(lock, Holder::None);
            }
            h.changed_.notify_all();
        }
    } offDuty{*this};
    // Without this thread nobody would read the socket while the program is busy: end instead.
    auto pollFailed = [&] { client.fault(systemErrorText("poll", errno)); };
    pollfd asleep[2] = {{timer_.get(), POLLIN, 0}, {kick_.get(), POLLIN, 0}};
    for (;;) {
        // Off duty: sleep until no consumer has read for a while, or the end.
        if (::poll(asleep, 2, -1) < 0 && errno != EINTR) return pollFailed();
        drainEventFd(kick_);
        {
            Lock lock(mutex_);
            if (ended_) return;
            if (!timerFired(lock)) continue;
        }
        // On duty: read, and write what waits, until a consumer asks for the socket back.
        for (;;) {
            bool out = client.waiting();
            int watch = watch_.load(std::memory_order_relaxed);
            pollfd onDuty[3] = {
                {transport_.fd(), static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0},
                {kick_.get(), POLLIN, 0},
                {watch, 0, 0}};
            if (::poll(onDuty, watch >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) return pollFailed();
            if (watch >= 0 && onDuty[2].revents) hungUp(watch);
            if (onDuty[1].revents) {
                drainEventFd(kick_);
                Lock lock(mutex_);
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
                if (ready & ~POLLOUT) readNow(client);
                if (ready & POLLOUT) client.flush();
            } catch (const std::exception& e) {
                // Bytes we could not take, fds cut short: our end, not the bus's.
                client.fault(e.what());
            }
            Lock lock(mutex_);
            if (ended_) return;
        }
    }
}

}  // namespace dbus
