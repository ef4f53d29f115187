// The WREN's pure pieces: firmware families, code conversions both ways and the two packet
// layouts. No instrument and no session is involved.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "device_wren.hpp"

using namespace ivx;

TEST(WrenFirmware, FamiliesByVersionText)
{
    struct Case {
        const char* fw;
        WrenLayout layout;
        double clock;
    } cases[] = {
        {"023314a*", WrenLayout::block, 3e6},
        {"023314a", WrenLayout::block, 48e6}, // whole-string match only
        {"023314a**", WrenLayout::block, 48e6},
        {"2.06", WrenLayout::interleaved, 48e6},
        {"2.", WrenLayout::interleaved, 48e6},
        {"2", WrenLayout::block, 48e6},
        {"12.0", WrenLayout::block, 48e6},
        {"", WrenLayout::block, 48e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fw);
        EXPECT_EQ(wren_layout(c.fw), c.layout);
        EXPECT_EQ(wren_timer_clock(c.fw), c.clock);
    }
}

TEST(WrenDescriptors, ResolutionIsTheSpanOver65536)
{
    EXPECT_EQ(wren_signal_info[0].resolution, 0.0000762939453125);
    EXPECT_EQ(wren_signal_info[1].resolution, 0.000006103515625);
    // High impedance measures the voltage only.
    EXPECT_EQ(wren_signal_info[0].inputModes & 1u, 1u);
    EXPECT_EQ(wren_signal_info[1].inputModes & 1u, 0u);
    EXPECT_EQ(wren_info.type, DEVICE_WREN);
    EXPECT_STREQ(wren_info.label, "WRENBOARD");
    EXPECT_STREQ(wren_channel_info[1].label, "B");
}

TEST(WrenCodes, VoltageEncode)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float volts;
        uint16_t code;
    } cases[] = {
        {2.5f, 32767}, {5.0f, 65535}, {5.5f, 65535}, {-1.0f, 0},
        {1.0f, 13107}, {0.0f, 0},     {nan, 0}, // a NaN from a callable source must not be cast as is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volts);
        EXPECT_EQ(wren_voltage_code(c.volts), c.code);
    }
}

TEST(WrenCodes, CurrentEncode)
{
    struct Case {
        float amperes;
        uint16_t code;
    } cases[] = {
        {0.0f, 26214}, {0.1f, 36700}, {-0.1f, 15728}, {0.2f, 47185},
        {0.3f, 47185}, {-0.2f, 5242}, {-0.3f, 5242},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amperes);
        EXPECT_EQ(wren_current_code(c.amperes), c.code);
    }
}

TEST(WrenCodes, Decode)
{
    EXPECT_EQ(wren_decode_voltage(13107), 1.0f);
    EXPECT_EQ(wren_decode_voltage(65535), 5.0f);
    EXPECT_EQ(wren_decode_voltage(0), 0.0f);
    EXPECT_FLOAT_EQ(wren_decode_current(0), -0.24375f);
    EXPECT_FLOAT_EQ(wren_decode_current(65535), 0.25625f);
    EXPECT_NEAR(wren_decode_current(31948), -0.0000024, 1e-7);
}

// Every code, both ways where a code comes back: the conversions are the double-precision
// formulas, rounded to float once.
TEST(WrenCodes, EveryCodeMatchesTheDoubleFormulas)
{
    for (unsigned c = 0; c < 65536; ++c) {
        const uint16_t code = static_cast<uint16_t>(c);
        ASSERT_EQ(wren_decode_voltage(code), static_cast<float>(c / 65535.0 * 5.0)) << c;
        ASSERT_EQ(wren_decode_current(code), static_cast<float>((c / 65535.0 * 0.4 - 0.195) * 1.25))
            << c;
        const float v = wren_decode_voltage(code);
        ASSERT_EQ(wren_voltage_code(v), static_cast<uint16_t>(static_cast<double>(v) * 65535 / 5))
            << c;
    }
}

// Byte offsets of sample i's codes, as the instrument reads and writes them.
struct LayoutCase {
    WrenLayout layout;
    unsigned out_a, out_b, out_stride;
    unsigned in[4], in_stride;
};
const LayoutCase layouts[] = {
    {WrenLayout::block, 0, 512, 2, {0, 512, 1024, 1536}, 2},
    {WrenLayout::interleaved, 0, 2, 4, {0, 2, 4, 6}, 8},
};

TEST(WrenPackets, OutCodesLandMostSignificantByteFirst)
{
    for (const LayoutCase& c : layouts) {
        SCOPED_TRACE(c.layout == WrenLayout::block ? "block" : "interleaved");
        std::vector<unsigned char> packet(1024, 0xEE);
        // Low bytes stay below 200, so no code byte equals the 0xEE filler.
        for (unsigned i = 0; i < 256; ++i)
            wren_put_out(packet.data(), c.layout, i, static_cast<uint16_t>(0xA000 + i % 200),
                         static_cast<uint16_t>(0xB100 + i % 200));
        for (unsigned i : {0u, 1u, 127u, 255u}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(packet[c.out_a + c.out_stride * i], 0xA0);
            EXPECT_EQ(packet[c.out_a + c.out_stride * i + 1], i % 200);
            EXPECT_EQ(packet[c.out_b + c.out_stride * i], 0xB1);
            EXPECT_EQ(packet[c.out_b + c.out_stride * i + 1], i % 200);
        }
        // Every byte of the packet was written: the two channels fill it exactly.
        EXPECT_EQ(std::count(packet.begin(), packet.end(), 0xEE), 0);
    }
}

TEST(WrenPackets, InCodesReadFromTheirOffsets)
{
    for (const LayoutCase& c : layouts) {
        SCOPED_TRACE(c.layout == WrenLayout::block ? "block" : "interleaved");
        std::vector<unsigned char> packet(2048, 0);
        for (unsigned i = 0; i < 256; ++i)
            for (unsigned k = 0; k < 4; ++k) {
                packet[c.in[k] + c.in_stride * i] = static_cast<unsigned char>(0x10 * (k + 1));
                packet[c.in[k] + c.in_stride * i + 1] = static_cast<unsigned char>(i);
            }
        for (unsigned i : {0u, 1u, 200u, 255u}) {
            SCOPED_TRACE(i);
            uint16_t codes[4];
            wren_get_in(packet.data(), c.layout, i, codes);
            for (unsigned k = 0; k < 4; ++k)
                EXPECT_EQ(codes[k], 0x1000 * (k + 1) + i);
        }
        // 0x33 0x33 at the start is channel A's first voltage: 1.0 V.
        packet[0] = packet[1] = 0x33;
        uint16_t codes[4];
        wren_get_in(packet.data(), c.layout, 0, codes);
        EXPECT_EQ(wren_decode_voltage(codes[0]), 1.0f);
    }
}
