// Signal: the source side yields the next output value of a channel quantity (a constant, a
// periodic waveform, a caller's buffer or callable); the sink side receives every measured
// value. The drivers call get_sample/put_sample once per sample from the USB completion path,
// with the device's m_state held, so both stay allocation-free and lock-free; their common
// cases are inline in the header.
#include <cmath>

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

// get_sample itself (in the header) returns a constant source's value.
value_t Signal::next_sample()
{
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
    case SRC_SAWTOOTH:
    case SRC_STAIRSTEP:
    case SRC_SINE:
    case SRC_TRIANGLE: {
        const value_t pkpk = m_src_v2 - m_src_v1;
        double norm_phase = m_src_phase / m_src_period;
        if (norm_phase < 0)
            norm_phase += 1;
        m_src_phase = std::fmod(m_src_phase + 1, m_src_period);

        switch (m_src) {
        case SRC_SQUARE: return m_src_duty > norm_phase ? m_src_v1 : m_src_v2;
        case SRC_SAWTOOTH: return static_cast<value_t>(m_src_v2 - pkpk * norm_phase);
        case SRC_STAIRSTEP: {
            // The step index is taken in single precision, which decides the level at a
            // step boundary.
            const float step = std::floor(static_cast<float>(norm_phase * 10.0)) / 10.0f;
            return static_cast<value_t>(m_src_v2 - pkpk * static_cast<double>(step));
        }
        case SRC_SINE: {
            const double pi = 3.141592653589793;
            return static_cast<value_t>(m_src_v1 + (std::cos((norm_phase + norm_phase) * pi) + 1) *
                                                       pkpk / 2.0);
        }
        default: // SRC_TRIANGLE
            return static_cast<value_t>(m_src_v1 + std::fabs(1 - 2 * norm_phase) * pkpk);
        }
    }
    }
    return 0.0f;
}

} // namespace ivx
