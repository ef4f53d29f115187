// Run control of the session over fake devices: calling order of on/sync/start_run/off, the
// active-device count and the completion callback, the first-error rule, progress over the
// run set, the bounded waits, and reports that arrive on the client's thread inside start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

using ivxtest::FakeDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

class RunControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ivxsim_reset();
        session = std::make_unique<ivx::Session>();
        session->m_completion_callback = [this](uint32_t flag) { completions.push_back(flag); };
        session->m_progress_callback = [this](uint64_t n) { progress.push_back(n); };
    }
    void TearDown() override
    {
        session->m_devices.clear();
        devices.clear();
        session.reset();
    }

    // n fake devices in the run set; returned in the set's (address) order.
    std::vector<FakeDevice*> add(int n)
    {
        for (int i = 0; i < n; i++) {
            devices.push_back(
                std::make_unique<FakeDevice>(session.get(), "d" + std::to_string(i), &log));
            session->m_devices.insert(devices.back().get());
        }
        std::vector<FakeDevice*> ordered;
        for (ivx::Device* d : session->m_devices)
            ordered.push_back(static_cast<FakeDevice*>(d));
        return ordered;
    }
    std::string name(FakeDevice* d)
    {
        for (size_t i = 0; i < devices.size(); i++)
            if (devices[i].get() == d)
                return "d" + std::to_string(i);
        return "?";
    }

    std::unique_ptr<ivx::Session> session;
    std::vector<std::unique_ptr<FakeDevice>> devices;
    std::vector<std::string> log;
    std::vector<uint32_t> completions;
    std::vector<uint64_t> progress;
};

TEST_F(RunControl, OneDeviceIsStartedWithoutSync)
{
    add(1);
    session->configure(100000);
    session->start(500);
    EXPECT_THAT(log, ElementsAre("d0 configure 100000", "d0 on", "d0 start_run 500"));
    EXPECT_EQ(session->m_active_devices, 1u);
}

TEST_F(RunControl, SeveralDevicesAreSyncedAfterOnAndBeforeStartRunOneAfterTheOther)
{
    auto d = add(2);
    session->start(0);
    std::vector<std::string> expected;
    for (FakeDevice* dev : d)
        for (const char* step : {" on", " sync", " start_run 0"})
            expected.push_back(name(dev) + step);
    EXPECT_THAT(log, ElementsAreArray(expected));
    EXPECT_EQ(session->m_active_devices, 2u);
}

TEST_F(RunControl, EndWithoutARunReturnsAtOnceAndSwitchesEveryDeviceOff)
{
    auto d = add(2);
    ::testing::internal::CaptureStderr();
    session->end();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(log, ElementsAre(name(d[0]) + " off", name(d[1]) + " off"));
    EXPECT_TRUE(completions.empty());
}

