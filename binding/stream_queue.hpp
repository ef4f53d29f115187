// The streaming iterator's queue of libpyivx and the state its iterators share: the sinks on
// the USB event thread append whole sample instants, the iterators take them, wait for them,
// trim what a paused script did not take, and see the end of their stream. No Python here:
// the module (pyivx.cpp) calls it with or without the interpreter lock, as it says there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "libivx.h"
#include "thread_safety.hpp"

namespace ivx {
namespace binding {

// Values a queue keeps for a script that is not taking them. For a script that is iterating
// (waiting in next, or in it, or given the iterator, within the last ITERATING_MS) a queue
// holds up to QUEUE_SPACE: one transfer's values arrive within a few microseconds and can be
// more than QUEUE_LIMIT, and a loop that keeps up on average may be busy, or not scheduled,
// when they come. A script that comes back to next after a longer pause gets the first
// QUEUE_LIMIT values of it, as if the queue had held no more.
constexpr size_t QUEUE_LIMIT = 1024;
constexpr size_t QUEUE_SPACE = 16384;
constexpr int64_t ITERATING_MS = 100;
// A waiter that has been woken goes on taking for as long as values keep coming this often.
constexpr unsigned BURST_US = 50;

// Steady-clock milliseconds.
int64_t now_ms();

// One sample instant of the streamed instrument: A voltage, A current, B voltage, B current,
// the values of the signals that feed signal0_0, signal0_1, signal1_0 and signal1_1.
struct Item {
    value_t v[4];
};

// The four queues of the stream, kept as one queue of whole sample instants: a fixed ring, so
// the sinks never allocate, and an instant enters with its four values or not at all, so the
// queues always hold the same instants. The sinks append under Stream::push_mtx and the
// iterators copy items out under Stream::signal_mtx: a script taking items never competes
// with the thousands of appends of one transfer for the same lock. It takes push_mtx only
// for a moment, to move the front.
struct ItemQueue {
    Item v[QUEUE_SPACE];
    std::atomic<size_t> head{0}; // items taken so far; written under signal_mtx and push_mtx
    std::atomic<size_t> tail{0}; // items appended so far; written under push_mtx

