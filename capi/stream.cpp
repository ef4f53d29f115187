// The C interface's streaming: every open device runs without end, each transfer's values
// going into the device's ring on the event thread under one lock; readers take blocks that
// carry the index of their first instant and the count dropped before it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include "handles.hpp"

using namespace ivx::capi;

namespace {

// After the cancel of a stream, how long the last completions may take to come back.
constexpr unsigned stop_wait_ms = 3000;
// The default ring: one second at the stream's rate, and at least this many instants.
constexpr size_t min_ring_instants = 65536;

} // namespace

namespace ivx {
namespace capi {

// Starts the ring afresh for a new stream: indexes and the drop count return to 0 and an earlier
// end code is forgotten. m_waiting is left alone, because a reader still inside its wait takes its
// own count back.
bool StreamRing::reset(size_t capacity)
{
    std::lock_guard<std::mutex> lock(m_lock);
    try {
        m_buf.assign(4 * capacity, 0.0f);
    } catch (const std::exception&) { // no memory, or more than a vector may hold
        // With capacity 0, push ignores whatever arrives, and with m_started false, read answers
        // IVX_ERROR_STATE and finish does nothing.
        m_capacity = 0;
        m_started = false;
        return false;
    }
    m_capacity = capacity;
    m_oldest = m_count = 0;
    m_first_index = m_dropped = 0;
    m_started = true;
    m_ended = false;
    m_code = 0;
    return true;
}

// Never waits for a reader: when room is short, the oldest instants go. It keeps m_first_index as
// the index of the instant at m_oldest, so m_first_index + m_count is the number of instants
// pushed since reset.
void StreamRing::push(const float* const values[4], size_t n)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_capacity == 0 || m_ended)
        return;
    size_t skip = 0; // of the new instants: more than the ring holds
    // The block alone overfills the ring, so everything held and the block's own start are lost.
    // With capacity 8, 3 held and n = 10, skip is 2, both counters rise by 5, and values 2 to 9
    // fill the ring.
    if (n > m_capacity) {
        skip = n - m_capacity;
        m_dropped += m_count + skip;
        m_first_index += m_count + skip;
        m_oldest = m_count = 0;
    } else if (m_count + n > m_capacity) {
        // With capacity 8, 6 held and n = 4, drop is 2: the two oldest go, 4 stay, and the new
        // four fill the ring.
        const size_t drop = m_count + n - m_capacity;
        m_dropped += drop;
        m_first_index += drop;
        m_oldest = (m_oldest + drop) % m_capacity;
        m_count -= drop;
    }
    size_t pos = (m_oldest + m_count) % m_capacity;
    for (size_t i = skip; i < n; i++) {
        float* slot = &m_buf[4 * pos];
        slot[0] = values[0][i];
        slot[1] = values[1][i];
        slot[2] = values[2][i];
        slot[3] = values[3][i];
        if (++pos == m_capacity)
            pos = 0;
    }
    m_count += n - skip;
    if (m_waiting)
        m_ready.notify_all();
}

// Whatever is still held is handed out before an end code is, so a reader drains the ring first
// and learns afterwards why the stream ended.
long StreamRing::read(float* out, size_t max, uint64_t* first_index, uint64_t* dropped,
                      unsigned timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_started)
        return IVX_ERROR_STATE;
    if (m_count == 0 && !m_ended) {
        // Counted under the lock that push also takes, so push can skip the notify when nobody
        // waits without missing a reader about to sleep.
        m_waiting++;
        m_ready.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [this] { return m_count != 0 || m_ended; });
        m_waiting--;
    }
    if (m_count == 0)
        return m_ended ? m_code : IVX_ERROR_TIMEOUT;

    const size_t take = std::min(max, m_count);
    if (first_index)
        *first_index = m_first_index;
    if (dropped)
        *dropped = m_dropped;
    // Cleared even when the caller passed no dropped pointer, so each loss is reported with one
    // read at most.
    m_dropped = 0;
    // At most two pieces: up to the ring's end, then from its start.
    const size_t first = std::min(take, m_capacity - m_oldest);
    // With capacity 8, m_oldest 6 and take 5, two instants come from the end and three from the
    // start, leaving m_oldest at 3.
    std::memcpy(out, &m_buf[4 * m_oldest], first * 4 * sizeof(float));
    if (take > first)
        std::memcpy(out + 4 * first, &m_buf[0], (take - first) * 4 * sizeof(float));
    m_oldest = (m_oldest + take) % m_capacity;
    m_count -= take;
    m_first_index += take;
    return static_cast<long>(take);
}

