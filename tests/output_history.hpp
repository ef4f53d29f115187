// What the output-change tests check on an instrument's output history (what it drove at
// each sample instant, read from the virtual bus or the USB/IP server): every instant drives
// the old setting, the new one or high impedance, and the new one holds from the reported
// index on and not before.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "libivx.hpp"

namespace ivxtest {

struct Setting {
    unsigned mode;
    float value; // volts in SVMI, amperes in SIMV
};

// An instant that drove `mode` (0 high impedance, 1 a voltage, 2 a current) and `value`
// matches the setting, within a converter step or two.
inline bool drives(int mode, float value, const Setting& s)
{
    if (unsigned(mode) != s.mode)
        return false;
    if (s.mode == ivx::DISABLED)
        return true;
    return std::fabs(value - s.value) < (s.mode == ivx::SVMI ? 0.01f : 0.0003f);
}

inline void check_change(const std::vector<float>& values, const std::vector<int>& modes,
                         const Setting& from, const Setting& to, uint64_t index)
{
    const long end = long(values.size());
    ASSERT_GT(end, long(index));
    const Setting high_z{ivx::DISABLED, 0};
    long first_new = 0; // one past the last instant that does not drive the new setting
    for (long k = 0; k < end; ++k) {
        const bool is_new = drives(modes[k], values[k], to);
        ASSERT_TRUE(is_new || drives(modes[k], values[k], from) ||
                    drives(modes[k], values[k], high_z))
            << "instant " << k << " drove mode " << modes[k] << " value " << values[k];
        if (!is_new)
            first_new = k + 1;
    }
    EXPECT_LT(first_new, end);
    EXPECT_EQ(first_new, long(index));
}

} // namespace ivxtest
