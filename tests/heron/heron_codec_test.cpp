// The HERON's packet codecs: the 12-bit nibble layouts of the IN and OUT records, the output
// code of each mode with its limits and gain, and the calibrated decoding of IN transfers
// with the dropped-packet warning. Device-level cases drive one transfer by hand.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "heron_bus.hpp"
#include "sink_kinds.hpp"

using namespace ivx;
using heron_test::count_lines;
using heron_test::HeronBus;
using heron_test::split_lines;

TEST(HeronRecords, SignExtendAndNibbleLayout)
{
    EXPECT_EQ(signextend12(0x000), 0);
    EXPECT_EQ(signextend12(0x7FF), 2047);
    EXPECT_EQ(signextend12(0x800), -2048);
    EXPECT_EQ(signextend12(0xFFF), -1);

    struct Case {
        uint8_t bytes[6];
        int16_t av, ai, bv, bi;
    };
    const Case cases[] = {
        // A voltage high nibble in bits 0-3, A current high nibble in bits 4-7 of byte 2.
        {{0xFF, 0x00, 0x8F, 0, 0, 0}, -1, -2048, 0, 0},
        {{0xFF, 0xFF, 0x77, 0, 0, 0}, 2047, 2047, 0, 0},
        {{0x00, 0x34, 0x28, 0, 0, 0}, -2048, 0x234, 0, 0},
        {{0, 0, 0, 0x23, 0xBC, 0xA1}, 0, 0, 0x123, 0xABC - 4096},
        {{0, 0, 0, 0xFF, 0xFF, 0x7F}, 0, 0, -1, 0x7FF},
    };
    for (const Case& c : cases) {
        IN_sample s;
        std::memcpy(&s, c.bytes, sizeof s);
        EXPECT_EQ(s.av(), c.av);
        EXPECT_EQ(s.ai(), c.ai);
        EXPECT_EQ(s.bv(), c.bv);
        EXPECT_EQ(s.bi(), c.bi);
    }
}

// The branch-free merge is the sign extension of the high nibble with the low byte merged in
// after, for every nibble and byte.
TEST(HeronRecords, MergeIsSignExtensionThenLowByteForEveryPattern)
{
    for (unsigned high = 0; high < 16; ++high)
        for (unsigned low = 0; low < 256; ++low)
            ASSERT_EQ(merge12(uint8_t(high), uint8_t(low)),
                      signextend12(uint16_t(high << 8)) | int(low))
                << high << " " << low;
}

TEST(HeronRecords, PackPutsHighNibblesTogether)
{
    OUT_sample s;
    s.pack(0x123, 0xABC);
    EXPECT_EQ(s.al, 0x23);
    EXPECT_EQ(s.bl, 0xBC);
    EXPECT_EQ(s.bh_ah, 0xA1);
    s.pack(0xFFF, 0x000);
    EXPECT_EQ(s.al, 0xFF);
    EXPECT_EQ(s.bl, 0x00);
    EXPECT_EQ(s.bh_ah, 0x0F);
}

class HeronCodec : public HeronBus {
protected:
    void SetUp() override
    {
        HeronBus::SetUp();
        dev = open("min_per=50");
        ASSERT_NE(dev, nullptr);
        // A known calibration, independent of what the instrument stores.
        std::memset(&dev->m_cal, 0, sizeof dev->m_cal);
        dev->m_cal.current_gain_a = 315000;
        dev->m_cal.current_gain_b = 315000;
        dev->m_current_limit = 200;
    }

    // Decodes one IN transfer of the given packets, of which `arrived` bytes came in (all of
    // them when negative), and returns the lines it printed.
    std::vector<std::string> decode(std::vector<IN_packet>& packets, int arrived = -1)
    {
        libusb_transfer t{};
        t.buffer = reinterpret_cast<unsigned char*>(packets.data());
        t.length = static_cast<int>(packets.size() * sizeof(IN_packet));
        t.actual_length = arrived < 0 ? t.length : arrived;
        dev->m_packets_per_transfer = static_cast<uint32_t>(packets.size());
        ::testing::internal::CaptureStderr();
        dev->handle_in_transfer(&t);
        return split_lines(::testing::internal::GetCapturedStderr());
    }

