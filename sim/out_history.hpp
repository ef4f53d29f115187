// The output a host asked of an instrument, per sample instant of the current stream. The
// host's OUT stream runs ahead of (or behind) its IN stream, so a measured sample looks up
// the output of its own instant; an instant with no OUT data yet sees the latest output.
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
    void restart() { m_end = 0; }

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
        if (n + 1 >= m_end) {
            m_end = n + 1;
            m_last = s;
        }
    }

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
};

} // namespace ivxsim
