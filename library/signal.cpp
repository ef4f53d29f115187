// Signal: the source side yields the next output value of a channel quantity (a constant, a
// periodic waveform, a caller's buffer or callable); the sink side receives every measured
// value. The drivers take source values a packet at a time (get_samples) or one by one
// (get_sample) from the USB completion path, with the device's m_state held, so both stay
// allocation-free and lock-free; the common cases of the one-by-one calls are inline in the
// header.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "libivx.hpp"

namespace ivx {

Signal::Signal(const sl_signal_info* info) : m_info(info)
{
}

// m_dest_callback is declared after m_src_callback, so the members go in the required order.
Signal::~Signal() = default;

void Signal::source_constant(value_t val)
{
    ++m_src_changes;
    m_src = SRC_CONSTANT;
    m_src_v1 = val;
}

void Signal::source_square(value_t v1, value_t v2, double period, double duty, double phase)
{
    ++m_src_changes;
    m_src = SRC_SQUARE;
    update_phase(period, phase);
    m_src_v1 = v1;
    m_src_v2 = v2;
    m_src_duty = duty;
}

// The periodic kinds other than the square: the kind, then period and phase, then the levels.
void Signal::source_wave(Src kind, value_t v1, value_t v2, double period, double phase)
{
    ++m_src_changes;
    m_src = kind;
    update_phase(period, phase);
    m_src_v1 = v1;
    m_src_v2 = v2;
}

void Signal::source_sawtooth(value_t v1, value_t v2, double period, double phase)
{
    source_wave(SRC_SAWTOOTH, v1, v2, period, phase);
}

void Signal::source_stairstep(value_t v1, value_t v2, double period, double phase)
{
    source_wave(SRC_STAIRSTEP, v1, v2, period, phase);
}

void Signal::source_sine(value_t center, value_t amplitude, double period, double phase)
{
    source_wave(SRC_SINE, center, amplitude, period, phase);
}

void Signal::source_triangle(value_t v1, value_t v2, double period, double phase)
{
    source_wave(SRC_TRIANGLE, v1, v2, period, phase);
}

void Signal::source_buffer(value_t* buf, size_t len, bool repeat)
{
    ++m_src_changes;
    m_src = SRC_BUFFER;
    m_src_buf = buf;
    m_src_buf_len = len;
    m_src_buf_repeat = repeat;
    m_src_i = 0;
}

// Counts from 0, like a buffer source, so a freshly chosen callable sees indices 0, 1, ...
// whatever source was in use before.
void Signal::source_callback(std::function<value_t(uint64_t index)> callback)
{
    ++m_src_changes;
    m_src = SRC_CALLBACK;
    m_src_callback = std::move(callback);
    m_src_i = 0;
}

void Signal::measure_buffer(value_t* buf, size_t len)
{
    m_dest = DEST_BUFFER;
    m_dest_buf = buf;
    m_dest_buf_len = len;
}

void Signal::measure_callback(std::function<void(value_t)> callback)
{
    m_dest = DEST_CALLBACK;
    m_dest_callback = std::move(callback);
}

void Signal::update_phase(double new_period, double new_phase)
{
    ++m_src_changes;
    m_src_phase = new_phase;
    m_src_period = new_period;
}

namespace {

// The stored position one sample on: the remainder of (phase + 1) by the period, keeping the
// sign of the dividend, as fmod gives it. Within one period of zero, where a running wave
// stays, that remainder is the position itself or one period less (a difference that is
// exact for a dividend between one and two periods), so one compare-and-subtract finds it;
// fmod is left for the rest (a phase set far out, a period of one sample or less, a NaN).
inline double next_phase(double phase, double period)
{
    double x = phase + 1;
    if (x >= period)
        x -= period;
    if (x < period && x > -period)
        return x;
    return std::fmod(phase + 1, period);
}

// The position as a fraction of the period, from the stored phase before this sample's
// advance, once lifted by one period when negative; then the advance.
inline double take_phase(double& phase, double period)
{
    double norm_phase = phase / period;
    if (norm_phase < 0)
        norm_phase += 1;
    phase = next_phase(phase, period);
    return norm_phase;
}

// The value of a periodic source at norm_phase; pkpk = v2 - v1, rounded to value_t.
template <Signal::Src kind>
inline value_t wave_value(value_t v1, value_t v2, value_t pkpk, double duty, double norm_phase)
{
    switch (kind) {
    case Signal::SRC_SQUARE: return duty > norm_phase ? v1 : v2;
    case Signal::SRC_SAWTOOTH: return static_cast<value_t>(v2 - pkpk * norm_phase);
    case Signal::SRC_STAIRSTEP: {
        // The step index is taken in single precision, which decides the level at a step
        // boundary.
        const float step = std::floor(static_cast<float>(norm_phase * 10.0)) / 10.0f;
        return static_cast<value_t>(v2 - pkpk * static_cast<double>(step));
    }
    case Signal::SRC_SINE: {
        const double pi = 3.141592653589793;
        return static_cast<value_t>(v1 +
                                    (std::cos((norm_phase + norm_phase) * pi) + 1) * pkpk / 2.0);
    }
    default: // SRC_TRIANGLE
        return static_cast<value_t>(v1 + std::fabs(1 - 2 * norm_phase) * pkpk);
    }
}

// n values of a periodic source, its position in a local for the whole block.
template <Signal::Src kind>
void wave_block(value_t v1, value_t v2, double duty, double& phase, double period, value_t* out,
                size_t n)
{
    const value_t pkpk = v2 - v1;
    double at = phase;
    for (size_t i = 0; i < n; ++i)
        out[i] = wave_value<kind>(v1, v2, pkpk, duty, take_phase(at, period));
    phase = at;
}

void fill(value_t* out, size_t n, value_t v)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = v;
}

} // namespace