    // Arms the sources, builds one OUT transfer from encode_out sample by sample (the given
    // mode bytes, channel B before A, the calibration's gains), arms them again and checks
    // that a filled transfer holds the same bytes.
    template <class Arm>
    void expect_fill_matches_sample_by_sample(unsigned mode_a, unsigned mode_b, Arm arm)
    {
        arm();
        std::vector<OUT_packet> want(dev->m_packets_per_transfer);
        for (auto& p : want) {
            p.mode_a = static_cast<uint8_t>(mode_a);
            p.mode_b = static_cast<uint8_t>(mode_b);
            for (auto& s : p.data) {
                uint16_t b = dev->encode_out(1, dev->m_cal.current_gain_b);
                uint16_t a = dev->encode_out(0, dev->m_cal.current_gain_a);
                s.pack(a, b);
            }
        }
        arm();
        std::vector<OUT_packet> got(want.size());
        std::memset(got.data(), 0xEE, got.size() * sizeof(OUT_packet));
        libusb_transfer t{};
        t.buffer = reinterpret_cast<unsigned char*>(got.data());
        t.length = static_cast<int>(got.size() * sizeof(OUT_packet));
        dev->fill_out_transfer(&t);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), t.length), 0);
    }

    HERON_Device* dev = nullptr;
};

TEST_F(HeronCodec, EncodeOut)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        unsigned mode;
        uint32_t limit_ma;
        uint32_t gain;
        float value;
        uint16_t code;
    };
    const Case cases[] = {
        {SVMI, 200, 315000, 2.5f, 2047},  {SVMI, 200, 315000, 5.2f, 4095},
        {SVMI, 200, 315000, -1.0f, 0},    {SVMI, 200, 315000, 0.0f, 0},
        {SIMV, 200, 315000, 0.0f, 2047},  {SIMV, 200, 315000, 0.2f, 3079},
        {SIMV, 200, 315000, -0.2f, 1015}, {SIMV, 200, 315000, 0.5f, 3079}, // limited to 200 mA
        {SIMV, 200, 630000, 0.1f, 3079},  // the gain scales the current
        {SIMV, 2000, 315000, 0.5f, 4095}, // past the converter's range
        {SIMV, 2000, 315000, -0.5f, 0},   {SVMI, 200, 315000, nan, 0},
        {SIMV, 200, 315000, nan, 0},
    };
    for (const Case& c : cases) {
        dev->set_mode(0, c.mode);
        dev->m_current_limit = c.limit_ma;
        dev->m_signals[0][0].source_constant(c.mode == SVMI ? c.value : 99.0f);
        dev->m_signals[0][1].source_constant(c.mode == SIMV ? c.value : 99.0f);
        EXPECT_EQ(dev->encode_out(0, c.gain), c.code)
            << "mode " << c.mode << " limit " << c.limit_ma << " gain " << c.gain << " value "
            << c.value;
    }
}

