// Shared by the WREN and HERON decoding tests: one IN transfer decoded under every arrangement
// of sink kinds (buffers with room, buffers that fill up within the transfer, full buffers,
// callables, no sink) must reach each signal as the same values, in the same order, with the
// same latest value, whichever way the driver delivers them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "libivx.hpp"

namespace ivxtest {

enum class Sink { room, fills_up, full, callable, none };

// sig: the four signals in delivery order (A voltage, A current, B voltage, B current);
// decode: decodes the same n-sample transfer once more, with the device locked.
inline void check_sink_kinds(ivx::Signal* const sig[4], size_t n,
                             const std::function<void()>& decode)
{
    // The reference: four callables, which take every value one by one. They must see the
    // four quantities of each sample in turn.
    std::vector<float> want[4];
    std::vector<int> order;
    for (int k = 0; k < 4; ++k)
        sig[k]->measure_callback([&want, &order, k](float v) {
            want[k].push_back(v);
            order.push_back(k);
        });
    decode();
    ASSERT_EQ(order.size(), 4 * n);
    for (size_t i = 0; i < order.size(); ++i)
        ASSERT_EQ(order[i], int(i % 4)) << "value " << i;

    using S = Sink;
    const Sink arrangements[][4] = {
        {S::room, S::room, S::room, S::room},
        {S::full, S::full, S::full, S::full},
        {S::none, S::room, S::full, S::room},
        {S::room, S::fills_up, S::room, S::full},
        {S::callable, S::room, S::none, S::room},
        {S::fills_up, S::fills_up, S::fills_up, S::fills_up},
    };
    for (const auto& kinds : arrangements) {
        SCOPED_TRACE(::testing::Message() << "sinks " << int(kinds[0]) << int(kinds[1])
                                          << int(kinds[2]) << int(kinds[3]));
        std::vector<float> buf[4], called[4];
        size_t room[4];
        for (int k = 0; k < 4; ++k) {
            // A sentinel past the room shows any value written beyond it.
            room[k] = kinds[k] == S::room ? n : kinds[k] == S::fills_up ? n / 2 + 1 : 0;
            buf[k].assign(room[k] + 1, -1000.0f);
            sig[k]->m_latest_measurement = -2000.0f; // every decode brings the same values
            switch (kinds[k]) {
            case S::room:
            case S::fills_up: sig[k]->measure_buffer(buf[k].data(), room[k]); break;
            case S::full: sig[k]->measure_buffer(nullptr, 0); break;
            case S::callable:
                sig[k]->measure_callback([&called, k](float v) { called[k].push_back(v); });
                break;
            case S::none: sig[k]->m_dest = ivx::Signal::DEST_NONE; break;
            }
        }
        decode();
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(std::memcmp(&sig[k]->m_latest_measurement, &want[k].back(), sizeof(float)),
                      0);
            if (kinds[k] == S::callable) {
                EXPECT_EQ(called[k], want[k]);
            }
            if (kinds[k] != S::room && kinds[k] != S::fills_up)
                continue;
            EXPECT_EQ(sig[k]->m_dest_buf_len, 0u);
            EXPECT_EQ(sig[k]->m_dest_buf, buf[k].data() + room[k]);
            EXPECT_EQ(std::memcmp(buf[k].data(), want[k].data(), room[k] * sizeof(float)), 0);
            EXPECT_EQ(buf[k][room[k]], -1000.0f);
        }
    }
    for (int k = 0; k < 4; ++k)
        sig[k]->measure_buffer(nullptr, 0);
}

} // namespace ivxtest
