// Storms over the real drivers on the virtual bus: ten thousand runs started, cancelled and
// ended in quick succession over a WREN and a HERON, and short captures that alternate the
// instruments of the run set while others arrive and leave between them. Meant for the
// sanitizer trees: ThreadSanitizer watches the threads, AddressSanitizer the memory, and
// LeakSanitizer checks at exit that nothing of the many runs and devices was left behind.
// The bus runs fast, so that the count, not the pacing, makes the storm: the cycles, which
// stream little, at a speed-up that keeps a synchronised start's wait for its frame short;
// the captures, which stream all their samples, faster still.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.hpp"
#include "ivxsim.h"
#include "libivx.hpp"
#include "sim_fixture.hpp"
#include "virtual_bus.hpp"

namespace {

using ivxtest::Events;

const double cycle_speedup = 100;
const double capture_speedup = 10000;
const unsigned wait_ms = 10000; // generous: a run that takes this long has failed

// Lines of warning level and above that the library printed, kept for the checks.
std::mutex g_lines_lock;
std::vector<std::string> g_lines;

void keep_line(int, const char* line, void*)
{
    std::lock_guard<std::mutex> lock(g_lines_lock);
    g_lines.push_back(line);
}

class Storm : public ivxtest::VirtualBus {
protected:
    void SetUp() override
    {
        VirtualBus::SetUp();
        ivx::set_log_sink(ivx::LOG_WARNING, keep_line, nullptr);
        std::lock_guard<std::mutex> lock(g_lines_lock);
        g_lines.clear();
    }
    void TearDown() override
    {
        VirtualBus::TearDown();
        ivx::set_log_sink(ivx::LOG_DEBUG, nullptr, nullptr);
    }

    // Instruments on the bus before the session exists, listed by the scan, each in SVMI
    // forcing `volts` on channel A into its 1 kOhm load; the run set holds them all.
    void open(const std::vector<std::string>& models, float volts, double speedup)
    {
        ivxsim_set_speedup(speedup);
        for (size_t i = 0; i < models.size(); i++)
            ivxsim_add(
                (models[i] + " load_a=1000@0 load_b=1000@0 serial=S" + std::to_string(i)).c_str());
        session = std::make_unique<ivx::Session>();
        ivx::Session* s = session.get();
        s->m_completion_callback = [this](uint32_t flag) {
            (flag ? cancelled : completed).fetch_add(1);
        };
        s->m_progress_callback = [this](uint64_t) { progressed.hit(); };
        ASSERT_EQ(s->update_available_devices(), 0);
        ASSERT_EQ(s->m_available_devices.size(), models.size());
        for (auto& d : s->m_available_devices) {
            residents.push_back(d.get());
            s->add_device(d.get());
            d->set_mode(0, ivx::SVMI);
            d->set_mode(1, ivx::SVMI);
            d->lock();
            d->signal(0, 0)->source_constant(volts);
            d->signal(1, 0)->source_constant(0.0f);
            d->unlock();
        }
    }

    // The lines of warning level or above printed so far that contain `what`.
    std::vector<std::string> lines_with(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(g_lines_lock);
        std::vector<std::string> found;
        for (const auto& l : g_lines)
            if (l.find(what) != std::string::npos)
                found.push_back(l);
        return found;
    }

    // A capture of n samples of channel A's voltage on dev over the whole run set. Checks
    // that it completed on its own, every value came, and the forced level is measured once
    // the output has settled; the modes are set again, since a run ends in DISABLED.
    void capture(ivx::Device* dev, size_t n, float volts, const std::string& what)
    {
        for (const auto& d : session->run_set()) {
            d->set_mode(0, ivx::SVMI);
            d->set_mode(1, ivx::SVMI);
        }
        std::vector<float> v(n, -100.0f);
        dev->lock();
        dev->signal(0, 0)->measure_buffer(v.data(), n);
        dev->unlock();
        const int before = completed.load();
        session->configure(80000);
        session->start(n);
        const bool done = session->wait_for_completion(wait_ms);
        session->end();
        dev->lock();
        const size_t missing = dev->signal(0, 0)->m_dest_buf_len;
        dev->signal(0, 0)->measure_buffer(nullptr, 0);
        dev->unlock();
        ASSERT_TRUE(done) << what;
        EXPECT_EQ(completed.load(), before + 1) << what;
        EXPECT_EQ(missing, 0u) << what;
        double sum = 0;
        for (size_t k = n / 2; k < n; k++)
            sum += v[k];
        EXPECT_NEAR(sum / static_cast<double>(n - n / 2), volts, 0.05) << what;
    }

