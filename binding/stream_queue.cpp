// The streaming iterator's queue of libpyivx: the sinks' appends, the iterators' takes and
// waits, and the ends and trims of a stream (see stream_queue.hpp).
#include "stream_queue.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ivx {
namespace binding {

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Stream::script_iterating() const
{
    return waiting.load(std::memory_order_acquire) ||
           now_ms() - last_next_ms.load(std::memory_order_relaxed) < ITERATING_MS;
}

// Taking signal_mtx before the notification makes sure a waiter that found the queue empty
// is already waiting.
void Stream::push_value(unsigned k, value_t sample)
{
    bool wake = false;
    {
        MutexLock lock(push_mtx);
        if (k <= last_k)
            pending_mask = 0;
        last_k = k;
        pending.v[k] = sample;
        pending_mask |= 1u << k;
        if (pending_mask == 0xF) {
            pending_mask = 0;
            const size_t limit =
                q.size() < QUEUE_LIMIT || script_iterating() ? QUEUE_SPACE : QUEUE_LIMIT;
            wake = q.push(pending, limit) && q.size() == 1;
        }
    }
    if (wake) {
        {
            MutexLock lock(signal_mtx);
        }
        samples_available.notify_one();
    }
}

void Stream::forget_pending_instant()
{
    MutexLock lock(push_mtx);
    pending_mask = 0;
    last_k = 3;
}

void Stream::begin(uint64_t id)
{
    MutexLock lock(signal_mtx);
    live_id = id;
    drained_id = 0; // an older iterator takes no more: the queues are ours
}

void Stream::ending(uint64_t id)
{
    MutexLock lock(signal_mtx);
    ending_id = id;
}

void Stream::ended(uint64_t id, bool failed)
{
    {
        // What a loop that was keeping up had queued beyond a paused script's share is
        // not kept for later: an ended stream leaves QUEUE_LIMIT items at most.
        MutexLock lock(signal_mtx);
        {
            MutexLock push(push_mtx);
            q.trim(QUEUE_LIMIT);
        }
        over(id, failed);
        ending_id = 0;
    }
    samples_available.notify_all();
}

void Stream::clear()
{
    MutexLock lock(signal_mtx);
    MutexLock push(push_mtx);
    q.clear();
    pending_mask = 0;
}

// Stream `id` delivers nothing more: its iterator takes what is queued, then raises once if
// the stream failed, then stops.
void Stream::over(uint64_t id, bool failed)
{
    if (live_id != id)
        return;
    drained_id = id;
    drain_left = q.size();
    live_id = 0;
    if (failed)
        failed_id = id;
}

void Stream::enter_next(uint64_t id)
{
    const int64_t now = now_ms();
    const bool paused = !waiting.load(std::memory_order_acquire) &&
                        now - last_next_ms.load(std::memory_order_relaxed) >= ITERATING_MS;
    last_next_ms.store(now, std::memory_order_relaxed);
    if (!paused)
        return;
    MutexLock lock(signal_mtx);
    if (id != live_id)
        return; // an ended stream's queues were trimmed when it ended
    MutexLock push(push_mtx);
    q.trim(QUEUE_LIMIT);
}

long Stream::take_locked(uint64_t id, Item* out, size_t room)
{
    size_t n = std::min(q.size(), room);
    if (id != live_id) {
        if (id != drained_id)
            return 0;
        n = std::min(n, drain_left);
        drain_left -= n;
        if (n == 0)
            return 0;
    } else if (n == 0) {
        return -1;
    }
    for (size_t k = 0; k < n; k++)
        out[k] = q.at(k);
    MutexLock push(push_mtx);
    q.pop(n);
    return static_cast<long>(n);
}

long Stream::take(uint64_t id, Item* out, size_t room)
{
    MutexLock lock(signal_mtx);
    return take_locked(id, out, room);
}

long Stream::wait_and_take(uint64_t id, Item* out, size_t room, unsigned slice_ms,
                           const std::function<bool()>& run_completed)
{
    waiting.fetch_add(1, std::memory_order_acq_rel);
    long r;
    {
        UniqueLock lock(signal_mtx);
        r = take_locked(id, out, room);
        if (r < 0) {
            samples_available.wait_for(lock.native(), std::chrono::milliseconds(slice_ms));
            r = take_locked(id, out, room);
        }
    }
    if (r < 0) {
        // A run without limit that completed by itself failed (an error, a departed
        // instrument): it delivers nothing more. A run completing because the module is
        // ending its stream is left to ended().
        const bool completed = run_completed();
        MutexLock lock(signal_mtx);
        if (completed && ending_id != id)
            over(id, true);
        r = take_locked(id, out, room);
    }
    // The rest of a transfer's values follow within microseconds: take them too while still
    // counted as waiting, or the queues could fill up behind the script's back.
    while (r > 0 && static_cast<size_t>(r) < room) {
        std::this_thread::sleep_for(std::chrono::microseconds(BURST_US));
        MutexLock lock(signal_mtx);
        const long more = take_locked(id, out + r, room - static_cast<size_t>(r));
        if (more <= 0)
            break;
        r += more;
    }
    // Leaving a wait counts as being in next: a script back from a long wait is still
    // iterating while it handles what it got.
    last_next_ms.store(now_ms(), std::memory_order_relaxed);
    waiting.fetch_sub(1, std::memory_order_acq_rel);
    return r;
}

bool Stream::take_failure(uint64_t id)
{
    MutexLock lock(signal_mtx);
    if (id == 0 || failed_id != id)
        return false;
    failed_id = 0;
    return true;
}

} // namespace binding
} // namespace ivx