    size_t size() const
    {
        return tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire);
    }
    // push_mtx held. False when the queue already holds `limit` items and x was dropped.
    bool push(const Item& x, size_t limit)
    {
        const size_t t = tail.load(std::memory_order_relaxed);
        if (t - head.load(std::memory_order_acquire) >= limit)
            return false;
        v[t % QUEUE_SPACE] = x;
        tail.store(t + 1, std::memory_order_release);
        return true;
    }
    // signal_mtx held, size() > k: the item k places behind the front.
    const Item& at(size_t k) const
    {
        return v[(head.load(std::memory_order_relaxed) + k) % QUEUE_SPACE];
    }
    // signal_mtx and push_mtx held.
    void pop(size_t n)
    {
        head.store(head.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }
    void clear() { head.store(tail.load(std::memory_order_acquire), std::memory_order_release); }
    // signal_mtx and push_mtx held: keeps the oldest n items at most.
    void trim(size_t n)
    {
        if (size() > n)
            tail.store(head.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }
};

// The iterator's shared state. The module allocates it once and never destroys it: the
// session's USB event thread outlives the interpreter and may still feed the queues while
// the process exits. Lock order: signal_mtx before push_mtx; push_value releases push_mtx
// before it takes signal_mtx.
struct Stream {
    std::condition_variable samples_available;
    Mutex signal_mtx; // the taking side of the queues, and the fields below
    Mutex push_mtx;   // the appending side: one sink at a time
    ItemQueue q;
    std::atomic<unsigned> waiting{0}; // iterators waiting in next
    // When the script last entered next, left a wait in it or was given a new iterator, in
    // steady-clock milliseconds.
    std::atomic<int64_t> last_next_ms{0};
    // The instant now arriving, value by value; bit k of pending_mask is set once its value
    // for queue k has come, last_k is the queue of the latest value.
    Item pending GUARDED_BY(push_mtx) = {};
    unsigned pending_mask GUARDED_BY(push_mtx) = 0;
    unsigned last_k GUARDED_BY(push_mtx) = 3;
    // The stream whose run may still deliver values (0: none), and the last stream that
    // ended with the number of items its iterator may still take.
    uint64_t live_id GUARDED_BY(signal_mtx) = 0;
    uint64_t drained_id GUARDED_BY(signal_mtx) = 0;
    size_t drain_left GUARDED_BY(signal_mtx) = 0;
    // The stream the module is ending (its run completes because it was cancelled), and the
    // stream that failed and whose iterator has not yet raised for it.
    uint64_t ending_id GUARDED_BY(signal_mtx) = 0;
    uint64_t failed_id GUARDED_BY(signal_mtx) = 0;

    // --- the sinks' side (USB event thread, with the device's m_state held) ---

    // The value of queue k (0 to 3: signal0_0 to signal1_1). The drivers hand over an
    // instant's values in queue order, so a value for a queue at or before the previous one
    // begins the next instant. An instant is queued once its four values have come: one whose
    // values did not all come (a capture took two of the signals, the run ended in its
    // middle) is dropped, so that no item pairs values of different instants or runs. A full
    // queue drops whole instants. The push that makes the queue non-empty wakes a waiting
    // iterator.
    void push_value(unsigned k, value_t sample) EXCLUDES(push_mtx, signal_mtx);
    // Before a run starts: values of an instant that an earlier run left unfinished never
    // complete an instant of this one.
    void forget_pending_instant() EXCLUDES(push_mtx);

    // --- the module's side (module mutex held) ---

    // Stream `id` starts: its iterator takes the queues from now on, an older one no more.
    void begin(uint64_t id) EXCLUDES(signal_mtx);
    // A script given its iterator now counts as iterating.
    void started() { last_next_ms.store(now_ms(), std::memory_order_relaxed); }
    // The module is ending stream `id`: its run's completion is not a failure.
    void ending(uint64_t id) EXCLUDES(signal_mtx);
    // Stream `id` has ended (`failed`: its run had completed by itself): its iterator takes
    // what is queued, at most QUEUE_LIMIT items, raises once if it failed, then stops.
    void ended(uint64_t id, bool failed) EXCLUDES(signal_mtx, push_mtx);
    // Empties the queues; the rest of an instant that is arriving is dropped too.
    void clear() EXCLUDES(signal_mtx, push_mtx);

    // --- the iterators' side ---

    // Entering next: a script back from a pause keeps, of what its stream queued meanwhile,
    // the oldest QUEUE_LIMIT items.
    void enter_next(uint64_t id) EXCLUDES(signal_mtx, push_mtx);
    // Moves up to `room` whole items of stream `id` into out: their count, 0 when the
    // iteration is over, -1 when the caller has to wait for values.
    long take(uint64_t id, Item* out, size_t room) EXCLUDES(signal_mtx, push_mtx);
    // Waits (a slice of slice_ms at most) for items of stream `id` and takes them, with the
    // rest of the transfer they came in. run_completed() says whether the stream's run has
    // completed; one that completed by itself failed and delivers nothing more.
    long wait_and_take(uint64_t id, Item* out, size_t room, unsigned slice_ms,
                       const std::function<bool()>& run_completed) EXCLUDES(signal_mtx, push_mtx);
    // Whether stream `id` failed and its iterator is yet to say so; true only once.
    bool take_failure(uint64_t id) EXCLUDES(signal_mtx);

private:
    bool script_iterating() const;
    long take_locked(uint64_t id, Item* out, size_t room) REQUIRES(signal_mtx) EXCLUDES(push_mtx);
    void over(uint64_t id, bool failed) REQUIRES(signal_mtx);
};

} // namespace binding
} // namespace ivx
