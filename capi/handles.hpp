// Internal to the C interface: what an ivx_context and an ivx_device hold behind their opaque
// handles (the Session, the device wrappers that live until ivx_exit, the run state), the
// stream ring, and the helpers every entry point shares.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ivx.h"
#include "libivx.hpp"

namespace ivx {
namespace capi {

// The sample instants one device measured since its stream began, in a fixed ring that drops
// the oldest when full. One producer (the event thread, one lock per transfer) and a reader.
class StreamRing {
public:
    // Context thread, no run active: empties the ring and sizes it (false: no memory).
    bool reset(size_t capacity);
    // Event thread, m_state held: appends n instants from the four value arrays.
    void push(const float* const values[4], size_t n);
    // The reader's thread: see ivx_stream_read.
    long read(float* out, size_t max, uint64_t* first_index, uint64_t* dropped,
              unsigned timeout_ms);
    // The stream is over with this code (0: stopped); the first call counts. Any thread.
    void finish(int code);

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::vector<float> m_buf;   // 4 floats per instant
    size_t m_capacity = 0;      // instants
    size_t m_oldest = 0;        // ring position of the oldest instant held
    size_t m_count = 0;         // instants held
    uint64_t m_first_index = 0; // stream index of the oldest instant held
    uint64_t m_dropped = 0;     // instants dropped since the last read
    bool m_started = false;     // a stream has run into this ring
    bool m_ended = false;
    int m_code = 0;
    unsigned m_waiting = 0;
};

} // namespace capi
} // namespace ivx

// The wrapper of one instrument: created when the instrument is first listed, kept until
// ivx_exit (so a borrowed handle stays valid after the instrument leaves the bus).
struct ivx_device {
    ivx_context* ctx = nullptr;
    std::shared_ptr<ivx::Device> owner; // released by ivx_exit before the session goes
    ivx::Device* dev = nullptr;
    ivx::Signal* signals[2][2] = {};
    const char* model = "";
    std::string serial, firmware, hardware;
    std::atomic<bool> gone{false};
    std::atomic<bool> open{false};

    // Copies of the values of ivx_source_buffer, which the signals borrow; [channel][signal].
    std::vector<float> source_values[2][2];

    // Where the values of each IN transfer land (the four sinks write here), and where the
    // block hook hands them on: into capture_out up to capture_n instants, or into the ring.
    std::vector<float> stage[4];
    size_t stage_capacity = 0;
    float* capture_out = nullptr;
    size_t capture_n = 0;
    uint64_t delivered = 0; // instants handed on in this run
    ivx::capi::StreamRing ring;
};

struct ivx_context {
    // Declared before the session, so they outlive it (their devices are released first).
    ivx::Mutex lock; // guards devices (list and presence) and the hotplug callback
    std::vector<std::unique_ptr<ivx_device>> devices GUARDED_BY(lock);
    void (*hotplug_cb)(ivx_device*, int, void*) GUARDED_BY(lock) = nullptr;
    void* hotplug_user GUARDED_BY(lock) = nullptr;
    std::atomic<bool> closing{false};

    // Run state, context thread. run_lock is held by every call that starts, stops or
    // changes the run set; a second caller gets IVX_ERROR_BUSY instead of waiting.
    std::mutex run_lock;
    std::atomic<bool> streaming{false};
    // ivx_cancel's view of a capture, under cancel_lock: between start and end, and asked to
    // stop.
    ivx::Mutex cancel_lock;
    bool capturing GUARDED_BY(cancel_lock) = false;
    bool cancel_requested GUARDED_BY(cancel_lock) = false;
    std::atomic<bool> stopping{false};
    size_t ring_samples = 0;
    ivx::Mutex run_devices_lock; // guards run_devices against the completion callback
    std::vector<ivx_device*> run_devices GUARDED_BY(run_devices_lock);

    ivx::Session session;
};

namespace ivx {
namespace capi {

// Runs the body of an entry point whose C++ parts may throw (allocation, thread creation):
// what escapes becomes a code instead of leaving through the C interface.
template <class F> int guarded(F&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return IVX_ERROR_NO_MEM;
    } catch (...) {
        return IVX_ERROR_OTHER;
    }
}

// An IVX_ERROR_* code for a negative libusb error code or a positive transfer status.
int from_libusb(int status);

// The rate as the drivers take it, or 0 when some open device does not accept it.
uint64_t accepted_rate(ivx_context* ctx, double rate);

// Context thread, no run active, run_lock held: gone devices leave the run set.
void prune_gone(ivx_context* ctx);
// The open devices, in the run set's order.
std::vector<ivx_device*> open_devices(ivx_context* ctx);
// Context thread: takes run_lock for a new run (IVX_ERROR_BUSY while a run or stream holds
// it), lets gone devices leave the run set and turns the rate into the drivers' rate (urate;
// IVX_ERROR_INVALID_PARAM when some open device does not accept it).
int begin_run(ivx_context* ctx, double rate, std::unique_lock<std::mutex>& run, uint64_t& urate);

// Context thread, no run active, after configure: routes the device's measured values
// through its stage to capture_out (non-null) or to its ring (capture_out null). False: no
// memory.
bool arm_blocks(ivx_device* h, float* capture_out, size_t capture_n);
// Detaches the sinks and the hook again (under the device's lock, so a late completion of a
// run whose end timed out does not meet half a change).
void disarm_blocks(ivx_device* h);

// The code of the run that just ended: 0, or what ended it (gone device first).
int run_result(ivx_context* ctx, const std::vector<ivx_device*>& devs);

// The arguments of a capture of `samples` instants into out[k] for devs[k]: IVX_SUCCESS or
// the code ivx_capture returns for them.
int check_capture(ivx_context* ctx, size_t samples, ivx_device* const* devs, float* const* out,
                  int ndevs);
// Context thread: ivx_capture_ex's run. While it runs, `watch` (when given) is called every
// few milliseconds on this thread; when it returns true the run stops there and the call
// returns IVX_SUCCESS (what each device delivered is in its `delivered`).
int capture_run(ivx_context* ctx, double rate, size_t samples, unsigned timeout_ms,
                ivx_device* const* devs, float* const* out, int ndevs, unsigned flags,
                const std::function<bool()>& watch);

} // namespace capi
} // namespace ivx
