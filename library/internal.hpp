// Internal to the library and its drivers: the pool of asynchronous bulk transfers of one
// endpoint, the clamp and the block loop the drivers use when they turn requested values into
// codes, and the delivery of a decoded transfer to the four sinks in blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <libusb.h>

#include "libivx.hpp"

namespace ivx {

class Session;

// A fixed batch of bulk transfers for one endpoint, allocated once per configure with their
// buffers (LIBUSB_TRANSFER_FREE_BUFFER) and reused for every resubmission. The pool never
// submits and never changes num_active: the owning driver does both under its m_state.
class Transfers {
public:
    using iterator = std::vector<libusb_transfer*>::iterator;
    using const_iterator = std::vector<libusb_transfer*>::const_iterator;

    Transfers() = default;
    ~Transfers();
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // Configure time, no transfer in flight: replaces the batch by count fresh transfers.
    void alloc(unsigned count, libusb_device_handle* handle, uint8_t endpoint, uint8_t type,
               size_t buf_size, unsigned timeout, libusb_transfer_cb_fn callback, void* user_data);
    // Frees a transfer whose submission libusb refused and drops it from the pool. Called
    // with the driver's m_state held; serialised with cancel by the pool's mutex.
    void failed(libusb_transfer* t);
    // Frees every transfer and empties the pool. With transfers still in flight it drains
    // first (through m_ctx, bounded), so nothing libusb holds is freed; warns if num_active
    // is still not 0 after that. alloc and the destructor go through here.
    void clear();
    // Asks libusb to cancel every transfer of the pool (those not in flight answer
    // LIBUSB_ERROR_NOT_FOUND, which is expected); 0 or the first other error. Any thread,
    // with or without the driver's m_state; never waits.
    int cancel();

    // Before the batch is freed: cancels whatever is in flight and lets the outstanding
    // completions arrive (handling events on this thread when no other thread does), for
    // at most timeout_ms. A batch libusb still holds after that is not freed here: it goes to
    // a callback of the pool's own, which frees it once those transfers have come back, and
    // the pool gets a fresh batch of the same shape, so that it stays usable. num_active is
    // left to the owner, who resets it with its m_state held (drain_pools). Returns the
    // count given up, 0 when everything came back. Never call it with the driver's m_state
    // held or from inside a libusb callback. With ctx null it waits for another thread to
    // handle the events. clear drains for drain_timeout_ms.
    int32_t drain(libusb_context* ctx, unsigned timeout_ms);
    static constexpr unsigned drain_timeout_ms = 3000;

    size_t size() const { return m_transfers.size(); }
    iterator begin() { return m_transfers.begin(); }
    iterator end() { return m_transfers.end(); }
    const_iterator begin() const { return m_transfers.begin(); }
    const_iterator end() const { return m_transfers.end(); }

    std::vector<libusb_transfer*> m_transfers;
    std::atomic<int32_t> num_active{0};
    // The context whose event handling delivers this pool's completions. The owning driver
    // sets it (to its session's m_usb_cx) before its first alloc; clear, alloc and the
    // destructor drain through it. Left null, draining only waits for another thread (the
    // session's event thread) to deliver the completions.
    libusb_context* m_ctx = nullptr;

private:
    friend void drain_pools(Transfers& in, Transfers& out, Session* session, std::mutex& state);

    static bool drain_all(Transfers* const* pools, size_t n, libusb_context* ctx,
                          unsigned timeout_ms);
    bool held();
    void cancel_all();
    int32_t give_up();
    void fill();

