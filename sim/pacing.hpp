// The pacing of an instrument's two bulk endpoints, shared by the virtual libusb's scheduler
// and the USB/IP server: how far each endpoint has got in the model's current stream, and
// when the transfer at the head of each endpoint's queue is due. Pure rules; the caller
// keeps the queues, the clock and the lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "model.hpp"

namespace ivxsim {

using Clock = std::chrono::steady_clock;

// How long OUT may stay idle (real time) before IN transfers stop waiting for it.
constexpr auto out_idle_grace = std::chrono::milliseconds(50);

// The stream generation the cursors belong to, and the sample counts transferred in it.
struct StreamCursors {
    bool seen_stream = false;
    uint64_t generation = 0;
    double t0_us = -1;
    uint64_t in = 0;
    uint64_t out = 0;
    // Instants the model held for lack of OUT data: OUT sample c plays at instant c + shift.
    uint64_t out_shift = 0;
    // Real time of the latest OUT submission or completion (or of the stream's start). A
    // driver resubmits OUT from its callbacks and submits its first IN transfers just before
    // its first OUT ones: IN does not run ahead of OUT until OUT has been idle for a grace.
    Clock::time_point out_active_at{};
};

// The model's stream now; a new generation restarts the cursors.
StreamState follow_stream(const Model& model, StreamCursors& c, const BusTime& t,
                          Clock::time_point now);

// When a head transfer is due: now, at a paced instant, at a real instant, or once the OUT
// side has moved (whose own due time wakes the scheduler).
enum class Due { now, at_paced, at_real, after_out };

struct HeadDue {
    Due when;
    double paced = 0;         // for Due::at_paced
    Clock::time_point real{}; // for Due::at_real
};

// The OUT transfer at the head of its queue: due when the stream reaches its first sample.
HeadDue out_head_due(const StreamState& st, const StreamCursors& c, const BusTime& t, bool unpaced);

// The IN transfer of `samples` at the head of its queue: due when the stream has taken its
// last sample, and not before the OUT side has reached that sample while OUT is queued or
// was active a moment ago, so that measurements see the output codes of the same samples.
HeadDue in_head_due(const StreamState& st, const StreamCursors& c, uint64_t samples,
                    bool out_queued, const BusTime& t, Clock::time_point now, bool unpaced);

// The whole packets of a transfer of `length` bytes, in samples.
uint64_t transfer_samples(const Model& model, int64_t length, bool in);

} // namespace ivxsim
