// The virtual HERON: version texts and descriptor, the calibration record field by field,
// current limits, the sampling timer, the nibble layout of its packets with calibrated codes,
// and the dropped-packet flags.
#include <libusb.h>

#include <cmath>

#include "device_heron.hpp"
#include "model_fixture.hpp"
#include "usb_ids.h"

namespace ivxsim::test {
namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t o)
{
    return uint32_t(b[o] | b[o + 1] << 8 | b[o + 2] << 16) | uint32_t(b[o + 3]) << 24;
}
int16_t le16(const std::vector<uint8_t>& b, size_t o)
{
    return int16_t(b[o] | b[o + 1] << 8);
}

TEST(HeronIdentity, AnswersVersionTextsAndDefaults)
{
    auto m = build("heron");
    EXPECT_EQ(m->vendor_id(), HERON_VENDOR_ID);
    EXPECT_EQ(m->product_id(), HERON_PRODUCT_ID);
    EXPECT_EQ(m->serial().size(), 31u);
    EXPECT_EQ(m->serial().rfind("HERON", 0), 0u);
    EXPECT_EQ(ask(*m, 0x00, 0, 0, 64).bytes, text_bytes("1"));
    EXPECT_EQ(ask(*m, 0x00, 0, 1, 64).bytes, text_bytes("1.2"));
    EXPECT_EQ(ask(*m, 0x00, 0, 2, 64).bytes, text_bytes("0123abc"));
    // The defaults are checked above; here the words replace them, and index 3, one past the last
    // text, must stall.
    auto n = build("heron hw=2 fw=1.10 git=feed42");
    EXPECT_EQ(ask(*n, 0x00, 0, 1, 64).bytes, text_bytes("1.10"));
    EXPECT_EQ(ask(*n, 0x00, 0, 2, 64).bytes, text_bytes("feed42"));
    EXPECT_EQ(ask(*n, 0x00, 0, 3, 64).rc, LIBUSB_ERROR_PIPE);
}

// The five bytes are the two numbers of fw, a zero, per_ns and min_per. With fw=2.7, per_ns=125
// and min_per=100 that gives 2, 7, 0, 125, 100.
TEST(HeronIdentity, VersionDescriptorOrStallWhenAbsent)
{
    EXPECT_EQ(ask(*build("heron"), 0x00, 0, 0xFF, 5).bytes,
              (std::vector<uint8_t>{1, 2, 0, 250, 50}));
    EXPECT_EQ(ask(*build("heron fw=2.7 min_per=100 per_ns=125"), 0x00, 0, 0xFF, 5).bytes,
              (std::vector<uint8_t>{2, 7, 0, 125, 100}));
    // A request shorter than the descriptor is cut to the length asked for, not stalled.
    EXPECT_EQ(ask(*build("heron"), 0x00, 0, 0xFF, 3).rc, 3);
    EXPECT_EQ(ask(*build("heron descriptor=0"), 0x00, 0, 0xFF, 5).rc, LIBUSB_ERROR_PIPE);
}

// The 25 bytes are a 4-byte magic, four signed offsets, four 16-bit current limit codes, two
// 32-bit gains and a flags byte, low byte first. The offsets and gains chosen reach the ends of
// their types, -128 and 0xFFFFFFFF, to catch a sign or width slip.
TEST(HeronCalibration, BuiltInRecordFieldByField)
{
    auto m = build("heron offsets=1,-2,3,-128 gain_a=300000 gain_b=0xFFFFFFFF flags=0");
    Reply r = ask(*m, 0xE0, 0, 0, 64);
    ASSERT_EQ(r.rc, 25);
    EXPECT_EQ(le32(r.bytes, 0), ivx::HERON_cal_magic);
    EXPECT_EQ(int8_t(r.bytes[4]), 1);
    EXPECT_EQ(int8_t(r.bytes[5]), -2);
    EXPECT_EQ(int8_t(r.bytes[6]), 3);
    EXPECT_EQ(int8_t(r.bytes[7]), -128);
    EXPECT_EQ(le16(r.bytes, 8), le16(r.bytes, 10)) << "dac200 codes";
    EXPECT_EQ(le16(r.bytes, 12), le16(r.bytes, 14)) << "dac400 codes";
    EXPECT_NE(le16(r.bytes, 8), le16(r.bytes, 12)) << "200 and 400 mA codes tell the limits apart";
    EXPECT_EQ(le32(r.bytes, 16), 300000u);
    EXPECT_EQ(le32(r.bytes, 20), 0xFFFFFFFFu);
    EXPECT_EQ(r.bytes[24], 0);

    Reply d = ask(*build("heron"), 0xE0, 0, 0, 64);
    ASSERT_EQ(d.rc, 25);
    EXPECT_EQ(le32(d.bytes, 16), 315000u);
    EXPECT_EQ(le32(d.bytes, 20), 315000u);
    // One 32-bit read at byte 4 covers all four offset bytes.
    EXPECT_EQ(le32(d.bytes, 4), 0u) << "offsets 0";
    EXPECT_EQ(d.bytes[24] & 1, 1) << "starts with the 200 mA limit";
    EXPECT_EQ(le32(ask(*build("heron magic=0x12345678"), 0xE0, 0, 0, 64).bytes, 0), 0x12345678u);
    EXPECT_EQ(ask(*build("heron"), 0xE0, 0, 0, 10).rc, 10);
}