// The first code wins: a later call cannot replace the reason already recorded. Waiting readers
// are woken at once instead of sitting out their timeout.
void StreamRing::finish(int code)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_started || m_ended)
        return;
    m_ended = true;
    m_code = code;
    m_ready.notify_all();
}

} // namespace capi
} // namespace ivx

extern "C" int ivx_set_stream_buffer(ivx_context* ctx, size_t samples)
{
    // A ring's bytes must be countable in a ptrdiff_t.
    if (!ctx || samples > PTRDIFF_MAX / (4 * sizeof(float)))
        return IVX_ERROR_INVALID_PARAM;
    // try_to_lock makes a call during another run operation fail at once instead of blocking. The
    // size is only stored here; the next ivx_stream_start applies it.
    std::unique_lock<std::mutex> run(ctx->run_lock, std::try_to_lock);
    if (!run.owns_lock() || ctx->streaming.load())
        return IVX_ERROR_BUSY;
    ctx->ring_samples = samples;
    return IVX_SUCCESS;
}

extern "C" int ivx_stream_start(ivx_context* ctx, double rate)
{
    return ivx::capi::guarded([&]() -> int {
        if (!ctx)
            return IVX_ERROR_INVALID_PARAM;
        std::unique_lock<std::mutex> run;
        uint64_t urate = 0;
        const int r = begin_run(ctx, rate, run, urate);
        if (r != IVX_SUCCESS)
            return r;
        const std::vector<ivx_device*> running = open_devices(ctx);
        if (running.empty())
            return IVX_ERROR_NOT_OPEN;

        const size_t capacity =
            ctx->ring_samples != 0
                ? ctx->ring_samples
                : std::max<size_t>(min_ring_instants, static_cast<size_t>(urate));
        ctx->session.configure(urate);
        bool ready = true;
        for (ivx_device* h : running)
            ready = ready && h->ring.reset(capacity) && arm_blocks(h, nullptr, 0);
        if (!ready) {
            for (ivx_device* h : running) {
                disarm_blocks(h);
                h->ring.finish(IVX_ERROR_NO_MEM);
            }
            return IVX_ERROR_NO_MEM;
        }
        {
            ivx::MutexLock lock(ctx->run_devices_lock);
            ctx->run_devices = running;
        }
        ctx->stopping.store(false);
        ctx->streaming.store(true);
        ctx->session.start(0);
        return IVX_SUCCESS;
    });
}

extern "C" long ivx_stream_read(ivx_device* dev, float* out, size_t max_samples,
                                uint64_t* first_index, uint64_t* dropped, unsigned timeout_ms)
{
    if (!dev || !out || max_samples == 0)
        return IVX_ERROR_INVALID_PARAM;
    return dev->ring.read(out, max_samples, first_index, dropped, timeout_ms);
}

extern "C" int ivx_stream_stop(ivx_context* ctx)
{
    return ivx::capi::guarded([&]() -> int {
        if (!ctx)
            return IVX_ERROR_INVALID_PARAM;
        std::unique_lock<std::mutex> run(ctx->run_lock, std::try_to_lock);
        if (!run.owns_lock())
            return IVX_ERROR_BUSY;
        if (!ctx->streaming.load())
            return IVX_SUCCESS;
        ctx->stopping.store(true);
        ctx->session.cancel();
        ctx->session.wait_for_completion(stop_wait_ms);
        ctx->session.end();
        std::vector<ivx_device*> running;
        {
            ivx::MutexLock lock(ctx->run_devices_lock);
            running.swap(ctx->run_devices);
        }
        for (ivx_device* h : running) {
            disarm_blocks(h);
            h->ring.finish(h->gone.load() ? IVX_ERROR_NO_DEVICE : IVX_SUCCESS);
        }
        ctx->streaming.store(false);
        ctx->stopping.store(false);
        return IVX_SUCCESS;
    });
}