TEST_F(HeronCodec, EncodeOutOfDisabledChannelAsksNoSource)
{
    int calls = 0;
    auto counting = [&calls](uint64_t) {
        calls++;
        return 3.0f;
    };
    for (unsigned mode : {0u, 3u, 255u}) {
        dev->set_mode(1, mode);
        dev->m_signals[1][0].source_callback(counting);
        dev->m_signals[1][1].source_callback(counting);
        EXPECT_EQ(dev->encode_out(1, 315000), 0) << "mode " << mode;
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(HeronCodec, DecodeAppliesOffsetsGainsAndModes)
{
    struct Case {
        uint8_t bytes[6];
        int8_t offsets[4]; // A voltage, A current, B voltage, B current
        uint32_t gain_b;
        unsigned mode_a, mode_b;
        float av, ai, bv, bi;
    };
    const Case cases[] = {
        {{0xFF, 0, 0x07, 0x00, 0, 0x08},
         {0, 0, 0, 0},
         315000,
         SVMI,
         SVMI,
         4.99755859375f,
         0.0f,
         -5.0f,
         0.0f},
        {{0x03, 0x05, 0x00, 0x03, 0, 0},
         {-3, -5, -3, 0},
         315000,
         SVMI,
         SVMI,
         0.0f,
         0.0f,
         0.0f,
         0.0f},
        // 0x8F: A voltage -1, A current -2048; B current 1000 at twice the gain.
        {{0xFF, 0x00, 0x8F, 0, 0xE8, 0x30},
         {0, 0, 0, 0},
         630000,
         SIMV,
         SVMI,
         -0.00244140625f,
         -0.3968254029750824f,
         0.0f,
         0.096881203353405f},
        // Disabled channels: the current is exactly 0, the voltage is still measured.
        {{0x10, 0xFF, 0x77, 0x20, 0xFF, 0x77},
         {0, 0, 0, 0},
         315000,
         DISABLED,
         DISABLED,
         0x710 * 0.00244140625f,
         0.0f,
         0x720 * 0.00244140625f,
         0.0f},
    };
    for (const Case& c : cases) {
        dev->m_cal.offset_a_v = c.offsets[0];
        dev->m_cal.offset_a_i = c.offsets[1];
        dev->m_cal.offset_b_v = c.offsets[2];
        dev->m_cal.offset_b_i = c.offsets[3];
        dev->m_cal.current_gain_b = c.gain_b;
        dev->set_mode(0, c.mode_a);
        dev->set_mode(1, c.mode_b);
        std::vector<IN_packet> packets(1);
        std::memset(packets.data(), 0, sizeof(IN_packet));
        for (auto& s : packets[0].data)
            std::memcpy(&s, c.bytes, sizeof s);
        float got[4][10];
        for (int q = 0; q < 4; q++)
            dev->m_signals[q / 2][q % 2].measure_buffer(got[q], 10);
        decode(packets);
        const float want[4] = {c.av, c.ai, c.bv, c.bi};
        for (int q = 0; q < 4; q++) {
            for (int i = 0; i < 10; i++)
                EXPECT_FLOAT_EQ(got[q][i], want[q]) << "quantity " << q << " sample " << i;
            EXPECT_EQ(dev->m_signals[q / 2][q % 2].m_dest_buf_len, 0u);
        }
    }
}

TEST_F(HeronCodec, DroppedPacketWarningsSkipTheFirstPacketOfARun)
{
    std::vector<IN_packet> packets(4);
    std::memset(packets.data(), 0, packets.size() * sizeof(IN_packet));
    packets[0].flags = 1; // first packet of the run: no warning
    packets[2].flags = 1;
    packets[3].flags = 0xFF; // only bit 0 matters
    EXPECT_EQ(count_lines(decode(packets), "Warning: dropped packet"), 2);

    // Later in the same run the first packet of a transfer warns as well.
    for (auto& p : packets)
        p.flags = 0;
    packets[0].flags = 1;
    packets[1].flags = 0xFE;
    EXPECT_EQ(count_lines(decode(packets), "Warning: dropped packet"), 1);
}

// Bytes that did not arrive hold the previous transfer's samples, or nothing initialised at
// all on a first use: only the whole packets received are decoded and counted, so that a
// capture comes up short (and says so) instead of holding stale values.
TEST_F(HeronCodec, ShortTransferDecodesOnlyThePacketsThatArrived)
{
    struct Case {
        int arrived;
        size_t samples;
        int warnings;
    };
    const Case cases[] = {
        {4 * 64, 40, 4}, {2 * 64, 20, 2}, {2 * 64 + 63, 20, 2}, {63, 0, 0}, {0, 0, 0},
    };
    std::vector<IN_packet> first(1);
    std::memset(first.data(), 0, sizeof(IN_packet));
    decode(first); // later in a run: every flagged packet warns
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arrived);
        std::vector<IN_packet> packets(4);
        std::memset(packets.data(), 0, packets.size() * sizeof(IN_packet));
        for (auto& p : packets) {
            p.flags = 1;
            for (auto& s : p.data)
                s.avl = 0x10;
        }
        float got[40];
        dev->m_signals[0][0].measure_buffer(got, 40);
        EXPECT_EQ(count_lines(decode(packets, c.arrived), "Warning: dropped packet"), c.warnings);
        EXPECT_EQ(40 - dev->m_signals[0][0].m_dest_buf_len, c.samples);
        for (size_t i = 0; i < c.samples; i++)
            EXPECT_FLOAT_EQ(got[i], 0x10 * 0.00244140625f) << i;
        dev->m_signals[0][0].measure_buffer(nullptr, 0);
    }
}

