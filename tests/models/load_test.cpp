// The load model: what a channel measures for each kind of drive into a resistor, a short, an
// open circuit, an RC and a diode, checked against their physics; the compliance limits, load
// parsing and the measurement noise.
#include <gtest/gtest.h>

#include <cmath>

#include "load.hpp"

namespace ivxsim {
namespace {

// The unit of forced depends on the mode: volts in svmi, amperes in simv. In high_z it has no
// effect on the expected values. Positive i flows from the instrument into the load.
struct MeasureCase {
    const char* name;
    Load load;
    Mode mode;
    double forced;
    double i_limit;
    double v, i;
};

const Load open{};
const Load short_circuit{LoadKind::resistor};
Load resistor(double ohms, double vref = 0)
{
    return Load{LoadKind::resistor, ohms, vref};
}
Load rc(double ohms, double farads, double vref = 0)
{
    return Load{LoadKind::rc, ohms, vref, farads};
}
Load diode(double i_sat, double ideality, double ohms)
{
    return Load{LoadKind::diode, ohms, 0, 0, i_sat, ideality};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MeasureCase.
void PrintTo(const MeasureCase& c, std::ostream* os)
{
    *os << c.name << ": forced " << c.forced << ", limit " << c.i_limit << " A";
}

class MeasureTable : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(MeasureTable, GivesVoltageAndCurrent)
{
    const MeasureCase& c = GetParam();
    Measured m = measure(c.load, c.mode, c.forced, c.i_limit);
    EXPECT_NEAR(m.v, c.v, 1e-12);
    EXPECT_NEAR(m.i, c.i, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Loads, MeasureTable,
    ::testing::Values(
        MeasureCase{"svmi_open", open, Mode::svmi, 2.5, 0.2, 2.5, 0},
        MeasureCase{"svmi_to_ground", resistor(1000), Mode::svmi, 2.0, 0.2, 2.0, 0.002},
        MeasureCase{"svmi_below_vref", resistor(1000, 1.0), Mode::svmi, 0.0, 0.2, 0.0, -0.001},
        MeasureCase{"svmi_limited_sourcing", resistor(10), Mode::svmi, 5.0, 0.2, 2.0, 0.2},
        MeasureCase{"svmi_limited_sinking", resistor(10, 5.0), Mode::svmi, 0.0, 0.2, 3.0, -0.2},
        MeasureCase{"svmi_wider_range", resistor(10), Mode::svmi, 5.0, 2.0, 5.0, 0.5},
        MeasureCase{"svmi_at_limit_exactly", resistor(10), Mode::svmi, 2.0, 0.2, 2.0, 0.2},
        MeasureCase{"simv_to_ground", resistor(1000), Mode::simv, 0.002, 0.2, 2.0, 0.002},
        MeasureCase{"simv_rails_high", resistor(1000), Mode::simv, 0.01, 0.2, 5.0, 0.005},
        MeasureCase{"simv_rails_low", resistor(1000, 2.0), Mode::simv, -0.005, 0.2, 0.0, -0.002},
        MeasureCase{"simv_beyond_range", resistor(10), Mode::simv, 0.3, 0.2, 2.0, 0.2},
        MeasureCase{"simv_open_positive", open, Mode::simv, 0.001, 0.2, 5.0, 0},
        MeasureCase{"simv_open_negative", open, Mode::simv, -0.001, 0.2, 0.0, 0},
        MeasureCase{"simv_open_zero", open, Mode::simv, 0.0, 0.2, 0.0, 0},
        MeasureCase{"high_z_resistor", resistor(1000, 1.5), Mode::high_z, 3.0, 0.2, 1.5, 0},
        MeasureCase{"high_z_open", open, Mode::high_z, 3.0, 0.2, 0.0, 0},
        MeasureCase{"svmi_short", short_circuit, Mode::svmi, 5.0, 0.2, 0.0, 0.2},
        MeasureCase{"svmi_short_at_zero", short_circuit, Mode::svmi, 0.0, 0.2, 0.0, 0.0},
        MeasureCase{"simv_short", short_circuit, Mode::simv, 0.05, 0.2, 0.0, 0.05},
        MeasureCase{"simv_short_out_of_pin", short_circuit, Mode::simv, -0.05, 0.2, 0.0, -0.05},
        MeasureCase{"rc_settled_svmi", rc(1000, 1e-6), Mode::svmi, 2.0, 0.2, 2.0, 0.002},
        MeasureCase{"rc_settled_simv", rc(1000, 1e-6), Mode::simv, 0.003, 0.2, 3.0, 0.003},
        MeasureCase{"diode_blocks_simv", diode(1e-12, 1, 10), Mode::simv, -0.01, 0.2, 0.0, 0},
        MeasureCase{"diode_high_z", diode(1e-12, 1, 10), Mode::high_z, 0, 0.2, 0.0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseLoad, AcceptsOpenOhmsAndOhmsAtVolts)
{
    Load load = resistor(1);
    ASSERT_TRUE(parse_load("open", &load));
    EXPECT_EQ(load.kind, LoadKind::open);
    ASSERT_TRUE(parse_load("470", &load));
    EXPECT_EQ(load.kind, LoadKind::resistor);
    EXPECT_EQ(load.ohms, 470);
    EXPECT_EQ(load.vref, 0);
    ASSERT_TRUE(parse_load("1000@-1.25", &load));
    EXPECT_EQ(load.ohms, 1000);
    EXPECT_EQ(load.vref, -1.25);
}

TEST(ParseLoad, AcceptsShortRcAndDiode)
{
    Load load;
    ASSERT_TRUE(parse_load("short", &load));
    EXPECT_EQ(load.kind, LoadKind::resistor);
    EXPECT_EQ(load.ohms, 0);
    ASSERT_TRUE(parse_load("rc:1000:1e-6@0.5", &load));
    EXPECT_EQ(load.kind, LoadKind::rc);
    EXPECT_EQ(load.ohms, 1000);
    EXPECT_EQ(load.farads, 1e-6);
    EXPECT_EQ(load.vref, 0.5);
    ASSERT_TRUE(parse_load("diode:1e-12:1.8:25", &load));
    EXPECT_EQ(load.kind, LoadKind::diode);
    EXPECT_EQ(load.i_sat, 1e-12);
    EXPECT_EQ(load.ideality, 1.8);
    EXPECT_EQ(load.ohms, 25);
    ASSERT_TRUE(parse_load("diode:1e-9:1:0", &load));
    EXPECT_EQ(load.ohms, 0);
}

TEST(ParseLoad, RefusesBadTextAndKeepsTheLoad)
{
    for (const char* text : {"",
                             "0",
                             "-5",
                             "abc",
                             "1000@",
                             "1000@x",
                             "@1",
                             "inf",
                             "nan",
                             "1000@2@3",
                             " 100",
                             "100 ",
                             "Open",
                             "Short",
                             "rc:1000",
                             "rc:1000:0",
                             "rc:0:1e-6",
                             "rc:1000:1e-6:3",
                             "rc::1e-6",
                             "diode:1e-12:1",
                             "diode:0:1:10",
                             "diode:1e-12:0.1:10",
                             "diode:1e-12:1:-1",
                             "diode:1e-12:1:10@1",
                             "diode:1e-12:1:10:5"}) {
        Load load = resistor(33, 1);
        EXPECT_FALSE(parse_load(text, &load)) << text;
        EXPECT_EQ(load.ohms, 33) << text;
        EXPECT_EQ(load.vref, 1) << text;
    }
}

TEST(Loads, NoiseIsGaussianOnVoltageOnlyAndRepeatsAfterBeingSet)
{
    Loads loads;
    ASSERT_TRUE(loads.set("load_a", "1000@0"));
    ASSERT_TRUE(loads.set("noise", "0.01"));
    std::vector<double> first;
    double sum = 0, squares = 0;
    for (int n = 0; n < 4000; ++n) {
        Measured m = loads.measure(0, Mode::svmi, 2.0, 0.2, n * 1e-5, 1e-5);
        EXPECT_DOUBLE_EQ(m.i, 0.002);
        first.push_back(m.v);
        sum += m.v - 2.0;
        squares += (m.v - 2.0) * (m.v - 2.0);
    }
    EXPECT_NEAR(sum / 4000, 0.0, 0.001);
    EXPECT_NEAR(std::sqrt(squares / 4000), 0.01, 0.001);

    ASSERT_TRUE(loads.set("noise", "0.01"));
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(loads.measure(0, Mode::svmi, 2.0, 0.2, 0, 1e-5).v, first[n]);

    ASSERT_TRUE(loads.set("noise", "0"));
    EXPECT_EQ(loads.measure(0, Mode::svmi, 2.0, 0.2, 0, 1e-5).v, 2.0);
}

// The diode's operating points lie on the Shockley curve with its series resistor:
// v = i * R + n * Vt * ln(1 + i / Is), in both directions of drive.
TEST(DiodeLoad, FollowsShockleyWithSeriesResistor)
{
    const Load d = diode(1e-12, 1.5, 20);
    const double nvt = 1.5 * thermal_voltage;
    for (double v : {0.1, 0.4, 0.7, 0.9, 1.2, 2.0}) {
        Measured m = measure(d, Mode::svmi, v, 2.0);
        ASSERT_GT(m.i, 0) << v;
        EXPECT_NEAR(m.i * 20 + nvt * std::log1p(m.i / 1e-12), v, 1e-9) << v;
        EXPECT_EQ(m.v, v);
    }
    for (double i : {1e-9, 1e-6, 1e-3, 0.05}) {
        Measured m = measure(d, Mode::simv, i, 0.2);
        EXPECT_NEAR(m.v, i * 20 + nvt * std::log1p(i / 1e-12), 1e-12) << i;
        EXPECT_NEAR(measure(d, Mode::svmi, m.v, 0.2).i, i, i * 1e-9) << i;
    }
    // Beyond the current range the pin settles where the largest current puts it; a current
    // needing more than 5 V gets what 5 V drives.
    Measured limited = measure(diode(1e-12, 1.5, 10), Mode::svmi, 5.0, 0.2);
    EXPECT_EQ(limited.i, 0.2);
    EXPECT_NEAR(limited.v, 0.2 * 10 + nvt * std::log1p(0.2 / 1e-12), 1e-9);
    Measured railed = measure(diode(1e-12, 1.5, 1000), Mode::simv, 0.01, 0.2);
    EXPECT_EQ(railed.v, 5.0);
    EXPECT_LT(railed.i, 0.005);
    // Without a series resistor the current is the plain exponential, limited.
    EXPECT_NEAR(measure(diode(1e-12, 1, 0), Mode::svmi, 0.5, 0.2).i,
                1e-12 * std::expm1(0.5 / thermal_voltage), 1e-15);
    EXPECT_EQ(measure(diode(1e-12, 1, 0), Mode::svmi, 5.0, 0.2).i, 0.2);
}

// A current step into R || C: v(t) = vref + I * R * (1 - exp(-t / RC)) at every sample, and
// a voltage step from a limited source charges the capacitor at the largest current first.
TEST(RcLoad, SettlesWithItsTimeConstant)
{
    const Load load = rc(1000, 1e-6, 0.5); // tau = 1 ms
    const double period = 1e-5;
    RcState state;
    for (int k = 1; k <= 500; ++k) {
        Measured m = measure_rc(load, state, Mode::simv, 0.002, 0.2, k * period, period);
        EXPECT_NEAR(m.v, 0.5 + 2.0 * (1 - std::exp(-k * period / 1e-3)), 1e-9) << k;
        EXPECT_EQ(m.i, 0.002);
    }
    // Forcing the voltage it has reached takes only the resistor's current.
    const double reached = state.v;
    Measured held = measure_rc(load, state, Mode::svmi, reached, 0.2, 501 * period, period);
    EXPECT_NEAR(held.i, (reached - 0.5) / 1000, 1e-9);

    // A 4 V step needs 0.4 A in one 10 us sample: at 0.2 A the capacitor charges over
    // several samples, then the current falls to the resistor's.
    RcState fresh;
    Measured first = measure_rc(rc(1000, 1e-6), fresh, Mode::svmi, 4.0, 0.2, 1.0, period);
    EXPECT_EQ(first.i, 0.2);
    EXPECT_LT(first.v, 4.0);
    Measured later{0, 0};
    for (int k = 2; k < 100; ++k)
        later = measure_rc(rc(1000, 1e-6), fresh, Mode::svmi, 4.0, 0.2, 1.0 + k * period, period);
    EXPECT_EQ(later.v, 4.0);
    EXPECT_NEAR(later.i, 0.004, 1e-9);

    // Between runs (a gap of many periods) the capacitor discharges through its resistor.
    Measured after_gap = measure_rc(rc(1000, 1e-6), fresh, Mode::high_z, 0, 0.2, 1.0 + 1.0, period);
    EXPECT_NEAR(after_gap.v, 0.0, 1e-9);
    EXPECT_EQ(after_gap.i, 0.0);
}

TEST(Loads, RcAndDiodeThroughTheChannelSettings)
{
    Loads loads;
    ASSERT_TRUE(loads.set("load_b", "rc:1000:1e-6"));
    Measured start = loads.measure(1, Mode::simv, 0.001, 0.2, 1e-5, 1e-5);
    EXPECT_NEAR(start.v, 1.0 * (1 - std::exp(-0.01)), 1e-9);
    ASSERT_TRUE(loads.set("load_a", "diode:1e-12:1:10"));
    Measured d = loads.measure(0, Mode::svmi, 0.7, 0.2, 0, 1e-5);
    EXPECT_NEAR(d.i, diode_current(diode(1e-12, 1, 10), 0.7), 1e-15);
    EXPECT_EQ(loads.measure(0, Mode::svmi, 0.7, 0.2, 1e-5, 1e-5).i, d.i);
    // A new load starts discharged.
    ASSERT_TRUE(loads.set("load_b", "rc:1000:1e-6"));
    EXPECT_NEAR(loads.measure(1, Mode::simv, 0.001, 0.2, 5e-5, 1e-5).v, start.v, 1e-9);
}

TEST(Loads, RefusesBadSettings)
{
    Loads loads;
    EXPECT_FALSE(loads.set("noise", "-0.1"));
    EXPECT_FALSE(loads.set("noise", "loud"));
    EXPECT_FALSE(loads.set("load_c", "10"));
    EXPECT_TRUE(Loads::knows("load_b"));
    EXPECT_FALSE(Loads::knows("serial"));
}

} // namespace
} // namespace ivxsim