// cal=none is a successful transfer of zero bytes, which a host sees differently from a stall. Hex
// digits may mix upper and lower case.
TEST(HeronCalibration, EmptyOrArbitraryReply)
{
    EXPECT_EQ(ask(*build("heron cal=none"), 0xE0, 0, 0, 64).rc, 0);
    EXPECT_EQ(ask(*build("heron cal=0102fF"), 0xE0, 0, 0, 64).bytes,
              (std::vector<uint8_t>{0x01, 0x02, 0xFF}));
}

TEST(HeronControl, AcceptsTheDriverRequestsAndStallsEverythingElse)
{
    auto m = build("heron");
    for (auto [v, i] : {std::pair{4, 0}, {0, 1}, {0, 2}, {4, 3}})
        EXPECT_EQ(tell(*m, 0x65, v, i), 0);
    // Request 0x15 is accepted as a zero-length read; the same request sent with tell stalls
    // below, so the direction matters.
    EXPECT_EQ(ask(*m, 0x15, 1719, 1719, 0).rc, 0);
    EXPECT_TRUE(m->bulk_ready());

    // Value 0 is refused with index 1, which starts the timer, but accepted with index 0, which
    // stops it.
    EXPECT_EQ(tell(*m, 0x80, 0, 1), LIBUSB_ERROR_PIPE) << "period 0";
    EXPECT_EQ(tell(*m, 0x80, 50, 2), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(ask(*m, 0x80, 50, 1, 0).rc, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(tell(*m, 0x15, 0, 0), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(tell(*m, 0xE0, 0, 0), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(ask(*m, 0x6F, 0, 0, 2).rc, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(tell(*m, 0xC5, 240, 0), LIBUSB_ERROR_PIPE);
    // The refused timer requests must not have left a stream running.
    EXPECT_FALSE(m->stream({}).running);
}

TEST(HeronStream, TimerRunsAtTheClockOverThePeriodFromNow)
{
    auto m = build("heron");
    EXPECT_EQ(m->in_packet_bytes(), 64u);
    EXPECT_EQ(m->in_packet_samples(), 10u);
    EXPECT_EQ(m->out_packet_bytes(), 32u);
    EXPECT_EQ(m->out_packet_samples(), 10u);
    ASSERT_EQ(tell(*m, 0x80, 50, 1, {3.25, 7}), 0);
    StreamState s = m->stream({3.3, 0});
    EXPECT_TRUE(s.running);
    // A tick is 250 ns by default, so the clock is 4 MHz and a period of 50 gives 4000000 / 50 =
    // 80000 samples a second.
    EXPECT_DOUBLE_EQ(s.rate, 80000);
    EXPECT_DOUBLE_EQ(s.t0, 3.25);
    ASSERT_EQ(tell(*m, 0x80, 0, 0, {4.0, 0}), 0);
    EXPECT_FALSE(m->stream({}).running);
    // 80000 does not fit the 16-bit value field: 80000 - 65536 = 14464, and the model runs at that
    // shorter period.
    tell(*m, 0x80, 14464, 1, {5.0, 0}); // low 16 bits of 80000 ticks
    EXPECT_DOUBLE_EQ(m->stream({}).rate, 4000000.0 / 14464);
    // A restart must change the generation, so that a reader holding an old state can tell the
    // streams apart.
    EXPECT_NE(m->stream({}).generation, s.generation);
}

// The host's reading of a HERON IN packet: 12-bit two's complement values in nibbles,
// calibrated with the record's offsets and gains.
struct HostDecode {
    // These defaults match the built-in record; a test that changes offsets or gains must set the
    // same values here, or the decoded readings shift.
    int8_t offset[4] = {0, 0, 0, 0}; // AV, AI, BV, BI
    uint32_t gain[2] = {315000, 315000};

    // The sign is taken from the nibble before the low byte is merged. For 0xFF6 the nibble gives
    // 0xF00 = 3840, minus 4096 is -256, and OR with 0xF6 gives -10.
    static int16_t raw(uint8_t low, uint8_t nibble)
    {
        uint16_t high = uint16_t(nibble) << 8;
        return int16_t((high > 0x7FF ? high - 4096 : high) | low);
    }
    // Quantity k (A voltage, A current, B voltage, B current) of sample i of the packet.
    static int16_t value(const std::vector<uint8_t>& p, unsigned i, unsigned k)
    {
        // Four header bytes come first, then 6 bytes a sample, 3 for each channel: voltage low,
        // current low, and a shared byte of high nibbles. Sample 9 of channel B starts at 4 + 54 +
        // 3 = 61 and so ends on the last of the 64 bytes.
        const uint8_t* s = &p[4 + 6 * i + (k / 2) * 3];
        return k % 2 == 0 ? raw(s[0], s[2] & 0x0F) : raw(s[1], s[2] >> 4);
    }
    double volts(const std::vector<uint8_t>& p, unsigned i, unsigned ch) const
    {
        // One count is 5 / 2048 V, so the largest count, 2047, reads about 4.9976 V. The offset is
        // added in counts, before scaling.
        return (offset[2 * ch] + value(p, i, 2 * ch)) * 0.00244140625;
    }
    double amps(const std::vector<uint8_t>& p, unsigned i, unsigned ch) const
    {
        // With gain 315000 this is 0.001220703125 / 3.15 / 2, about 0.194 mA a count. It is
        // rounded to float, which is why some tolerances below are slightly wider than half a
        // count.
        float factor = float(0.001220703125 / (gain[ch] / 100000.0) / 2.0);
        return (offset[2 * ch + 1] + value(p, i, 2 * ch + 1)) * factor;
    }
};

// An OUT packet with the given modes and the same codes in every sample.
std::vector<uint8_t> out_packet(uint8_t mode_a, uint8_t mode_b, uint16_t a, uint16_t b)
{
    std::vector<uint8_t> p(32);
    p[0] = mode_a;
    p[1] = mode_b;
    // Two mode bytes and ten samples of 3 bytes fill the 32 exactly.
    for (unsigned i = 0; i < 10; ++i) {
        p[2 + 3 * i] = uint8_t(a);
        p[3 + 3 * i] = uint8_t(b);
        // A's high bits go in the low nibble and B's in the high one. Codes must stay within 4095,
        // since a larger A would spill into B's nibble.
        p[4 + 3 * i] = uint8_t((a >> 8) | (b >> 8) << 4);
    }
    return p;
}

// The output is consumed before the input is produced for the same sample numbers, so the
// measurement reflects the codes just sent. `first` counts samples, not packets: the second packet
// of a stream starts at 10.
std::vector<uint8_t> run_packet(Model& m, const std::vector<uint8_t>& out, uint64_t first = 0)
{
    std::vector<uint8_t> in(64);
    m.consume_out(out.data(), out.size(), first);
    m.produce_in(in.data(), in.size(), first);
    return in;
}

// The host's code for a requested current.
uint16_t simv_code(double i, double gain = 315000)
{
    return uint16_t((i * (gain / 100000) + 1.25) * 4095 / 2.5);
}

TEST(HeronPackets, NibbleLayoutCarriesEachChannelsMeasuredValues)
{
    auto m = build("heron load_a=1000@2 load_b=1000");
    tell(*m, 0x80, 50, 1);
    // A forces 2.5 V (code 2047) into 1 kOhm to 2 V; B sources 1 mA into 1 kOhm.
    const uint16_t b_code = simv_code(0.001);
    std::vector<uint8_t> in = run_packet(*m, out_packet(1, 2, 2047, b_code));
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[1], 2);
    EXPECT_EQ(in[2], 0) << "no drop";
    HostDecode host;
    // The expected current comes from the code, not from the 1 mA requested. simv_code truncates
    // 2052.66 to 2052, which stands for about 0.87 mA, several counts away from 1 mA.
    const double va = 2047 * 5.0 / 4095, ib = (b_code * 2.5 / 4095 - 1.25) / 3.15;
    const double v_count = 0.00244140625, i_count = 0.000194;
    // The first and last samples are checked, so a wrong stride cannot pass on sample 0 alone.
    for (unsigned i : {0u, 9u}) {
        EXPECT_NEAR(host.volts(in, i, 0), va, v_count / 2) << i;
        EXPECT_NEAR(host.amps(in, i, 0), (va - 2) / 1000, i_count / 2) << i;
        EXPECT_NEAR(host.volts(in, i, 1), ib * 1000, v_count / 2) << i;
        EXPECT_NEAR(host.amps(in, i, 1), ib, i_count / 2) << i;
    }
}

// -2 mA over 0.194 mA a count is -10.3, which rounds to -10. On B, 5 V would be count 2048, one
// more than 12-bit two's complement can hold, hence 2047 instead of a wrap to a negative reading.
TEST(HeronPackets, NegativeAndClampedValues)
{
    auto m = build("heron load_a=1000@2");
    tell(*m, 0x80, 50, 1);
    // A forces 0 V against 2 V: -2 mA is -10 counts (0xFF6); B rails in SIMV on an open pin.
    std::vector<uint8_t> in = run_packet(*m, out_packet(1, 2, 0, simv_code(0.01)));
    EXPECT_EQ(HostDecode::value(in, 0, 1), -10);
    EXPECT_EQ(in[4 + 1], 0xF6);
    EXPECT_EQ(in[4 + 2] >> 4, 0xF);
    EXPECT_EQ(HostDecode::value(in, 0, 2), 2047) << "5 V clamps to the largest count";
    EXPECT_EQ(HostDecode::value(in, 0, 3), 0);
}

// Code 4095 would force 5 V in mode 1. In mode 0 the pin must instead show its load's own 1.5 V
// with no current, to within half a count.
TEST(HeronPackets, ModeZeroIsHighImpedanceWhateverTheCode)
{
    auto m = build("heron load_a=1000@1.5");
    tell(*m, 0x80, 50, 1);
    std::vector<uint8_t> in = run_packet(*m, out_packet(0, 0, 4095, 4095));
    EXPECT_NEAR(HostDecode().volts(in, 0, 0), 1.5, 0.00122);
    EXPECT_EQ(HostDecode::value(in, 0, 1), 0);
    EXPECT_EQ(HostDecode::value(in, 0, 2), 0) << "open pin";
}

TEST(HeronPackets, EncodesWithTheRecordTheHostReads)
{
    // An offset of -3 means the host adds -3: a pin at 0 V reads raw 3.
    auto m = build("heron offsets=-3,2,0,0 gain_a=300000 load_a=1000");
    tell(*m, 0x80, 50, 1);
    std::vector<uint8_t> zero = run_packet(*m, out_packet(0, 0, 0, 0));
    EXPECT_EQ(HostDecode::value(zero, 0, 0), 3);
    EXPECT_EQ(HostDecode::value(zero, 0, 1), -2);

    // The decoder now gets the same offsets and gain as the record, so the errors cancel and the
    // true values return.
    HostDecode host;
    host.offset[0] = -3;
    host.offset[1] = 2;
    host.gain[0] = 300000;
    // Samples 0 to 9 went out in the packet above, so this one starts at 10.
    std::vector<uint8_t> in = run_packet(*m, out_packet(2, 0, simv_code(0.002, 300000), 0), 10);
    double ia = (simv_code(0.002, 300000) * 2.5 / 4095 - 1.25) / 3.0;
    // Half of one current count at gain 300000; the factor 1.0001 in the check leaves room for the
    // float rounding in amps().
    const double half_count = 0.001220703125 / 3.0 / 2 / 2;
    EXPECT_NEAR(host.amps(in, 0, 0), ia, half_count * 1.0001);
    EXPECT_NEAR(host.volts(in, 0, 0), ia * 1000, 0.00245 / 2);

    // Without the magic the host uses offsets 0 and gains 315000, and so does the model.
    auto unmarked = build("heron magic=1 offsets=-3,2,0,0");
    tell(*unmarked, 0x80, 50, 1);
    std::vector<uint8_t> u = run_packet(*unmarked, out_packet(0, 0, 0, 0));
    EXPECT_EQ(HostDecode::value(u, 0, 0), 0);
    EXPECT_EQ(HostDecode::value(u, 0, 1), 0);
}

// The 200 and 400 mA codes are read from the model's own record, so the test does not depend on
// their values. Codes 0, 0 give 2 A, and the mixed pair holds channel A to 0.2 A although its
// first code is the 400 mA one.
TEST(HeronLimits, CurrentLimitFollowsTheCodesSent)
{
    auto m = build("heron load_a=1");
    Reply rec = ask(*m, 0xE0, 0, 0, 64);
    const uint16_t dac200 = uint16_t(le16(rec.bytes, 8)), dac400 = uint16_t(le16(rec.bytes, 12));
    tell(*m, 0x80, 50, 1);
    struct Case {
        uint16_t a, b;
        double limit;
    };
    for (Case c : {Case{0, 0, 2.0}, Case{dac400, dac400, 0.4}, Case{dac200, dac200, 0.2},
                   Case{dac400, dac200, 0.2}}) {
        ask(*m, 0x15, c.a, c.b, 0);
        // 5 V into 1 Ohm asks for 5 A: the limit flows and the pin sits at limit x 1 Ohm.
        std::vector<uint8_t> in = run_packet(*m, out_packet(1, 0, 4095, 0));
        EXPECT_NEAR(HostDecode().volts(in, 0, 0), c.limit, 0.00245) << c.a << "," << c.b;
        // The largest count, 2047, is about 0.397 A, so the 0.4 A case is also left to the voltage
        // check, where 1 Ohm makes volts equal amps.
        if (c.limit < 0.3) { // 2 A is beyond what the current counts can carry
            EXPECT_NEAR(HostDecode().amps(in, 0, 0), c.limit, 0.0002) << c.a << "," << c.b;
        }
    }
}

TEST(HeronDrops, FlagsTheChosenPacketsOfEachStream)
{
    auto m = build("heron");
    tell(*m, 0x80, 50, 1);
    // Packet numbers become sample numbers by a factor of 10. The same range can be asked for
    // again within one stream, because flags and sequence follow the position passed in and not a
    // running count.
    auto flags = [&](uint64_t first_packet, unsigned count) {
        std::vector<uint8_t> in(64 * count);
        m->produce_in(in.data(), in.size(), first_packet * 10);
        std::vector<int> flagged;
        for (unsigned p = 0; p < count; ++p) {
            // The sequence byte holds the low 8 bits of the packet number, so it wraps after 255.
            EXPECT_EQ(in[64 * p + 3], uint8_t(first_packet + p)) << "sequence";
            if (in[64 * p + 2] & 1)
                flagged.push_back(int(first_packet + p));
        }
        return flagged;
    };
    EXPECT_EQ(flags(0, 10), std::vector<int>{});
    ASSERT_TRUE(m->set("drop", "0"));
    EXPECT_EQ(flags(0, 3), std::vector<int>{0});
    ASSERT_TRUE(m->set("drop", "2"));
    // Both rules apply together: drop=2 flags packet 2 alone, and drop_every=4 flags the last of
    // each four, here 3 and 7.
    ASSERT_TRUE(m->set("drop_every", "4"));
    EXPECT_EQ(flags(0, 5), (std::vector<int>{2, 3}));
    EXPECT_EQ(flags(5, 4), (std::vector<int>{7}));
    // A new stream counts its packets from 0 again.
    tell(*m, 0x80, 50, 1);
    // Packet 2 is flagged again, so the drop settings outlive a restart of the timer.
    EXPECT_EQ(flags(0, 4), (std::vector<int>{2, 3}));
    // "off" clears the single drop, as "0" would choose packet 0; for drop_every, 0 is what turns
    // it off.
    ASSERT_TRUE(m->set("drop", "off"));
    ASSERT_TRUE(m->set("drop_every", "0"));
    EXPECT_EQ(flags(0, 8), std::vector<int>{});
    EXPECT_FALSE(m->set("drop", "x"));
}

} // namespace
} // namespace ivxsim::test