TEST_F(RunControl, EmptyRunSetStartsNothingAndEndsAtOnce)
{
    ::testing::internal::CaptureStderr();
    session->run(1000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(session->m_active_devices, 0u);
}

TEST_F(RunControl, CompletionCallbackOnceWhenTheLastDeviceCompletes)
{
    auto d = add(2);
    session->start(100);
    d[0]->finish();
    EXPECT_TRUE(completions.empty());
    d[1]->finish();
    EXPECT_THAT(completions, ElementsAre(0u));
    EXPECT_TRUE(session->wait_for_completion(0));
    ::testing::internal::CaptureStderr();
    session->end();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A driver run by hand, outside any start: its completion leaves the count at 0.
TEST_F(RunControl, CompletionThatNoStartCountedIsIgnored)
{
    auto d = add(1);
    d[0]->finish();
    EXPECT_EQ(session->m_active_devices, 0u);
    EXPECT_TRUE(completions.empty());
    EXPECT_TRUE(session->wait_for_completion(0));
}

TEST_F(RunControl, CancelledRunCompletesWithOne)
{
    auto d = add(2);
    session->start(0);
    session->cancel();
    EXPECT_EQ(d[0]->cancel_calls, 1);
    EXPECT_EQ(d[1]->cancel_calls, 1);
    EXPECT_EQ(session->m_cancellation.load(), 3u);
    d[0]->finish();
    d[1]->finish();
    EXPECT_THAT(completions, ElementsAre(1u));

    // The next start clears the cancellation.
    session->start(10);
    EXPECT_EQ(session->m_cancellation.load(), 0u);
    d[0]->finish();
    d[1]->finish();
    EXPECT_THAT(completions, ElementsAre(1u, 0u));
}

TEST_F(RunControl, FirstErrorIsReportedOnceAndCancelsEveryDevice)
{
    auto d = add(2);
    session->start(0);
    ::testing::internal::CaptureStderr();
    d[1]->error(LIBUSB_TRANSFER_STALL, "WREN_Device::in_completion");
    d[0]->error(LIBUSB_ERROR_NO_DEVICE, "WREN_Device::out_completion");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error condition at WREN_Device::in_completion LIBUSB_TRANSFER_STALL\n");
    EXPECT_EQ(d[0]->cancel_calls, 1);
    EXPECT_EQ(d[1]->cancel_calls, 1);
    d[0]->finish();
    d[1]->finish();
    EXPECT_THAT(completions, ElementsAre(1u));
}

TEST_F(RunControl, CancelledStatusIsNeitherReportedNorCancels)
{
    auto d = add(1);
    session->start(0);
    ::testing::internal::CaptureStderr();
    d[0]->error(LIBUSB_TRANSFER_CANCELLED, "WREN_Device::in_completion");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(d[0]->cancel_calls, 0);
    EXPECT_EQ(session->m_cancellation.load(), 0u);
    // A real error afterwards is still the run's first.
    ::testing::internal::CaptureStderr();
    d[0]->error(LIBUSB_ERROR_IO, "X::y");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error condition at X::y LIBUSB_ERROR_IO\n");
    d[0]->finish();
}

TEST_F(RunControl, ProgressIsTheSlowestDeviceAndOnlyReportedWhenItGrows)
{
    auto d = add(2);
    session->start(0);
    d[0]->received(5120);
    EXPECT_TRUE(progress.empty()); // the other device has received nothing yet
    d[1]->received(2560);
    EXPECT_THAT(progress, ElementsAre(2560u));
    d[0]->received(7680);
    EXPECT_THAT(progress, ElementsAre(2560u));
    d[1]->received(5120);
    EXPECT_THAT(progress, ElementsAre(2560u, 5120u));

    // A new run starts its progress from 0 again.
    session->cancel();
    d[0]->finish();
    d[1]->finish();
    session->start(0);
    d[0]->received(256);
    d[1]->received(256);
    EXPECT_THAT(progress, ElementsAre(2560u, 5120u, 256u));
}

// The first device of the next run receives before the second is started: the second's
// count of the previous run must not stand in for this run's.
TEST_F(RunControl, ProgressOfTheNextRunDoesNotUseThePreviousRunsCounts)
{
    auto d = add(2);
    session->start(0);
    d[0]->received(5120);
    d[1]->received(5120);
    session->cancel();
    d[0]->finish();
    d[1]->finish();
    progress.clear();
    d[0]->on_start_run = [](FakeDevice& self) { self.received_locked(256); };
    session->start(0);
    EXPECT_TRUE(progress.empty());
    d[1]->received(256);
    EXPECT_THAT(progress, ElementsAre(256u));
}

TEST_F(RunControl, ProgressOfAnEmptyRunSetIsReportedOnceAsTheLargestCount)
{
    session->start(0);
    session->progress();
    session->progress();
    EXPECT_THAT(progress, ElementsAre(UINT64_MAX));
}

// A driver whose start puts nothing in flight reports and completes at once, on the
// client's thread, inside start: the session must not hold m_lock around start_run.
TEST_F(RunControl, ErrorAndCompletionInsideStartRunOnTheClientsThread)
{
    auto d = add(2);
    d[0]->on_start_run = [](FakeDevice& self) {
        self.error_locked(LIBUSB_ERROR_PIPE, "WREN_Device::start_run");
        self.completion_locked();
    };
    ::testing::internal::CaptureStderr();
    session->start(1000);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "error condition at WREN_Device::start_run LIBUSB_ERROR_PIPE\n");
    // The run is not over while the other device has yet to complete.
    EXPECT_TRUE(completions.empty());
    EXPECT_FALSE(session->wait_for_completion(0));
    // The other device was cancelled (before or after its start) and completes too.
    d[1]->finish();
    EXPECT_THAT(completions, ElementsAre(1u));
    ::testing::internal::CaptureStderr();
    session->end();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RunControl, BoundedWaitReportsWhetherTheRunCompleted)
{
    auto d = add(1);
    session->start(0);
    EXPECT_FALSE(session->wait_for_completion(20));
    std::thread driver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        d[0]->finish();
    });
    EXPECT_TRUE(session->wait_for_completion(10000));
    driver.join();
    session->wait_for_completion(); // unbounded, returns at once now
}

// Takes about one second: end's deadline.
TEST_F(RunControl, EndTimesOutSwitchesOffAndLateCompletionsStillCount)
{
    auto d = add(1);
    session->start(0);
    log.clear();
    ::testing::internal::CaptureStderr();
    session->end();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "timed out\n");
    EXPECT_THAT(log, ElementsAre("d0 off"));
    EXPECT_EQ(session->m_active_devices, 1u);
    d[0]->finish();
    EXPECT_EQ(session->m_active_devices, 0u);
    EXPECT_THAT(completions, ElementsAre(0u));
}

} // namespace

// ---------------------------------------------------------------- with virtual WRENs

