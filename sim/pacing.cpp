// The pacing rules of the bulk endpoints: an OUT transfer is due at t0 + c / r, an IN
// transfer of n samples at t0 + (c + n) / r and not before OUT has reached its last sample
// (while OUT is queued or was active within a grace); with pacing off, everything whose
// data exists is due at once.
#include "pacing.hpp"

namespace ivxsim {
namespace {

constexpr double epsilon = 1e-9; // paced seconds: rounding between paced and real time

} // namespace

StreamState follow_stream(const Model& model, StreamCursors& c, const BusTime& t,
                          Clock::time_point now)
{
    StreamState st = model.stream(t);
    if (st.running && (!c.seen_stream || st.generation != c.generation)) {
        c.seen_stream = true;
        c.generation = st.generation;
        c.in = 0;
        c.out = 0;
        c.out_shift = 0;
        c.t0_us = st.t0 * 1e6;
        c.out_active_at = now;
    }
    return st;
}

HeadDue out_head_due(const StreamState& st, const StreamCursors& c, const BusTime& t, bool unpaced)
{
    double due = st.t0 + static_cast<double>(c.out + c.out_shift) / st.rate;
    if (unpaced || due <= t.t + epsilon)
        return {Due::now};
    return {Due::at_paced, due};
}

HeadDue in_head_due(const StreamState& st, const StreamCursors& c, uint64_t samples,
                    bool out_queued, const BusTime& t, Clock::time_point now, bool unpaced)
{
    uint64_t end = c.in + samples;
    bool short_of_out = c.out + c.out_shift < end;
    auto grace_end = c.out_active_at + out_idle_grace;
    if (short_of_out && out_queued)
        return {Due::after_out};
    if (short_of_out && now < grace_end)
        return {Due::at_real, 0, grace_end};
    double due = st.t0 + static_cast<double>(end) / st.rate;
    if (unpaced || due <= t.t + epsilon)
        return {Due::now};
    return {Due::at_paced, due};
}

uint64_t transfer_samples(const Model& model, int64_t length, bool in)
{
    unsigned pkt = in ? model.in_packet_bytes() : model.out_packet_bytes();
    unsigned spp = in ? model.in_packet_samples() : model.out_packet_samples();
    return pkt && length > 0 ? static_cast<uint64_t>(length) / pkt * spp : 0;
}

} // namespace ivxsim
