// The output a host asked of an instrument, per sample of the current stream. The host's OUT
// stream runs ahead of (or behind) its IN stream, so a measured instant plays the output
// sample of its own index. Once OUT data has begun, an instant whose sample has not arrived
// holds the latest output and the samples that come late play from then on, shifted by the
// held length, as an instrument's converter does when its output queue runs dry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ivxsim {

struct OutSample {
    uint16_t code[2] = {0, 0}; // channel A, B output codes
    uint8_t mode[2] = {0, 0};  // the modes an OUT packet carries (models whose packets have them)
    bool valid = false;        // false: no output was ever received
};

class OutHistory {
public:
    // A new stream: its sample indices start again at 0. The latest output stays in force
    // (a converter holds its value) until the new stream's OUT data arrives.
    void restart()
    {
        m_end = 0;
        m_shift = 0;
        m_started = false;
    }

    void put(uint64_t n, const OutSample& s)
    {
        if (m_ring.empty())
            m_ring.resize(capacity);
        if (n + capacity < m_end)
            return; // older than anything a measured sample can still ask for
        if (n > m_end + capacity)
            m_end = n - capacity;
        // Instants the host skipped keep the output in force before them.
        for (; m_end < n; ++m_end)
            m_ring[m_end % capacity] = m_last;
        m_ring[n % capacity] = s;
        m_started = true;
        if (n + 1 >= m_end) {
            m_end = n + 1;
            m_last = s;
        }
    }

    // The output sample instant k plays: a held one (the latest output) when its sample has not
    // arrived, which shifts every later sample by one instant.
    OutSample play(uint64_t k)
    {
        if (k < m_shift)
            return at(k);
        const uint64_t n = k - m_shift;
        if (m_started && n >= m_end) {
            ++m_shift;
            ++m_held;
            return m_last;
        }
        return at(n);
    }

    // Instants held for lack of output data in this stream, and in all streams.
    uint64_t shift() const { return m_shift; }
    uint64_t held() const { return m_held; }

    OutSample at(uint64_t n) const
    {
        if (n < m_end && n + capacity >= m_end)
            return m_ring[n % capacity];
        return m_last;
    }

private:
    // Well above the samples a host keeps in flight in both directions together.
    static constexpr size_t capacity = size_t(1) << 18;
    std::vector<OutSample> m_ring;
    uint64_t m_end = 0; // one past the latest instant received in this stream
    OutSample m_last;
    uint64_t m_shift = 0;
    uint64_t m_held = 0;
    bool m_started = false; // OUT data has arrived in this stream
};

} // namespace ivxsim