namespace {

class WrenRun : public ivxtest::VirtualBus {
protected:
    // Puts n virtual WRENs on the bus before the session exists (so no hotplug arrival
    // lists them a second time), lists them and puts them into the run set in SVMI.
    void start_instruments(int n, const std::string& model = "wren")
    {
        for (int i = 0; i < n; i++)
            ids.push_back(ivxsim_add((model + " serial=RUN" + std::to_string(i)).c_str()));
        session = std::make_unique<ivx::Session>();
        ASSERT_EQ(session->update_available_devices(), 0);
        ASSERT_EQ(session->m_available_devices.size(), static_cast<size_t>(n));
        for (auto& dev : session->m_available_devices) {
            session->add_device(dev.get());
            dev->set_mode(0, ivx::SVMI);
            dev->set_mode(1, ivx::SVMI);
        }
        session->m_completion_callback = [this](uint32_t flag) { completions.push_back(flag); };
    }
    // A run of n samples that neither times out nor reports an error.
    void run_cleanly(uint64_t n)
    {
        ::testing::internal::CaptureStderr();
        session->run(n);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, ::testing::Not(HasSubstr("timed out")));
        EXPECT_THAT(err, ::testing::Not(HasSubstr("error condition")));
    }
    // Late completions may still count down on the event thread.
    uint32_t active()
    {
        std::lock_guard<std::mutex> lock(session->m_lock);
        return session->m_active_devices;
    }

    std::vector<int> ids;
    std::vector<uint32_t> completions; // written on the event thread; read after the run
    // Progress reports of the event thread; a member, since a failed check leaves the run to
    // the fixture's teardown, which may still report.
    ivxtest::Events progressed;
};

TEST_F(WrenRun, EachRunCompletesOnceOverTwoInstruments)
{
    start_instruments(2);
    session->configure(100000);
    for (int run = 0; run < 3; run++) {
        run_cleanly(1000);
        // A device that reported completion twice would have wrapped the count around.
        EXPECT_EQ(active(), 0u);
        EXPECT_GE(session->m_min_progress.load(), 1000u);
    }
    EXPECT_THAT(completions, ElementsAre(0u, 0u, 0u));
}

TEST_F(WrenRun, CancelledUnlimitedRunCompletesWithOne)
{
    start_instruments(1);
    session->configure(100000);
    session->m_progress_callback = [this](uint64_t) { progressed.hit(); };
    session->start(0);
    ASSERT_TRUE(progressed.wait(3));
    session->cancel();
    EXPECT_TRUE(session->wait_for_completion(5000));
    session->end();
    EXPECT_THAT(completions, ElementsAre(1u));
}

TEST_F(WrenRun, RefusedSubmissionIsReportedOnceAndEndsTheRun)
{
    start_instruments(1);
    session->configure(100000);
    ivxsim_fault(ids[0], "refuse_submit=3");
    ::testing::internal::CaptureStderr();
    session->start(100000);
    EXPECT_TRUE(session->wait_for_completion(5000));
    session->end();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("error condition at WREN_Device::submit_"));
    EXPECT_EQ(err.find("error condition"), err.rfind("error condition"));
    EXPECT_THAT(completions, ElementsAre(1u));
}

// Transfers the system never gives back: the end times out and the drain before the next
// configure gives up on them (after its bound, a few seconds). The old run still counts as
// completed and the pools get fresh transfers, so the next run works.
class DrainGaveUp : public WrenRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(DrainGaveUp, NextRunWorks)
{
    start_instruments(1, GetParam());
    session->configure(100000);
    session->m_progress_callback = [this](uint64_t) { progressed.hit(); };
    session->start(0);
    ASSERT_TRUE(progressed.wait(1));
    ivxsim_fault(ids[0], "stuck");
    // Transfers that came due before the fault still come back, and a cancel that follows at
    // once may find nothing left at the instrument: the run would then complete normally.
    // Their completions resubmit them (the run has no end), into the instrument's hold.
    for (int i = 0; i < 5000 && ivxsim_counter(ids[0], "held") == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(ivxsim_counter(ids[0], "held"), 0);
    session->cancel();
    ::testing::internal::CaptureStderr();
    session->end();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("timed out"));
    session->configure(100000);
    EXPECT_EQ(active(), 0u);
    // The held-back cancellations now come back to transfers the driver no longer owns.
    ivxsim_fault(ids[0], "clear");
    for (int i = 0; i < 5000 && ivxsim_counter(ids[0], "in_flight") != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ivxsim_counter(ids[0], "in_flight"), 0);

    session->m_progress_callback = nullptr;
    run_cleanly(1000);
    EXPECT_EQ(active(), 0u);
    EXPECT_THAT(completions, ElementsAre(1u, 0u));
}

INSTANTIATE_TEST_SUITE_P(BothModels, DrainGaveUp, ::testing::Values("wren", "heron"));

// Slow-ish: about one second of waiting for end's deadline.
TEST_F(WrenRun, RunLongerThanOneSecondTimesOutAndSwitchesOff)
{
    ivxsim_set_speedup(1);
    start_instruments(1);
    session->configure(100000);
    ivxsim_clear_log(ids[0]);
    ::testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    session->run(200000);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("timed out\n"));
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    EXPECT_GT(active(), 0u);
    // off() came after the start request: the instrument was told to stop sampling.
    std::string log = ivxtest::instrument_log(ids[0]);
    size_t started = log.find("ctrl 40 c5 00f0");
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_NE(log.find("ctrl 40 c5 0000 0000 0\n", started), std::string::npos) << log;
}

} // namespace
