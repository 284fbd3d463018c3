#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbus/match_rule.h"
#include "dbus/message.h"

namespace dbus {

// The bus daemon's word that a name changed owner: its NameOwnerChanged signal's arguments.
struct NameOwnerChange {
    std::string name;
    std::string oldOwner;
    std::string newOwner;  // empty when the name lost its owner
};

// A NameOwnerChanged signal's arguments: what a queued signal keeps of the bus daemon's word.
// nullopt for any other message, for one that is not the daemon's own (its sender is set by the
// daemon, so no peer can pass for it), and for one whose arguments are not three strings.
std::optional<NameOwnerChange> nameOwnerChangeOf(const Message& signal);

// One received signal as the queue holds it: the subscription it came under and, for the bus
// daemon's NameOwnerChanged, the three names. Nothing else of the message is kept, so a queued
// signal costs the same few bytes whatever a peer put into it.
class Signal {
  public:
    explicit Signal(std::shared_ptr<const MatchRule> rule,
                    std::optional<NameOwnerChange> ownerChange = std::nullopt)
        : rule_(std::move(rule)), ownerChange_(std::move(ownerChange)) {}

    // The first of the connection's rules that the signal matched.
    const std::shared_ptr<const MatchRule>& rule() const { return rule_; }
    const std::optional<NameOwnerChange>& ownerChange() const { return ownerChange_; }

  private:
    std::shared_ptr<const MatchRule> rule_;
    std::optional<NameOwnerChange> ownerChange_;
};

class SignalQueue;

// Whoever fills a queue from a socket: a consumer that waits on the queue reads the socket itself
// while it waits, instead of being woken by another thread for every signal.
class SignalSource {
  public:
    virtual ~SignalSource() = default;
    virtual std::optional<Signal> takeFrom(SignalQueue& queue) = 0;
};

// A first-in, first-out queue of signals between the connection's reader and one consumer, with
// no limit on its length: push() never blocks the reader, and no signal is lost (each is taken
// on its own). What it holds is bounded by what the signals say, not by how many come:
// consecutive signals that carry nothing but the same rule are one entry with a count, and every
// change of owner of one name is counted into the entry of that name's first change that waits,
// which then holds the latest news. So a storm of properties signals costs one entry, and a name
// taken and dropped in a loop one, however long the consumer is held up; a name's changes still
// give as many takes as there were, each with its latest news.
class SignalQueue {
  public:
    // Called by the reader; never waits. Ignored once the queue is closed.
    void push(Signal signal);
    // Blocks until a signal can be taken (returned) or the queue is closed and empty (nullopt).
    std::optional<Signal> take();
    // Takes a signal if one is there, without waiting.
    std::optional<Signal> tryTake();
    // Whether a change of owner of `name` waits in the queue, and then whether the last such
    // change left it without an owner. Takes nothing.
    enum class OwnerNews { None, Lost, NewOwner };
    OwnerNews ownerNewsOf(std::string_view name) const;
    // Lets take() read through `source` while it waits.
    void attach(std::weak_ptr<SignalSource> source);
    // After close(), what is queued can still be taken; then take() returns nullopt.
    void close();

    size_t size() const;     // signals waiting
    size_t entries() const;  // what holds them: runs of alike signals
    bool closed() const;

  private:
    struct Run {
        Signal signal;
        size_t count;  // at least 1
    };

    std::weak_ptr<SignalSource> source_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    // The runs, oldest first, in a ring that keeps its room: a queue that empties and fills a
    // signal at a time allocates nothing (a deque takes and gives back a block every few
    // signals). Room for more than kKeptRuns is given back once the queue is empty.
    static constexpr size_t kKeptRuns = 16;
    Run& front() { return *ring_[head_]; }
    Run& back() { return *ring_[(head_ + runs_ - 1) % ring_.size()]; }
    // The run pushed as the `seq`-th (counted over the queue's life), which still waits.
    Run& run(uint64_t seq);
    const Run& run(uint64_t seq) const;
    void pushBack(Run run);
    void popFront();
    std::vector<std::optional<Run>> ring_;
    size_t head_ = 0;
    size_t runs_ = 0;
    size_t size_ = 0;
    uint64_t frontSeq_ = 0;  // the seq of front()
    // For each name whose change of owner waits, the seq of its run: one run a name.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>{}(name);
        }
    };
    std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>> owners_;
    bool closed_ = false;
};

}  // namespace dbus