// A transfer reaches its sinks as the same values in the same order whether the driver
// writes them straight into the buffers or hands them over one by one.
TEST_F(HeronCodec, EverySinkKindGetsTheSameValuesFromATransfer)
{
    dev->m_cal.offset_a_v = 3;
    dev->m_cal.offset_b_i = -7;
    dev->set_mode(0, SIMV);
    dev->set_mode(1, SVMI);
    std::vector<IN_packet> packets(50);
    uint32_t x = 5;
    auto* bytes = reinterpret_cast<unsigned char*>(packets.data());
    for (size_t k = 0; k < packets.size() * sizeof(IN_packet); ++k)
        bytes[k] = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
    for (auto& p : packets)
        p.flags = 0;
    Signal* sig[4] = {&dev->m_signals[0][0], &dev->m_signals[0][1], &dev->m_signals[1][0],
                      &dev->m_signals[1][1]};
    ivxtest::check_sink_kinds(sig, 500, [&] { decode(packets); });
    const IN_sample& last = packets.back().data[9];
    EXPECT_EQ(sig[0]->measure_instantaneous(), (3 + last.av()) * 0.00244140625f);
    EXPECT_EQ(sig[3]->measure_instantaneous(),
              (-7 + last.bi()) * static_cast<float>(0.001220703125 / 3.15 / 2.0));
}

// SVMI codes are v * 4095 / 5.0 (the product in single precision), truncated: checked against
// that formula at the floats around every boundary between two codes.
TEST_F(HeronCodec, VoltageCodesFollowTheFormulaAtEveryCodeBoundary)
{
    dev->set_mode(0, SVMI);
    int wrong = 0;
    for (int k = 0; k <= 4096; ++k) {
        float v = static_cast<float>(5.0 * k / 4095);
        for (int d = 0; d < 3; ++d)
            v = std::nextafter(v, -1.0f);
        for (int d = 0; d < 7; ++d, v = std::nextafter(v, 10.0f)) {
            const float c = std::min(std::max(v, 0.0f), 5.0f);
            const uint16_t want = static_cast<uint16_t>(static_cast<int32_t>(c * 4095 / 5.0));
            dev->m_signals[0][0].source_constant(v);
            if (dev->encode_out(0, 315000) != want && wrong++ < 5)
                ADD_FAILURE() << v << " gives " << dev->encode_out(0, 315000) << ", not " << want;
        }
    }
    EXPECT_EQ(wrong, 0);
}

