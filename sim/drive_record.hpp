// What an instrument drove at each sample instant of its stream, as its measurements saw it:
// per channel the mode (high impedance, a forced voltage, a forced current) and the forced
// value. Kept only while a test asks for it (the `record` setting), in a ring of the newest
// instants; tests read it through ivxsim_output to check the instrument's output itself
// rather than what the host meant to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "load.hpp"

namespace ivxsim {

class DriveRecord {
public:
    // "1" keeps a record from now on, "0" drops it; false for another value.
    bool set(const std::string& value)
    {
        if (value != "0" && value != "1")
            return false;
        m_on = value == "1";
        if (!m_on)
            std::vector<Entry>().swap(m_ring);
        m_end = 0;
        return true;
    }

    // A new stream: its instants start again at 0.
    void restart() { m_end = 0; }

    void put(uint64_t k, unsigned ch, Mode mode, double value)
    {
        if (!m_on || ch > 1)
            return;
        if (m_ring.empty())
            m_ring.resize(capacity);
        Entry& e = m_ring[k % capacity];
        e.mode[ch] = mode == Mode::svmi ? 1 : mode == Mode::simv ? 2 : 0;
        e.value[ch] = mode == Mode::high_z ? 0.0f : float(value);
        if (k + 1 > m_end)
            m_end = k + 1;
    }

    // Instants first.. of channel ch that the record still holds, at most n: their modes
    // (0 high impedance, 1 voltage forced, 2 current forced) and forced values.
    size_t read(unsigned ch, uint64_t first, size_t n, float* values, int* modes) const
    {
        if (!m_on || ch > 1 || m_ring.empty() || first >= m_end || first + capacity < m_end)
            return 0;
        size_t count = 0;
        for (uint64_t k = first; k < m_end && count < n; ++k, ++count) {
            const Entry& e = m_ring[k % capacity];
            if (values)
                values[count] = e.value[ch];
            if (modes)
                modes[count] = e.mode[ch];
        }
        return count;
    }

private:
    struct Entry {
        float value[2] = {0, 0};
        uint8_t mode[2] = {0, 0};
    };
    static constexpr size_t capacity = size_t(1) << 20;
    bool m_on = false;
    std::vector<Entry> m_ring;
    uint64_t m_end = 0;
};

} // namespace ivxsim