// get_sample itself (in the header) returns a constant source's value.
value_t Signal::next_sample()
{
    const value_t pkpk = m_src_v2 - m_src_v1;
    switch (m_src) {
    case SRC_CONSTANT: return m_src_v1;

    case SRC_BUFFER:
        // An empty buffer has no value to hold; yield 0 rather than read outside it.
        if (m_src_buf_len == 0)
            return 0.0f;
        if (m_src_i >= m_src_buf_len) {
            if (!m_src_buf_repeat)
                return m_src_buf[m_src_buf_len - 1];
            m_src_i = 0;
        }
        return m_src_buf[m_src_i++];

    case SRC_CALLBACK: return m_src_callback(static_cast<uint64_t>(m_src_i++));

    case SRC_SQUARE:
        return wave_value<SRC_SQUARE>(m_src_v1, m_src_v2, pkpk, m_src_duty,
                                      take_phase(m_src_phase, m_src_period));
    case SRC_SAWTOOTH:
        return wave_value<SRC_SAWTOOTH>(m_src_v1, m_src_v2, pkpk, m_src_duty,
                                        take_phase(m_src_phase, m_src_period));
    case SRC_STAIRSTEP:
        return wave_value<SRC_STAIRSTEP>(m_src_v1, m_src_v2, pkpk, m_src_duty,
                                         take_phase(m_src_phase, m_src_period));
    case SRC_SINE:
        return wave_value<SRC_SINE>(m_src_v1, m_src_v2, pkpk, m_src_duty,
                                    take_phase(m_src_phase, m_src_period));
    case SRC_TRIANGLE:
        return wave_value<SRC_TRIANGLE>(m_src_v1, m_src_v2, pkpk, m_src_duty,
                                        take_phase(m_src_phase, m_src_period));
    }
    return 0.0f;
}

void Signal::get_samples(value_t* out, size_t n)
{
    switch (m_src) {
    case SRC_CONSTANT: fill(out, n, m_src_v1); return;

    case SRC_BUFFER:
        if (m_src_buf_len == 0) {
            fill(out, n, 0.0f);
            return;
        }
        while (n != 0) {
            if (m_src_i >= m_src_buf_len) {
                if (!m_src_buf_repeat) {
                    fill(out, n, m_src_buf[m_src_buf_len - 1]);
                    return;
                }
                m_src_i = 0;
            }
            const size_t k = std::min(n, m_src_buf_len - m_src_i);
            std::memcpy(out, m_src_buf + m_src_i, k * sizeof(value_t));
            m_src_i += k;
            out += k;
            n -= k;
        }
        return;

    case SRC_CALLBACK:
        for (size_t i = 0; i < n; ++i)
            out[i] = m_src_callback(static_cast<uint64_t>(m_src_i++));
        return;

    case SRC_SQUARE:
        wave_block<SRC_SQUARE>(m_src_v1, m_src_v2, m_src_duty, m_src_phase, m_src_period, out, n);
        return;
    case SRC_SAWTOOTH:
        wave_block<SRC_SAWTOOTH>(m_src_v1, m_src_v2, 0, m_src_phase, m_src_period, out, n);
        return;
    case SRC_STAIRSTEP:
        wave_block<SRC_STAIRSTEP>(m_src_v1, m_src_v2, 0, m_src_phase, m_src_period, out, n);
        return;
    case SRC_SINE:
        wave_block<SRC_SINE>(m_src_v1, m_src_v2, 0, m_src_phase, m_src_period, out, n);
        return;
    case SRC_TRIANGLE:
        wave_block<SRC_TRIANGLE>(m_src_v1, m_src_v2, 0, m_src_phase, m_src_period, out, n);
        return;
    }
    fill(out, n, 0.0f);
}

} // namespace ivx
