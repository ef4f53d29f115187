// The session's threads together: hotplug arrivals and departures handled by the event
// thread while it also streams a run, and a client thread changing a signal's source
// between lock() and unlock() while the device streams. Meant to run under ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_device.hpp"
#include "ivxsim.h"
#include "libivx.hpp"
#include "sim_fixture.hpp"
#include "virtual_bus.hpp"

namespace {

using ivxtest::Events;

class Streaming : public ::testing::Test {
protected:
    void SetUp() override
    {
        ivxsim_reset();
        ivxsim_set_speedup(10);
        // On the bus before the session exists, so that no hotplug arrival announces it.
        ivxsim_add("wren serial=STREAM");
        session = std::make_unique<ivx::Session>();
        ASSERT_EQ(session->update_available_devices(), 0);
        ASSERT_EQ(session->m_available_devices.size(), 1u);
        dev = session->m_available_devices[0].get();
        session->add_device(dev);
        dev->set_mode(0, ivx::SVMI);
        dev->set_mode(1, ivx::SVMI);
        session->m_progress_callback = [this](uint64_t n) { progress.store(n); };
        session->m_completion_callback = [this](uint32_t flag) {
            completion_flag.store(static_cast<int>(flag));
        };
        session->configure(100000);
    }
    void TearDown() override
    {
        session.reset();
        ivxsim_reset();
    }
    void wait_for_progress(uint64_t beyond)
    {
        for (int i = 0; i < 10000 && progress.load() <= beyond; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(progress.load(), beyond);
    }
    void stop()
    {
        session->cancel();
        EXPECT_TRUE(session->wait_for_completion(10000));
        session->end();
        EXPECT_EQ(completion_flag.load(), 1);
    }

    std::unique_ptr<ivx::Session> session;
    ivx::Device* dev = nullptr;
    std::atomic<uint64_t> progress{0};
    std::atomic<int> completion_flag{-1};
};

TEST_F(Streaming, HotplugDuringARun)
{
    Events arrivals, departures;
    session->m_hotplug_attach_callback = [&](ivx::Device*) { arrivals.hit(); };
    // The arrivals are not in the run set, so the detach callback may release them mid-run.
    session->m_hotplug_detach_callback = [&](ivx::Device* d) {
        session->destroy_available(d);
        departures.hit();
    };
    session->start(0);
    wait_for_progress(0);

    const int rounds = 10;
    for (int i = 0; i < rounds; i++) {
        int id = ivxsim_add(("wren serial=HP" + std::to_string(i)).c_str());
        ASSERT_TRUE(arrivals.wait(i + 1));
        ivxsim_remove(id);
        ASSERT_TRUE(departures.wait(i + 1));
    }
    // The stream went on throughout.
    uint64_t seen = progress.load();
    wait_for_progress(seen);
    stop();
    std::lock_guard<std::mutex> lock(session->devlist_lock());
    EXPECT_EQ(session->m_available_devices.size(), 1u);
}

// Instruments that arrive while a WREN streams as fast as the bus goes are probed on the
// event thread between its completions: each is listed with its identity, or not at all.
TEST_F(Streaming, ArrivalsWhileAWrenStreamsAtFullSpeedAreListedWithTheirIdentity)
{
    Events arrivals;
    std::mutex seen_lock;
    std::vector<std::string> seen; // serial and firmware of each arrival
    session->m_hotplug_attach_callback = [&](ivx::Device* d) {
        {
            std::lock_guard<std::mutex> lock(seen_lock);
            seen.push_back(std::string(d->serial()) + " " + d->fwver());
        }
        arrivals.hit();
    };
    ivxsim_set_speedup(1);
    session->start(0);
    wait_for_progress(0);
    const int rounds = 10;
    std::vector<std::string> expected;
    for (int i = 0; i < rounds; i++) {
        const std::string serial = "LATE" + std::to_string(i);
        ivxsim_add(("heron serial=" + serial + " fw=1.2").c_str());
        expected.push_back(serial + " 1.2");
        ASSERT_TRUE(arrivals.wait(i + 1)) << serial;
    }
    stop();
    std::lock_guard<std::mutex> lock(seen_lock);
    EXPECT_EQ(seen, expected);
}

TEST_F(Streaming, SourceChangesBetweenLockAndUnlockWhileStreaming)
{
    ivx::Signal* v = dev->signal(0, 0);
    session->start(0);
    wait_for_progress(0);
    std::atomic<bool> done{false};
    std::thread client([&] {
        for (int i = 0; i < 200 && !done.load(); i++) {
            dev->lock();
            if (i % 2)
                v->source_sine(2.5f, 1.0f, 100 + i, 0);
            else
                v->source_constant(1.0f + i % 3);
            dev->unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    client.join();
    done.store(true);
    uint64_t seen = progress.load();
    wait_for_progress(seen);
    stop();
}

// Destroying the session while it streams, with callbacks arriving as fast as the bus can
// make them: the run is cancelled and completes, and the destructor returns.
TEST(SessionEnd, DestroyedWhileItStreamsCancelsTheRunAndReturns)
{
    ivxsim_reset();
    ivxsim_set_speedup(0);
    ivxsim_add("wren serial=W1");
    ivxsim_add("wren serial=W2");
    auto session = std::make_unique<ivx::Session>();
    ASSERT_EQ(session->update_available_devices(), 0);
    for (auto& d : session->m_available_devices)
        session->add_device(d.get());
    std::atomic<int> flag{-1};
    std::atomic<uint64_t> progress{0};
    session->m_completion_callback = [&](uint32_t f) { flag.store(static_cast<int>(f)); };
    session->m_progress_callback = [&](uint64_t n) { progress.store(n); };
    session->configure(100000);
    session->start(0);
    for (int i = 0; i < 10000 && progress.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(progress.load(), 0u);
    auto t0 = std::chrono::steady_clock::now();
    session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(flag.load(), 1);
    ivxsim_reset();
}

// The reaction examples/capture.cpp teaches: remove and destroy a departed device from the
// detach callback, on the event thread, while the client runs captures over the run set or
// destroys the session. The instrument that stays goes on capturing.
class DetachPattern : public ::testing::Test {
protected:
    void SetUp() override
    {
        ivxsim_reset();
        ivxsim_set_speedup(0);
        keep = ivxsim_add("wren serial=KEEP");
        open();
    }
    void open()
    {
        session = std::make_unique<ivx::Session>();
        ivx::Session* s = session.get(); // the callbacks may run while the pointer is reset
        ivxtest::release_departed(s, [&] { departures.hit(); });
        s->m_hotplug_attach_callback = [this, s](ivx::Device* d) {
            s->add_device(d);
            arrivals.hit();
        };
        ASSERT_EQ(s->update_available_devices(), 0);
        for (auto& d : s->m_available_devices)
            s->add_device(d.get());
    }
    void TearDown() override
    {
        session.reset();
        ivxsim_reset();
    }
    // One short capture over the whole run set; true when it completed.
    bool capture()
    {
        session->configure(100000);
        session->start(2560);
        bool done = session->wait_for_completion(5000);
        session->end();
        return done;
    }
    size_t run_set_size() { return session->run_set().size(); }

    int keep = 0;
    std::unique_ptr<ivx::Session> session;
    Events arrivals, departures;
};

TEST_F(DetachPattern, CapturesGoOnWhileAnotherInstrumentComesAndGoes)
{
    for (int round = 0; round < 5; round++) {
        int id = ivxsim_add(("wren serial=GO" + std::to_string(round)).c_str());
        ASSERT_TRUE(arrivals.wait(round + 1));
        std::thread leave([id] { ivxsim_remove(id); });
        // Captures that overlap the departure may fail; the one after it must not.
        for (int i = 0; i < 3; i++)
            capture();
        leave.join();
        ASSERT_TRUE(departures.wait(round + 1));
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(capture()) << "round " << round;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("error condition"), std::string::npos) << err;
        EXPECT_EQ(run_set_size(), 1u);
    }
}

TEST_F(DetachPattern, SessionDestroyedWhileADepartureIsHandled)
{
    for (int round = 0; round < 10; round++) {
        if (!session)
            open();
        int id = ivxsim_add("wren serial=GO");
        ASSERT_TRUE(arrivals.wait(round + 1));
        ivxsim_remove(id);
        session.reset();
    }
}

// After an end that timed out, input completions of the old run still report progress on
// the event thread while the client starts the next run, which resets the progress.
TEST(RunOverlap, LateProgressWhileTheNextRunStarts)
{
    ivxsim_reset();
    auto session = std::make_unique<ivx::Session>();
    ivxtest::FakeDevice dev(session.get(), "d", nullptr);
    session->m_devices.insert(&dev);
    std::atomic<bool> done{false};
    std::thread late([&] {
        for (sample_t n = 1; !done.load(); n++)
            dev.received(n);
    });
    for (int i = 0; i < 200; i++)
        session->start(0);
    done.store(true);
    late.join();
    session->m_devices.clear();
}

} // namespace
