// Signal on its own, without an instrument: every source kind's sample sequence (tables of
// expected values), the waveform position across fractional and negative phases, and the
// sinks (latest value, bounded buffer, callable).
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libivx.hpp"

namespace {

using ivx::Signal;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;

std::vector<float> take(Signal& s, size_t n)
{
    std::vector<float> out;
    for (size_t i = 0; i < n; i++)
        out.push_back(s.get_sample());
    return out;
}

TEST(Signal, FreshSignalSourcesZeroAndOnlyRecordsTheLatestMeasurement)
{
    Signal s(nullptr);
    EXPECT_EQ(s.measure_instantaneous(), 0.0f);
    EXPECT_THAT(take(s, 5), ElementsAreArray({0.f, 0.f, 0.f, 0.f, 0.f}));
    s.put_sample(1.5f);
    s.put_sample(-2.0f);
    EXPECT_EQ(s.measure_instantaneous(), -2.0f);
}

struct WaveCase {
    std::string name;
    std::function<void(Signal&)> set;
    std::vector<float> expected;
};

// Test logs show the case by its name, not the bytes of its callable.
void PrintTo(const WaveCase& c, std::ostream* os)
{
    *os << c.name;
}

class Waveform : public ::testing::TestWithParam<WaveCase> {};

TEST_P(Waveform, YieldsItsSamplesInOrder)
{
    Signal s(nullptr);
    GetParam().set(s);
    EXPECT_THAT(take(s, GetParam().expected.size()),
                Pointwise(FloatNear(1e-6f), GetParam().expected));
}

std::vector<float> stairstep_expected()
{
    std::vector<float> v;
    for (int level = 10; level >= 1; level--) {
        v.push_back(level / 10.0f);
        v.push_back(level / 10.0f);
    }
    v.push_back(1.0f); // the next period starts again at v2
    return v;
}

const WaveCase wave_cases[] = {
    {"Constant", [](Signal& s) { s.source_constant(2.5f); }, {2.5f, 2.5f, 2.5f}},
    {"SquareHalfDuty",
     [](Signal& s) { s.source_square(0, 5, 10, 0.5, 0); },
     {0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 5}},
    {"SquareDutyZeroIsAllV2",
     [](Signal& s) { s.source_square(0, 5, 10, 0.0, 0); },
     {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
    {"SquareDutyOneIsAllV1",
     [](Signal& s) { s.source_square(0, 5, 10, 1.0, 0); },
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"SquareDutyAboveOneIsAllV1",
     [](Signal& s) { s.source_square(0, 5, 10, 1.5, 0); },
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Sawtooth",
     [](Signal& s) { s.source_sawtooth(0, 1, 4, 0); },
     {1, 0.75f, 0.5f, 0.25f, 1, 0.75f}},
    {"Stairstep", [](Signal& s) { s.source_stairstep(0, 1, 20, 0); }, stairstep_expected()},
    {"Sine", [](Signal& s) { s.source_sine(0, 2, 4, 0); }, {2, 1, 0, 1, 2, 1}},
    {"Triangle", [](Signal& s) { s.source_triangle(0, 1, 4, 0); }, {1, 0.5f, 0, 0.5f, 1, 0.5f}},
    {"SawtoothPhaseHalfway",
     [](Signal& s) { s.source_sawtooth(0, 1, 4, 2); },
     {0.5f, 0.25f, 1, 0.75f}},
    {"TrianglePhaseHalfway", [](Signal& s) { s.source_triangle(0, 1, 4, 2); }, {0, 0.5f, 1, 0.5f}},
    {"SquarePhaseHalfway", [](Signal& s) { s.source_square(0, 5, 4, 0.5, 2); }, {5, 5, 0, 0, 5}},
    // Stored phase 0, 1, 2, 0.5, 1.5, 0, ...: norm_phase = phase / 2.5.
    {"SawtoothFractionalPeriod",
     [](Signal& s) { s.source_sawtooth(0, 1, 2.5, 0); },
     {1, 0.6f, 0.2f, 0.8f, 0.4f, 1, 0.6f}},
    // -1 of period 4 is one sample before the end of the period.
    {"SawtoothNegativePhase", [](Signal& s) { s.source_sawtooth(0, 1, 4, -1); }, {0.25f, 1, 0.75f}},
    // Below minus one period only the first sample is corrected (and lies outside v1..v2).
    {"SawtoothPhaseBelowOnePeriod",
     [](Signal& s) { s.source_sawtooth(0, 1, 4, -5); },
     {1.25f, 1, 0.75f, 0.5f}},
};

INSTANTIATE_TEST_SUITE_P(Signal, Waveform, ::testing::ValuesIn(wave_cases),
                         [](const auto& info) { return info.param.name; });

TEST(Signal, StairstepNeverReachesV1)
{
    Signal s(nullptr);
    s.source_stairstep(0, 1, 20, 0);
    for (float v : take(s, 40))
        EXPECT_GT(v, 0.05f);
}

TEST(Signal, PhaseAdvancesByOneModuloAFractionalPeriod)
{
    Signal s(nullptr);
    s.source_triangle(0, 1, 2.5, 0);
    std::vector<double> phases;
    for (int i = 0; i < 7; i++) {
        phases.push_back(s.m_src_phase);
        s.get_sample();
    }
    EXPECT_THAT(phases, Pointwise(::testing::DoubleNear(1e-12),
                                  std::vector<double>{0, 1, 2, 0.5, 1.5, 0, 1}));
}

TEST(Signal, PhaseBelowOnePeriodLiesWithinOnePeriodFromTheSecondSample)
{
    Signal s(nullptr);
    s.source_sine(0, 1, 4, -9.5);
    s.get_sample();
    for (int i = 0; i < 8; i++) {
        EXPECT_GT(s.m_src_phase, -4.0);
        EXPECT_LT(s.m_src_phase, 4.0);
        float v = s.get_sample();
        EXPECT_GE(v, -1e-6f);
        EXPECT_LE(v, 1.0f + 1e-6f);
    }
}

TEST(Signal, SourceBufferHoldsItsLastValueOrRepeats)
{
    float buf[3] = {1, 2, 3};
    Signal s(nullptr);
    s.source_buffer(buf, 3, false);
    EXPECT_THAT(take(s, 6), ElementsAreArray({1.f, 2.f, 3.f, 3.f, 3.f, 3.f}));
    s.source_buffer(buf, 3, true);
    EXPECT_THAT(take(s, 7), ElementsAreArray({1.f, 2.f, 3.f, 1.f, 2.f, 3.f, 1.f}));
}

TEST(Signal, EmptySourceBufferYieldsZero)
{
    // A neighbour value right before the empty range must never be read.
    float buf[2] = {7, 8};
    Signal s(nullptr);
    for (bool repeat : {false, true}) {
        s.source_buffer(buf + 1, 0, repeat);
        EXPECT_THAT(take(s, 3), ElementsAreArray({0.f, 0.f, 0.f})) << "repeat " << repeat;
    }
}

TEST(Signal, SinkBufferStoresTheFirstNAndDropsTheRest)
{
    float buf[4] = {-1, -1, -1, -99}; // the last slot lies outside the sink
    Signal s(nullptr);
    s.measure_buffer(buf, 3);
    for (float v : {0.5f, 1.5f, 2.5f, 3.5f, 4.5f})
        s.put_sample(v);
    EXPECT_THAT(buf, ElementsAreArray({0.5f, 1.5f, 2.5f, -99.f}));
    EXPECT_EQ(s.measure_instantaneous(), 4.5f);
    EXPECT_EQ(s.m_dest_buf_len, 0u);
}

TEST(Signal, SinkCallbackReceivesEveryValue)
{
    std::vector<float> seen;
    Signal s(nullptr);
    s.measure_callback([&](float v) { seen.push_back(v); });
    for (float v : {1.f, 2.f, 3.f})
        s.put_sample(v);
    EXPECT_THAT(seen, ElementsAreArray({1.f, 2.f, 3.f}));
    EXPECT_EQ(s.measure_instantaneous(), 3.f);
}

TEST(Signal, CallbackSourceCountsFromZeroByOneAcrossCalls)
{
    float buf[3] = {1, 2, 3};
    std::vector<uint64_t> indices;
    Signal s(nullptr);
    s.source_buffer(buf, 3, false);
    take(s, 2); // a buffer position left behind does not carry over
    s.source_callback([&](uint64_t i) {
        indices.push_back(i);
        return static_cast<float>(i) * 2;
    });
    EXPECT_THAT(take(s, 3), ElementsAreArray({0.f, 2.f, 4.f}));
    // Nothing resets the count between two runs of the same source.
    take(s, 2);
    EXPECT_THAT(indices, ElementsAreArray<uint64_t>({0, 1, 2, 3, 4}));
}

// The position step as written for the waveforms: the remainder of phase + 1 by the period,
// the sign of the dividend kept. The signal's cheaper step must give the same doubles.
double step_by_fmod(double phase, double period)
{
    return std::fmod(phase + 1, period);
}

struct BlockCase {
    const char* name;
    std::function<void(Signal&)> set;
};

// A driver takes a packet of values at a time (get_samples); that must give the very values
// and leave the very state that as many get_sample() calls do, for every source, at a
// period's wrap, outside one period, with periods of a sample or less, and at a buffer's end.
TEST(Signal, BlocksGiveTheValuesAndStateOfSampleBySample)
{
    static float buf[5] = {0.5f, -1.0f, 2.0f, NAN, 4.0f};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const BlockCase cases[] = {
        {"sine wrapping exactly", [](Signal& s) { s.source_sine(0, 2, 4, 0); }},
        {"triangle, fractional period", [](Signal& s) { s.source_triangle(0, 1, 2.5, 0); }},
        {"square", [](Signal& s) { s.source_square(0, 5, 10, 0.5, 3); }},
        {"sawtooth near the end", [](Signal& s) { s.source_sawtooth(1, 2, 1000, 999.5); }},
        {"stairstep, negative phase", [](Signal& s) { s.source_stairstep(0, 1, 20, -3); }},
        {"triangle below one period", [](Signal& s) { s.source_triangle(0, 1, 4, -10.25); }},
        {"sine far past its period", [](Signal& s) { s.source_sine(1, 3, 7, 1e6 + 0.5); }},
        {"period of one sample", [](Signal& s) { s.source_sawtooth(0, 1, 1, 0); }},
        {"period below one sample", [](Signal& s) { s.source_triangle(0, 1, 0.3, 0.1); }},
        {"period 0", [](Signal& s) { s.source_sine(0, 1, 0, 0); }},
        {"negative period", [](Signal& s) { s.source_sawtooth(0, 1, -4, 1); }},
        {"NaN period", [nan](Signal& s) { s.source_square(0, 1, nan, 0.5, 0); }},
        {"infinite period", [inf](Signal& s) { s.source_triangle(0, 1, inf, 2); }},
        {"NaN phase", [nan](Signal& s) { s.source_sine(0, 1, 4, nan); }},
        {"constant", [](Signal& s) { s.source_constant(1.25f); }},
        {"buffer held at its end", [](Signal& s) { s.source_buffer(buf, 5, false); }},
        {"buffer repeated", [](Signal& s) { s.source_buffer(buf, 5, true); }},
        {"empty buffer", [](Signal& s) { s.source_buffer(buf, 0, true); }},
        {"callable", [](Signal& s) { s.source_callback([](uint64_t i) { return i * 0.5f; }); }},
    };
    const size_t blocks[] = {1, 7, 256, 3, 600};
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        Signal one(nullptr), block(nullptr);
        c.set(one);
        c.set(block);
        for (size_t n : blocks) {
            std::vector<float> want(n), got(n + 1, -7.0f);
            for (size_t i = 0; i < n; ++i) {
                // A wave's stored position after each sample is the remainder fmod gives.
                const double next = step_by_fmod(one.m_src_phase, one.m_src_period);
                want[i] = one.get_sample();
                if (one.m_src >= Signal::SRC_SQUARE && one.m_src <= Signal::SRC_TRIANGLE) {
                    ASSERT_EQ(std::memcmp(&one.m_src_phase, &next, sizeof next), 0)
                        << "sample " << i << " of a block of " << n;
                }
            }
            block.get_samples(got.data(), n);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0) << n;
            EXPECT_EQ(got[n], -7.0f); // nothing written past the block
        }
        EXPECT_EQ(std::memcmp(&block.m_src_phase, &one.m_src_phase, sizeof(double)), 0);
        EXPECT_EQ(block.m_src_i, one.m_src_i);
    }
}

} // namespace
