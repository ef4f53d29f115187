// Changes of a streaming instrument's output, checked on what the virtual instrument drove
// (its output history), not on the codes the host meant: after a mode or source change every
// sample is the old setting, the new one or high impedance, the new one holds from the index
// the device reports on, for every pair of modes, both models and three rates each; and an
// output that runs dry is reported with its index and counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ivxsim.h"
#include "libivx.hpp"
#include "output_history.hpp"
#include "virtual_bus.hpp"

using namespace ivx;
using ivxtest::drives;
using ivxtest::Setting;

namespace {

const char* mode_name(unsigned mode)
{
    return mode == SVMI ? "SVMI" : mode == SIMV ? "SIMV" : "HI_Z";
}

template <class Pred> bool wait_until(Pred pred, int ms = 10000)
{
    for (int k = 0; k < ms; ++k) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

class OutputChanges : public ivxtest::VirtualBus {
protected:
    Device* open(const std::string& description)
    {
        id = ivxsim_add((description + " load_a=1000@0 record=1").c_str());
        session = std::make_unique<Session>();
        session->update_available_devices();
        return session->m_available_devices.empty()
                   ? nullptr
                   : session->add_device(session->m_available_devices[0].get());
    }

    void apply(Device* dev, const Setting& s)
    {
        dev->lock();
        dev->signal(0, s.mode == SIMV ? 1 : 0)->source_constant(s.value);
        dev->unlock();
        dev->set_mode(0, s.mode);
    }

    long measured() { return ivxsim_counter(id, "in_samples"); }

    // Streams with `from`, changes to `to` once the stream runs and returns the change's
    // event (index ~0 when none came); the history is read up to the samples measured then.
    OutputEvent change(Device* dev, uint64_t rate, const Setting& from, const Setting& to,
                       bool source_only)
    {
        apply(dev, from);
        session->configure(rate);
        session->start(0);
        const long warm = long(rate / 50); // 20 ms of stream
        EXPECT_TRUE(wait_until([&] { return measured() > warm; }));
        if (source_only) {
            dev->lock();
            dev->signal(0, to.mode == SIMV ? 1 : 0)->source_constant(to.value);
            dev->unlock();
        } else {
            apply(dev, to);
        }
        OutputEvent got{OutputEvent::SOURCE, 0, 0, ~sample_t(0)};
        const auto want = source_only ? OutputEvent::SOURCE : OutputEvent::MODE;
        EXPECT_TRUE(wait_until([&] {
            OutputEvent ev[16];
            dev->lock();
            const size_t n = dev->take_output_events(ev, 16);
            dev->unlock();
            for (size_t k = 0; k < n; ++k)
                if (ev[k].kind == want && ev[k].channel == 0)
                    got = ev[k];
            return got.index != ~sample_t(0);
        }));
        const long after = long(got.index) + long(rate / 50);
        EXPECT_TRUE(wait_until([&] { return measured() > after; }));
        session->cancel();
        session->end();
        return got;
    }

    // Every instant is `from`, `to` or high impedance; `to` holds from `index` on, and not
    // before it.
    void check_history(const Setting& from, const Setting& to, sample_t index)
    {
        const long end = measured();
        std::vector<float> values(static_cast<size_t>(end));
        std::vector<int> modes(static_cast<size_t>(end));
        ASSERT_EQ(ivxsim_output(id, 0, 0, values.data(), modes.data(), values.size()), end);
        ivxtest::check_change(values, modes, from, to, index);
    }

    int id = 0;
};

struct Model {
    const char* description;
    uint64_t rates[3];
};

const Model models[] = {
    {"wren fw=2.06", {20000, 100000, 1000000}},
    {"heron", {10000, 40000, 80000}},
};

// Old and new settings of every pair of modes: 3 V forced, 1 mA forced, high impedance.
const Setting settings[] = {{DISABLED, 0.0f}, {SVMI, 3.0f}, {SIMV, 0.001f}};

} // namespace

TEST_F(OutputChanges, EveryModeChangePlaysOnlyTheOldTheNewOrHighImpedance)
{
    ivxsim_set_speedup(1); // paced: the stream runs while the host changes it
    for (const Model& m : models)
        for (uint64_t rate : m.rates)
            for (const Setting& from : settings)
                for (const Setting& to : settings) {
                    if (from.mode == to.mode)
                        continue;
                    SCOPED_TRACE(testing::Message()
                                 << m.description << " " << rate << " " << mode_name(from.mode)
                                 << " -> " << mode_name(to.mode));
                    Device* dev = open(m.description);
                    ASSERT_NE(dev, nullptr);
                    const OutputEvent ev = change(dev, rate, from, to, false);
                    ASSERT_NE(ev.index, ~sample_t(0));
                    EXPECT_EQ(ev.value, to.mode);
                    check_history(from, to, ev.index);
                    session.reset();
                    ivxsim_reset();
                    ivxsim_set_speedup(1);
                }
}

// A new constant is carried from the reported sample on, in both forced modes.
TEST_F(OutputChanges, ASourceChangeTakesEffectAtTheReportedSample)
{
    ivxsim_set_speedup(1);
    for (const Model& m : models)
        for (const Setting& pair : {Setting{SVMI, 1.0f}, Setting{SIMV, -0.002f}}) {
            SCOPED_TRACE(testing::Message() << m.description << " " << mode_name(pair.mode));
            Device* dev = open(m.description);
            ASSERT_NE(dev, nullptr);
            const Setting to{pair.mode, pair.mode == SVMI ? 4.0f : 0.002f};
            const OutputEvent ev = change(dev, m.rates[1], pair, to, true);
            ASSERT_NE(ev.index, ~sample_t(0));
            EXPECT_EQ(ev.value, pair.mode == SIMV ? 1u : 0u);
            check_history(pair, to, ev.index);
            session.reset();
            ivxsim_reset();
            ivxsim_set_speedup(1);
        }
}

// OUT data that reaches the instrument late: it holds its latest output (the setting asked)
// and plays what comes late from then on; the device counts the underrun, reports where it
// began and how long it held, and says so once in the log.
TEST_F(OutputChanges, AnOutputUnderrunIsCountedAndReportedWithItsIndex)
{
    ivxsim_set_speedup(1);
    for (const Model& m : models) {
        SCOPED_TRACE(m.description);
        Device* dev = open(m.description);
        ASSERT_NE(dev, nullptr);
        const Setting s{SVMI, 2.0f};
        apply(dev, s);
        std::atomic<uint64_t> progress{0};
        session->m_progress_callback = [&progress](uint64_t p) { progress = p; };
        session->configure(m.rates[1]);
        testing::internal::CaptureStderr();
        session->start(0);
        ASSERT_TRUE(wait_until([&] { return measured() > long(m.rates[1] / 50); }));
        ASSERT_EQ(ivxsim_fault(id, "late_out=1,200"), 0);
        EXPECT_TRUE(wait_until([&] { return dev->output_underruns() > 0; }));
        EXPECT_TRUE(wait_until([&] { return ivxsim_counter(id, "out_held") > 0; }));
        const long held_at = measured();
        EXPECT_TRUE(wait_until([&] { return measured() > held_at + long(m.rates[1] / 20); }));
        // Read once the device has seen what the instrument measured, and before the stop (a
        // cancelled OUT side leaves the last IN transfers nothing to play).
        const long seen = measured();
        EXPECT_TRUE(wait_until([&] { return long(progress.load()) >= seen; }));
        const long held = ivxsim_counter(id, "out_held");
        session->cancel();
        session->end();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(dev->output_underruns(), 1u) << err;
        OutputEvent ev[16];
        dev->lock();
        const size_t n = dev->take_output_events(ev, 16);
        dev->unlock();
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(ev[0].kind, OutputEvent::UNDERRUN);
        // The instrument's own count of held instants is what the device reports.
        EXPECT_EQ(long(ev[0].value), held);
        EXPECT_NE(err.find("output underrun at sample " + std::to_string(ev[0].index)),
                  std::string::npos)
            << err;
        // Held or not, the output was the setting asked throughout.
        const long end = measured();
        std::vector<float> values(static_cast<size_t>(end));
        std::vector<int> modes(static_cast<size_t>(end));
        ASSERT_EQ(ivxsim_output(id, 0, 0, values.data(), modes.data(), values.size()), end);
        for (long k = 0; k < end; ++k)
            ASSERT_TRUE(drives(modes[k], values[k], s) || modes[k] == 0) << "instant " << k;
        session.reset();
        ivxsim_reset();
        ivxsim_set_speedup(1);
    }
}