    std::vector<ivx::Device*> residents;
    // Written on the event thread; members, so that a failed check that leaves the rest to
    // the teardown leaves nothing the callbacks could still reach.
    std::atomic<int> completed{0}, cancelled{0};
    Events progressed, arrivals, departures;
};

// Each run is cancelled at once or once it streams, with an unlimited count or a count it
// may reach first; every one completes once, within its bound, and reports no error; the
// capture after the storm measures what it should.
TEST_F(Storm, TenThousandStartCancelEndCycles)
{
    open({"wren", "heron"}, 2.0f, cycle_speedup);
    session->configure(80000);
    const int cycles = 10000;
    for (int i = 0; i < cycles; i++) {
        const int reported = progressed.count();
        session->start(i % 2 ? 0 : 4000);
        if (i % 4 == 0) {
            ASSERT_TRUE(progressed.wait(reported + 1, wait_ms)) << "cycle " << i;
        }
        session->cancel();
        ASSERT_TRUE(session->wait_for_completion(wait_ms)) << "cycle " << i;
        session->end();
    }
    EXPECT_EQ(completed.load() + cancelled.load(), cycles);
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_EQ(lines_with("error condition"), std::vector<std::string>{});
    EXPECT_EQ(lines_with("timed out"), std::vector<std::string>{});
    capture(residents[0], 4000, 2.0f, "after the storm, WREN");
    capture(residents[1], 4000, 2.0f, "after the storm, HERON");
}

// Short captures, each on one of two resident instruments in turn, over a run set that is
// sometimes both and sometimes the capturing one alone; between them a third instrument
// arrives (and joins the run set from the attach callback) or leaves (and is removed and
// destroyed from the detach callback, the pattern the C++ example teaches).
TEST_F(Storm, CapturesAlternateInstrumentsWhileOthersComeAndGo)
{
    open({"wren", "heron"}, 1.5f, capture_speedup);
    ivx::Session* s = session.get();
    s->m_hotplug_attach_callback = [this, s](ivx::Device* d) {
        s->add_device(d);
        arrivals.hit();
    };
    ivxtest::release_departed(s, [&] { departures.hit(); });
    const int rounds = 2000;
    int visitor = 0, came = 0, went = 0;
    for (int r = 0; r < rounds; r++) {
        ivx::Device* dev = residents[r % 2];
        ivx::Device* other = residents[(r + 1) % 2];
        if (r % 3 == 0)
            s->add_device(other);
        else
            s->remove_device(other);
        s->add_device(dev);
        if (r % 4 == 1) {
            visitor = ivxsim_add(("wren serial=V" + std::to_string(r)).c_str());
            ASSERT_TRUE(arrivals.wait(++came, wait_ms)) << "round " << r;
        } else if (r % 4 == 3) {
            ivxsim_remove(visitor);
            ASSERT_TRUE(departures.wait(++went, wait_ms)) << "round " << r;
        }
        capture(dev, 800, 1.5f, "round " + std::to_string(r));
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(lines_with("error condition"), std::vector<std::string>{});
    EXPECT_EQ(lines_with("timed out"), std::vector<std::string>{});
    std::lock_guard<std::mutex> lock(s->devlist_lock());
    EXPECT_EQ(s->m_available_devices.size(), 2u);
}

} // namespace
