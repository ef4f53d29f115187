// The load model: what a channel measures for each kind of drive into a resistor or an open
// circuit, the compliance limits, load parsing and the measurement noise.
#include <gtest/gtest.h>

#include <cmath>

#include "load.hpp"

namespace ivxsim {
namespace {

struct MeasureCase {
    const char* name;
    Load load;
    Mode mode;
    double forced;
    double i_limit;
    double v, i;
};

const Load open{};
Load resistor(double ohms, double vref = 0)
{
    return Load{false, ohms, vref};
}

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
        MeasureCase{"high_z_open", open, Mode::high_z, 3.0, 0.2, 0.0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseLoad, AcceptsOpenOhmsAndOhmsAtVolts)
{
    Load load = resistor(1);
    ASSERT_TRUE(parse_load("open", &load));
    EXPECT_TRUE(load.open);
    ASSERT_TRUE(parse_load("470", &load));
    EXPECT_FALSE(load.open);
    EXPECT_EQ(load.ohms, 470);
    EXPECT_EQ(load.vref, 0);
    ASSERT_TRUE(parse_load("1000@-1.25", &load));
    EXPECT_EQ(load.ohms, 1000);
    EXPECT_EQ(load.vref, -1.25);
}

TEST(ParseLoad, RefusesBadTextAndKeepsTheLoad)
{
    for (const char* text : {"", "0", "-5", "abc", "1000@", "1000@x", "@1", "inf", "nan",
                             "1000@2@3", " 100", "100 ", "Open"}) {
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
        Measured m = loads.measure(0, Mode::svmi, 2.0, 0.2);
        EXPECT_DOUBLE_EQ(m.i, 0.002);
        first.push_back(m.v);
        sum += m.v - 2.0;
        squares += (m.v - 2.0) * (m.v - 2.0);
    }
    EXPECT_NEAR(sum / 4000, 0.0, 0.001);
    EXPECT_NEAR(std::sqrt(squares / 4000), 0.01, 0.001);

    ASSERT_TRUE(loads.set("noise", "0.01"));
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(loads.measure(0, Mode::svmi, 2.0, 0.2).v, first[n]);

    ASSERT_TRUE(loads.set("noise", "0"));
    EXPECT_EQ(loads.measure(0, Mode::svmi, 2.0, 0.2).v, 2.0);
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
