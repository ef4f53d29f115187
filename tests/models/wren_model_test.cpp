// The virtual WREN: identity and frame-counter replies, stalls, streaming control (rate, start
// frame, wrap), the two packet layouts, and measured codes through the load model.
#include <libusb.h>

#include <cmath>

#include "model_fixture.hpp"
#include "usb_ids.h"

namespace ivxsim::test {
namespace {

// The host's decoding of measured codes.
double decode_v(uint16_t code)
{
    return code / 65535.0 * 5.0;
}
double decode_i(uint16_t code)
{
    return (code / 65535.0 * 0.4 - 0.195) * 1.25;
}
// The host's output codes.
uint16_t svmi_code(double v)
{
    return uint16_t(v * 65535 / 5);
}
uint16_t simv_code(double i)
{
    return uint16_t((i * 1.6000000000000003 + 0.4) * 65536);
}
// What the instrument makes of an output code.
double svmi_volts(uint16_t code)
{
    return code * 5.0 / 65535;
}
double simv_amps(uint16_t code)
{
    return (code / 65536.0 - 0.4) / 1.6;
}

// Byte offsets of sample i in the two layouts; k is the channel (OUT) or the quantity
// A voltage, A current, B voltage, B current (IN).
size_t out_offset(bool interleaved, unsigned k, unsigned i)
{
    return interleaved ? 4 * i + 2 * k : 512 * k + 2 * i;
}
size_t in_offset(bool interleaved, unsigned k, unsigned i)
{
    return interleaved ? 8 * i + 2 * k : 512 * k + 2 * i;
}

TEST(WrenIdentity, AnswersTextsWithTheirZeroCutToTheLength)
{
    auto m = build("wren hw=G fw=2.06");
    EXPECT_EQ(ask(*m, 0x00, 0, 0, 32).bytes, text_bytes("G"));
    EXPECT_EQ(ask(*m, 0x00, 0, 1, 32).bytes, text_bytes("2.06"));
    Reply cut = ask(*m, 0x00, 0, 1, 3);
    EXPECT_EQ(cut.rc, 3);
    EXPECT_EQ(cut.bytes, (std::vector<uint8_t>{'2', '.', '0'}));
}

TEST(WrenIdentity, DefaultsToTheFirstWrenPairAndAUniqueSerial)
{
    auto a = build("wren");
    auto b = build("wren");
    EXPECT_EQ(a->vendor_id(), WREN_VENDOR_ID);
    EXPECT_EQ(a->product_id(), WREN_PRODUCT_ID);
    EXPECT_EQ(a->serial().size(), 31u);
    EXPECT_EQ(a->serial().rfind("WREN", 0), 0u);
    EXPECT_NE(a->serial(), b->serial());
    EXPECT_EQ(ask(*a, 0x00, 0, 0, 32).bytes, text_bytes("F"));
    EXPECT_EQ(ask(*a, 0x00, 0, 1, 32).bytes, text_bytes("2.06"));
}

TEST(WrenControl, FrameCounterLeastSignificantByteFirst)
{
    auto m = build("wren");
    Reply r = ask(*m, 0x6F, 0, 0, 2, {1.0, 0x1234});
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0x34, 0x12}));
}