    std::mutex m_lock; // serialises cancel against failed; taken after the driver's m_state
    // What alloc was asked for, so that a batch given up can be replaced by an equal one.
    struct Shape {
        unsigned count = 0;
        libusb_device_handle* handle = nullptr;
        uint8_t endpoint = 0;
        uint8_t type = 0;
        size_t buf_size = 0;
        unsigned timeout = 0;
        libusb_transfer_cb_fn callback = nullptr;
        void* user_data = nullptr;
    } m_shape;
    bool m_given_up = false; // num_active counts transfers the pool no longer holds
};

// Before a driver resizes, refills or frees its two batches: lets every transfer libusb still
// holds (late ones of a run whose end timed out) come back, and waits until their completion
// handlers, which hold the driver's m_state, are done with them; a completion lowers its
// pool's count as it begins, so a count of 0 alone does not say that. Both pools drain within
// one bound. A pool whose batch a drain gave up to the callbacks holds nothing that can come
// back: its count is reset, and since the driver's last completion of that run will never
// come, it is reported to the session here, so that the run's count of active devices still
// returns to 0. Client's thread, without m_state, outside libusb's callbacks.
void drain_pools(Transfers& in, Transfers& out, Session* session, std::mutex& state);

// One diagnostic line, written in one piece and flushed at once, so that lines from the
// client's thread and the event thread never interleave.
inline void write_line(std::ostream& os, const std::string& text)
{
    os << text + "\n" << std::flush;
}

// The levels of the library's diagnostic lines (the values of ivx.h's IVX_LOG_*): a line
// is passed on when its level is at most the sink's level.
enum LogLevel : int {
    LOG_NONE = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
};

// The one sink of every diagnostic line (log.cpp). By default every line goes, as it always
// has, to standard error; the environment variable IVX_LOG, or set_log_sink, picks the level
// and the receiver. Any thread.
void log_line(int level, const std::string& text);
// Process-wide: lines up to level go to cb (serialised), or to their stream when cb is null.
void set_log_sink(int level, void (*cb)(int level, const char* line, void* user), void* user);
// The level to use when neither IVX_LOG nor set_log_sink chose one (the C interface asks
// for LOG_WARNING).
void set_default_log_level(int level);

inline void say(const std::string& text, int level = LOG_INFO)
{
    log_line(level, text);
}

// A diagnostic line built with <<, passed to the sink when the object goes out of scope.
class ErrorLine {
public:
    explicit ErrorLine(int level = LOG_WARNING) : m_level(level) {}
    ErrorLine(const ErrorLine&) = delete;
    ErrorLine& operator=(const ErrorLine&) = delete;
    ~ErrorLine() { say(m_text.str(), m_level); }
    template <class T> ErrorLine& operator<<(const T& value)
    {
        m_text << value;
        return *this;
    }

private:
    int m_level;
    std::ostringstream m_text;
};

// The libusb callback of a driver's pool: hands a completed transfer to the driver named by
// its user data, or frees a transfer that has no owner (null user data).
template <class Driver, void (Driver::*handle)(libusb_transfer*)>
void LIBUSB_CALL forward_completion(libusb_transfer* t)
{
    if (t->user_data == nullptr) {
        libusb_free_transfer(t);
        return;
    }
    (static_cast<Driver*>(t->user_data)->*handle)(t);
}

// Whether two ranges of values share a slot (compared as addresses: the buffers of two sinks
// need not belong to one array).
inline bool overlap(const value_t* a, size_t na, const value_t* b, size_t nb)
{
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + nb * sizeof(value_t) && y < x + na * sizeof(value_t);
}

// Delivers the n samples of a decoded IN transfer to the four sinks of a driver's m_signals
// in blocks, straight into the sinks' buffers: decode_all(dst) writes every sample's four
// quantities (A voltage, A current, B voltage, B current) into dst[0..3] when every sink
// stores all n; otherwise decode(k, first, count, out) writes a range of quantity k, so that a
// buffer that fills up within the transfer gets what it has room for and every sink its
// latest value (a sink that stores nothing decodes only the last sample). False, and nothing
// done, when a sink is a callable or two buffers overlap: the driver then hands every value
// to put_sample in delivery order, so that callables see the same sequence either way.
template <class DecodeAll, class Decode>
bool deliver_blocks(Signal (&signals)[2][2], size_t n, DecodeAll decode_all, Decode decode)
{
    Signal* sig[4] = {&signals[0][0], &signals[0][1], &signals[1][0], &signals[1][1]};
    size_t room[4];
    bool whole = true;
    for (unsigned k = 0; k < 4; ++k) {
        if (sig[k]->sink_is_callback())
            return false;
        room[k] = sig[k]->sink_room(n);
        whole = whole && room[k] == n;
        for (unsigned j = 0; j < k; ++j)
            if (room[j] != 0 && room[k] != 0 &&
                overlap(sig[j]->m_dest_buf, room[j], sig[k]->m_dest_buf, room[k]))
                return false;
    }
    if (n == 0)
        return true;
    if (whole) {
        value_t* const dst[4] = {sig[0]->m_dest_buf, sig[1]->m_dest_buf, sig[2]->m_dest_buf,
                                 sig[3]->m_dest_buf};
        decode_all(dst);
        for (unsigned k = 0; k < 4; ++k)
            sig[k]->sink_taken(n, dst[k][n - 1]);
        return true;
    }
    for (unsigned k = 0; k < 4; ++k) {
        value_t last;
        if (room[k] != 0)
            decode(k, 0, room[k], sig[k]->m_dest_buf);
        if (room[k] == n)
            last = sig[k]->m_dest_buf[n - 1];
        else
            decode(k, n - 1, 1, &last);
        sig[k]->sink_taken(room[k], last);
    }
    return true;
}

// What a completion whose transfer did not complete reports to the session's handle_error,
// or 0 for nothing: its status, or LIBUSB_ERROR_INTERRUPTED for a cancellation that neither
// the session nor the driver asked for. The session ignores a cancelled status, but such a
// transfer is lost all the same, and the run with it.
inline int lost_transfer_status(int status, bool cancel_requested)
{
    if (status == LIBUSB_TRANSFER_COMPLETED)
        return 0;
    if (status != LIBUSB_TRANSFER_CANCELLED)
        return status;
    return cancel_requested ? 0 : LIBUSB_ERROR_INTERRUPTED;
}

// The first of a sequence of requests' results that is a libusb error code, or 0: what a
// control operation that sends all its requests whatever befalls one of them reports.
inline int first_failure(std::initializer_list<int> results)
{
    for (int r : results)
        if (r < 0)
            return r;
    return 0;
}

// val limited to lo..hi: the upper bound first, then the lower; a NaN comes back unchanged.
static inline float constrain(float val, float lo, float hi)
{
    if (val > hi)
        val = hi;
    if (val < lo)
        val = lo;
    return val;
}

// The codes of n values, codes[i] = code(values[i]): a driver's codec turning a block of a
// source's values into the output codes of one mode.
template <class Code>
void encode_values(const value_t* __restrict values, size_t n, uint16_t* __restrict codes,
                   Code code)
{
    for (size_t i = 0; i < n; ++i)
        codes[i] = code(values[i]);
}

} // namespace ivx