// A channel whose code cannot change within a transfer is encoded once for it; whatever the
// sources, a filled transfer holds the mode bytes and the codes that encode_out gives sample
// by sample, channel B before A.
TEST_F(HeronCodec, FilledTransferHoldsTheCodesOfEverySample)
{
    dev->m_cal.current_gain_a = 300000;
    dev->m_cal.current_gain_b = 330000;
    dev->m_packets_per_transfer = 30;
    std::vector<float> ramp(77);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.065f * float(i) - 0.1f;
    struct Case {
        unsigned mode_a, mode_b;
        const char* sources; // A's and B's: c constant, t triangle, b buffer, f callable
    } cases[] = {
        {SVMI, SIMV, "cc"}, {SIMV, SVMI, "ct"},     {SIMV, SIMV, "bc"},
        {SVMI, SVMI, "ff"}, {DISABLED, SIMV, "ft"}, {SVMI, 5, "cb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode_a << c.mode_b << c.sources);
        dev->set_mode(0, c.mode_a);
        dev->set_mode(1, c.mode_b);
        uint64_t calls = 0; // shared by both callables: the order of calls shows
        auto arm = [&] {
            calls = 0;
            for (unsigned ch = 0; ch < 2; ++ch) {
                for (unsigned q = 0; q < 2; ++q) {
                    Signal& s = dev->m_signals[ch][q];
                    const float scale = q == 0 ? 1.0f : 0.05f;
                    switch (c.sources[ch]) {
                    case 'c': s.source_constant(2.2f * scale); break;
                    case 't': s.source_triangle(-4.0f * scale, 4.0f * scale, 17.5, 3); break;
                    case 'b': s.source_buffer(ramp.data(), ramp.size(), false); break;
                    default:
                        s.source_callback([&calls, ch, scale](uint64_t) {
                            return float(calls++ % 60) * 0.1f * scale * (ch ? -1.0f : 1.0f);
                        });
                    }
                }
            }
        };
        expect_fill_matches_sample_by_sample(c.mode_a, c.mode_b, arm);
    }
}

// Values at and past every bound (NaN, infinities, negative zero, the limits and the floats
// next to them, currents that a large gain or limit takes past the converter's range) reach
// the codes a transfer carries exactly as encode_out turns them one by one, from a buffer that
// ends within a packet and is held there, beside a triangle whose phase lies far outside its
// period.
TEST_F(HeronCodec, FilledTransferOfEdgeValuesMatchesSampleBySample)
{
    dev->m_packets_per_transfer = 40;
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> edge = {std::nanf(""), -inf,   inf,   -0.0f, 0.0f, 1e-42f, -1e-42f,
                               1e30f,         -1e30f, -1.0f, 2.5f,  0.5f, -0.5f};
    for (float bound : {0.0f, 5.0f, 0.2f, -0.2f, 2.0f, -2.0f}) {
        edge.push_back(bound);
        edge.push_back(std::nextafter(bound, -inf));
        edge.push_back(std::nextafter(bound, inf));
    }
    for (int k = 0; edge.size() < 333; ++k)
        edge.push_back(-2.5f + 0.0251f * float(k)); // a ramp across both ranges
    struct Case {
        unsigned mode_a, mode_b;
        uint32_t limit_ma, gain_a, gain_b;
    } cases[] = {
        {SVMI, SIMV, 200, 315000, 315000},
        {SIMV, SVMI, 2000, 630000, 100000},
        {SIMV, SIMV, 2000, 315000, 900000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode_a << c.mode_b << " " << c.limit_ma);
        dev->set_mode(0, c.mode_a);
        dev->set_mode(1, c.mode_b);
        dev->m_current_limit = c.limit_ma;
        dev->m_cal.current_gain_a = c.gain_a;
        dev->m_cal.current_gain_b = c.gain_b;
        auto arm = [&] {
            for (unsigned q = 0; q < 2; ++q) {
                dev->m_signals[0][q].source_buffer(edge.data(), edge.size(), false);
                dev->m_signals[1][q].source_triangle(q ? -2.5f : -1.0f, q ? 2.5f : 6.0f, 61.3,
                                                     9876.5);
            }
        };
        expect_fill_matches_sample_by_sample(c.mode_a, c.mode_b, arm);
    }
}