TEST(WrenControl, AcceptsTheDriverRequestsAndStallsEverythingElse)
{
    auto m = build("wren");
    EXPECT_EQ(tell(*m, 0x59, 1, 0x7F7F), 0);
    EXPECT_EQ(tell(*m, 0x53, 1, 2), 0);
    EXPECT_EQ(tell(*m, 0x53, 2, 1), 0); // a third channel is ignored
    EXPECT_EQ(tell(*m, 0xC5, 0, 0), 0);
    EXPECT_EQ(tell(*m, 0xCC, 0, 0), 0);

    EXPECT_EQ(ask(*m, 0x00, 0, 2, 32).rc, LIBUSB_ERROR_PIPE);   // no build identifier
    EXPECT_EQ(ask(*m, 0x00, 0, 0xFF, 5).rc, LIBUSB_ERROR_PIPE); // no version descriptor
    EXPECT_EQ(ask(*m, 0xE0, 0, 0, 64).rc, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(ask(*m, 0x53, 0, 1, 0).rc, LIBUSB_ERROR_PIPE); // wrong direction
    EXPECT_EQ(tell(*m, 0x6F, 0, 0), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(tell(*m, 0x00, 0, 0), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(tell(*m, 0x99, 0, 0), LIBUSB_ERROR_PIPE);
}

TEST(WrenControl, BulkNeedsAlternateSettingOneOfInterfaceZero)
{
    auto m = build("wren");
    EXPECT_FALSE(m->bulk_ready());
    m->set_alt_setting(1, 1, {});
    EXPECT_FALSE(m->bulk_ready());
    m->set_alt_setting(0, 1, {});
    EXPECT_TRUE(m->bulk_ready());
    m->set_alt_setting(0, 0, {});
    EXPECT_FALSE(m->bulk_ready());
}

struct RateCase {
    const char* fw;
    uint16_t period;
    double rate;
};

TEST(WrenStream, RateIsTheTimerClockOverTwicePeriod)
{
    for (RateCase c : {RateCase{"2.06", 240, 100000}, RateCase{"2.06", 24, 1000000},
                       RateCase{"F1", 2400, 10000}, RateCase{"023314a*", 24, 62500},
                       RateCase{"023314a*", 150, 10000}, RateCase{"023314a", 240, 100000}}) {
        auto m = build(std::string("wren fw=") + c.fw);
        ASSERT_EQ(tell(*m, 0xC5, c.period, 0, {2.5, 100}), 0);
        StreamState s = m->stream({2.5, 100});
        EXPECT_TRUE(s.running) << c.fw;
        EXPECT_DOUBLE_EQ(s.rate, c.rate) << c.fw << " " << c.period;
        EXPECT_DOUBLE_EQ(s.t0, 2.5) << "start frame 0 starts at once";
    }
}

TEST(WrenStream, EachStartIsANewGenerationAndPeriodZeroStops)
{
    auto m = build("wren");
    EXPECT_FALSE(m->stream({}).running);
    tell(*m, 0xC5, 240, 0, {1.0, 0});
    uint64_t first = m->stream({}).generation;
    tell(*m, 0xC5, 0, 0, {1.1, 0});
    EXPECT_FALSE(m->stream({}).running);
    tell(*m, 0xC5, 240, 0, {1.2, 0});
    EXPECT_TRUE(m->stream({}).running);
    EXPECT_NE(m->stream({}).generation, first);
    EXPECT_DOUBLE_EQ(m->stream({}).t0, 1.2);
}

TEST(WrenStream, StartFrameWaitsForTheCounterThroughTheWrap)
{
    struct Case {
        double t;
        uint16_t frame, start;
        double t0;
    };
    // t = 2.0 s is microframe 16000 of paced time.
    for (Case c : {Case{2.00001, 1000, 1024, (16000 + 24) / 8000.0},
                   Case{2.00001, 16000, 1024, (16000 + 1408) / 8000.0},
                   Case{2.00001, 1024, 1024, 2.00001}}) {
        auto m = build("wren");
        tell(*m, 0xC5, 240, c.start, {c.t, c.frame});
        EXPECT_TRUE(m->stream({c.t, c.frame}).running);
        EXPECT_NEAR(m->stream({c.t, c.frame}).t0, c.t0, 1e-12) << c.frame << " -> " << c.start;
    }
}

TEST(WrenStream, InstrumentsGivenTheSameStartFrameSampleTogether)
{
    auto a = build("wren");
    auto b = build("wren");
    tell(*a, 0xC5, 240, 2048, {1.000010, 8000});
    tell(*b, 0xC5, 240, 2048, {1.000110, 8000});
    EXPECT_DOUBLE_EQ(a->stream({}).t0, b->stream({}).t0);
    EXPECT_GT(a->stream({}).t0, 1.000110);
}

// One OUT packet and one IN packet through a model in the given layout, with channel A in
// SVMI on an open circuit and channel B in SIMV into 1 kOhm: every sample's codes differ, so
// a wrong offset or sample index shows.
class WrenPackets : public ::testing::TestWithParam<const char*> {};

TEST_P(WrenPackets, MeasuredCodesFollowTheOutputOfEachSample)
{
    const bool interleaved = std::string(GetParam()).rfind("2.", 0) == 0;
    auto m = build(std::string("wren load_b=1000 fw=") + GetParam());
    EXPECT_EQ(m->out_packet_bytes(), 1024u);
    EXPECT_EQ(m->out_packet_samples(), 256u);
    EXPECT_EQ(m->in_packet_bytes(), 2048u);
    EXPECT_EQ(m->in_packet_samples(), 256u);
    tell(*m, 0x53, 0, 1);
    tell(*m, 0x53, 1, 2);
    tell(*m, 0xC5, 240, 0);

    std::vector<uint8_t> out(1024);
    for (unsigned i = 0; i < 256; ++i) {
        put_be16(out, out_offset(interleaved, 0, i), svmi_code(1.0 + i / 128.0));
        put_be16(out, out_offset(interleaved, 1, i), simv_code(0.0001 + i / 256.0 * 0.004));
    }
    m->consume_out(out.data(), out.size(), 0);
    std::vector<uint8_t> in(2048);
    m->produce_in(in.data(), in.size(), 0);

    EXPECT_EQ(in[0], 0x33); // 1.0 V
    EXPECT_EQ(in[1], 0x33);
    const double lsb_v = 5.0 / 65535, lsb_i = 0.5 / 65535;
    for (unsigned i : {0u, 1u, 127u, 255u}) {
        double va = svmi_volts(svmi_code(1.0 + i / 128.0));
        double ib = simv_amps(simv_code(0.0001 + i / 256.0 * 0.004));
        EXPECT_NEAR(decode_v(be16(in, in_offset(interleaved, 0, i))), va, lsb_v) << i;
        EXPECT_NEAR(decode_i(be16(in, in_offset(interleaved, 1, i))), 0.0, lsb_i) << i;
        EXPECT_NEAR(decode_v(be16(in, in_offset(interleaved, 2, i))), ib * 1000, lsb_v) << i;
        EXPECT_NEAR(decode_i(be16(in, in_offset(interleaved, 3, i))), ib, lsb_i) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, WrenPackets, ::testing::Values("2.06", "F1", "023314a*"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param[0] == '2'   ? "Interleaved"
                                                : p.param[0] == 'F' ? "Block"
                                                                    : "Block3MHz");
                         });

// Codes of channel A's first sample (voltage, current) for one OUT code.
std::pair<uint16_t, uint16_t> first_sample(Model& m, uint16_t code_a, uint64_t first = 0)
{
    std::vector<uint8_t> out(1024), in(2048);
    put_be16(out, 0, code_a);
    m.consume_out(out.data(), out.size(), first);
    m.produce_in(in.data(), in.size(), first);
    return {be16(in, 0), be16(in, 8 * 0 + 2)};
}

TEST(WrenModes, CodeMeaningFollowsTheChannelMode)
{
    auto m = build("wren load_a=1000@1.5");
    tell(*m, 0xC5, 240, 0);
    // Not driven: the pin sits at the reference and no current flows (code of 0 A).
    EXPECT_EQ(first_sample(*m, 52428), std::make_pair(uint16_t(19661), uint16_t(31948)));
    tell(*m, 0x53, 0, 7);
    EXPECT_EQ(first_sample(*m, 52428).first, 19661);
    // SVMI 4 V: 2.5 mA out of the instrument.
    tell(*m, 0x53, 0, 1);
    auto svmi = first_sample(*m, 52428);
    EXPECT_EQ(svmi.first, 52428);
    EXPECT_NEAR(decode_i(svmi.second), 0.0025, 1e-5);
    // SIMV at the limit into the resistor: 0.2 A would need 201.5 V, so the pin rails at 5 V.
    tell(*m, 0x53, 0, 2);
    auto simv = first_sample(*m, 65535);
    EXPECT_EQ(simv.first, 65535);
    EXPECT_NEAR(decode_i(simv.second), 0.0035, 1e-5);
}

TEST(WrenModes, SvmiIntoAShortLimitsTheCurrent)
{
    auto m = build("wren load_a=1");
    tell(*m, 0x53, 0, 1);
    tell(*m, 0xC5, 240, 0);
    auto r = first_sample(*m, svmi_code(5.0));
    EXPECT_NEAR(decode_v(r.first), 0.2, 1e-4);
    EXPECT_NEAR(decode_i(r.second), 0.2, 1e-5);
}

TEST(WrenHistory, EachMeasuredSampleSeesTheOutputOfItsOwnInstant)
{
    auto m = build("wren");
    tell(*m, 0x53, 0, 1);
    tell(*m, 0xC5, 240, 0);
    std::vector<uint8_t> in(2048);
    // Before any output the channel is not driven (open circuit: 0 V).
    m->produce_in(in.data(), in.size(), 0);
    EXPECT_EQ(be16(in, 0), 0);

    std::vector<uint8_t> out(2048);
    for (unsigned i = 0; i < 256; ++i) {
        put_be16(out, 4 * i, 1000);
        put_be16(out, 1024 + 4 * i, 2000);
    }
    m->consume_out(out.data(), out.size(), 0); // two packets ahead of the IN stream
    m->produce_in(in.data(), in.size(), 0);
    EXPECT_EQ(be16(in, 0), 1000);
    EXPECT_EQ(be16(in, 8 * 255), 1000);
    m->produce_in(in.data(), in.size(), 256);
    EXPECT_EQ(be16(in, 0), 2000);
    // Past the OUT stream the latest output stays in force, also into a new stream.
    m->produce_in(in.data(), in.size(), 4096);
    EXPECT_EQ(be16(in, 0), 2000);
    tell(*m, 0xC5, 240, 0);
    m->produce_in(in.data(), in.size(), 0);
    EXPECT_EQ(be16(in, 0), 2000);
}

TEST(WrenSettings, LoadChangesAtRunTimeAndBadValuesChangeNothing)
{
    auto m = build("wren load_a=1000@2");
    tell(*m, 0xC5, 240, 0);
    EXPECT_DOUBLE_EQ(decode_v(first_sample(*m, 0).first), 2.0);
    EXPECT_TRUE(m->set("load_a", "open"));
    EXPECT_EQ(first_sample(*m, 0).first, 0);
    EXPECT_TRUE(m->set("load_a", "10@3"));
    EXPECT_FALSE(m->set("load_a", "-10@3"));
    EXPECT_FALSE(m->set("drop", "1")); // a HERON setting
    EXPECT_DOUBLE_EQ(decode_v(first_sample(*m, 0).first), 3.0);
}

} // namespace
} // namespace ivxsim::test
