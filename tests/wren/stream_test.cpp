// WREN streams on the virtual bus that involve more than one thread at a time: an unlimited
// run that keeps eight transfers each way in flight until cancelled, two WRENs started
// together on one start frame, and a client thread changing sources while the stream runs.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <regex>

#include "wren_bus.hpp"

using namespace ivx;
using namespace wren_test;
using Lines = std::vector<std::string>;

// Eight IN transfers stay in flight; the OUT side keeps only its lead queued ahead of the
// instrument (about 10 ms: a new setting reaches the output that soon).
TEST_F(WrenBus, UnlimitedRunKeepsEightInTransfersAndTheOutputLeadInFlightUntilCancelled)
{
    ivxsim_set_speedup(1); // paced: transfers wait for their samples
    WREN_Device* d = one();
    session->configure(100000);
    testing::internal::CaptureStderr();
    session->start(0);
    long most = 0;
    for (int k = 0; k < 300; ++k) { // 300 ms: beyond the 100 ms the transfers of one way span
        most = std::max(most, ivxsim_counter(ids[0], "in_flight"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const long out = long(d->m_run.out_lead() / d->m_run.out_chunk());
    EXPECT_EQ(d->m_run.out_chunk(), 256u); // one packet of 2.56 ms
    EXPECT_EQ(out, 3);
    EXPECT_EQ(most, 8 + out);
    // The driver's own counts agree (polled: a completion may be between its decrement and
    // the resubmission).
    EXPECT_TRUE(wait_counter(ids[0], "in_flight", [d, out](long) {
        return d->m_in_transfers.num_active.load() == 8 &&
               d->m_out_transfers.num_active.load() == out;
    }));
    EXPECT_GT(ivxsim_counter(ids[0], "in_samples"), 3 * 1280); // past the first batch
    session->cancel();
    EXPECT_TRUE(session->wait_for_completion(2000));
    session->end();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "error condition").size(), 0u) << err;
    EXPECT_EQ(lines_with(err, "timed out").size(), 0u) << err;
    EXPECT_EQ(completions_seen(), std::vector<uint32_t>{1});
    EXPECT_EQ(ivxsim_counter(ids[0], "in_flight"), 0);
}

// Both instruments read the bus's frame counter, are told the same start frame ahead of it,
// and so take their sample 0 at the same instant.
TEST_F(WrenBus, TwoWrensSyncToOneStartFrame)
{
    // Slowed pacing: both syncs must read the counter before it reaches 1024 (255 frames,
    // here 160 ms of real time), also on a loaded machine.
    ivxsim_set_speedup(0.2);
    add("load_a=1000@0");
    add("load_a=1000@0");
    open();
    for (WREN_Device* d : devs) {
        d->set_mode(0, SVMI);
        d->signal(0, 0)->source_square(1.0f, 3.0f, 64, 0.5, 0);
    }
    Capture caps[2] = {Capture(1280), Capture(1280)};
    for (int k = 0; k < 2; ++k)
        caps[k].attach(devs[k]->signal(0, 0));
    session->configure(100000);
    for (int id : ids)
        ivxsim_clear_log(id);
    ivxsim_set_frame(769);
    testing::internal::CaptureStderr();
    session->run(1000);
    const std::string err = testing::internal::GetCapturedStderr();

    // Two lines per device, each led by that device's handle.
    const Lines now = lines_with(err, ": sof now: ");
    const Lines then = lines_with(err, ": sof then: ");
    ASSERT_EQ(now.size(), 2u) << err;
    ASSERT_EQ(then.size(), 2u) << err;
    const std::regex now_line("(0x[0-9a-f]+): sof now: ([0-9]+)");
    const std::regex then_line("(0x[0-9a-f]+): sof then: 1024");
    std::smatch m0, m1;
    ASSERT_TRUE(std::regex_match(now[0], m0, now_line)) << now[0];
    ASSERT_TRUE(std::regex_match(now[1], m1, now_line)) << now[1];
    EXPECT_NE(m0[1], m1[1]);
    for (const std::smatch* m : {&m0, &m1}) {
        const int frame = std::stoi((*m)[2]);
        EXPECT_GE(frame, 769);
        EXPECT_LT(frame, 1024);
    }
    EXPECT_TRUE(std::regex_match(then[0], then_line)) << then[0];
    EXPECT_TRUE(std::regex_match(then[1], then_line)) << then[1];

    for (int id : ids) {
        const Lines r = requests(id);
        ASSERT_GE(r.size(), 5u);
        EXPECT_EQ(Lines(r.begin(), r.begin() + 5),
                  (Lines{"alt 0 1", "ctrl 40 c5 0000 0000 0", "ctrl 40 cc 0000 0000 0",
                         "ctrl c0 6f 0000 0000 2", "ctrl 40 c5 00f0 0400 0"}));
    }
    EXPECT_GT(ivxsim_stream_start_us(ids[0]), 0);
    EXPECT_EQ(ivxsim_stream_start_us(ids[0]), ivxsim_stream_start_us(ids[1]));
    EXPECT_EQ(caps[0].values, caps[1].values);
    EXPECT_EQ(completions_seen(), std::vector<uint32_t>{0});
}

// Counters read just past the start of a 1024-frame block: the start frame is the next
// block, about 120 ms ahead, not the current one that the counter reaches only after its
// wrap (about 2 s, beyond end's bound).
TEST_F(WrenBus, TwoWrensJustPastABlockStartWithinTheNextBlock)
{
    ivxsim_set_speedup(1);
    add();
    add();
    open();
    session->configure(100000);
    ivxsim_set_frame(1100);
    testing::internal::CaptureStderr();
    session->run(5000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "timed out").size(), 0u) << err;
    EXPECT_EQ(lines_with(err, ": sof then: 2048").size(), 2u) << err;
    for (int id : ids)
        EXPECT_EQ(ivxsim_counter(id, "in_samples"), 5120);
    EXPECT_EQ(completions_seen(), std::vector<uint32_t>{0});
}

TEST_F(WrenBus, SyncKeepsThePreviousStartFrameWhenTheReadFails)
{
    add("");
    add("");
    open();
    session->configure(100000);
    ivxsim_set_frame(2900); // pacing is off: the counter stays there
    testing::internal::CaptureStderr();
    session->run(256);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(wren_sof_start(), 3072);

    for (int id : ids)
        ivxsim_fault(id, "stall=111"); // 0x6F
    testing::internal::CaptureStderr();
    session->run(256);
    const std::string err = testing::internal::GetCapturedStderr();
    const Lines now = lines_with(err, ": sof now: ");
    const Lines then = lines_with(err, ": sof then: ");
    ASSERT_EQ(now.size(), 2u) << err;
    ASSERT_EQ(then.size(), 2u) << err;
    for (const Lines* lines : {&now, &then})
        for (const std::string& l : *lines)
            EXPECT_NE(l.find(": 3072"), std::string::npos) << err;
}

// A second thread switches the channel A source between two levels while the stream runs,
// under lock/unlock; every measured value is one of the two levels, and the stream goes on.
TEST_F(WrenBus, SourcesChangedUnderLockWhileStreaming)
{
    ivxsim_set_speedup(10);
    WREN_Device* d = one();
    d->set_mode(0, SVMI);
    d->signal(0, 0)->source_constant(1.0f);
    std::mutex seen_lock;
    size_t seen = 0, odd = 0;
    d->signal(0, 0)->measure_callback([&](float v) {
        std::lock_guard<std::mutex> hold(seen_lock);
        ++seen;
        if (std::fabs(v - 1.0f) > 1e-3f && std::fabs(v - 3.0f) > 1e-3f)
            ++odd;
    });
    session->configure(100000);
    testing::internal::CaptureStderr();
    session->start(0);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (unsigned k = 0; !stop.load(); ++k) {
            d->lock();
            if (k % 2)
                d->signal(0, 0)->source_square(1.0f, 3.0f, 7, 0.3, k % 7);
            else
                d->signal(0, 0)->source_constant(k % 4 ? 3.0f : 1.0f);
            d->unlock();
            d->set_mode(1, k % 3); // takes no lock: the encoder reads the mode atomically
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ASSERT_TRUE(wait_counter(
        ids[0], "in_samples", [](long n) { return n > 40000; }, 10000));
    stop = true;
    changer.join();
    session->cancel();
    EXPECT_TRUE(session->wait_for_completion(2000));
    session->end();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "error condition").size(), 0u) << err;
    std::lock_guard<std::mutex> hold(seen_lock);
    EXPECT_GT(seen, 40000u);
    EXPECT_EQ(odd, 0u);
}

// A run longer than end()'s second leaves transfers in flight; a start without a new
// configure must not resubmit (or free) transfers that libusb still holds.
TEST_F(WrenBus, StartAfterATimedOutEndWaitsForTheLateTransfers)
{
    ivxsim_set_speedup(1);
    WREN_Device* d = one();
    session->configure(100000);
    testing::internal::CaptureStderr();
    session->run(200000); // two seconds of samples
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(lines_with(err, "timed out").size(), 1u) << err;
    ASSERT_GT(d->m_in_transfers.num_active.load(), 0);

    completions.clear();
    Capture av(1280);
    d->lock(); // the late transfers may still be delivering to the sinks
    av.attach(d->signal(0, 0));
    d->unlock();
    testing::internal::CaptureStderr();
    session->start(1000);
    const bool done = session->wait_for_completion(5000);
    session->end();
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << err;
    EXPECT_EQ(lines_with(err, "error condition").size(), 0u) << err;
    EXPECT_EQ(av.stored(d->signal(0, 0)), 1280u);
    EXPECT_EQ(completions_seen(), std::vector<uint32_t>{0});
    EXPECT_EQ(ivxsim_counter(ids[0], "in_flight"), 0);
}

// Transfers of an earlier run still in flight when configure comes, one of them held in its
// sink while being decoded: it must finish with the packet count its buffer was made for,
// and the batch changes size only once all of them are back.
TEST_F(WrenBus, ConfigureLetsTransfersInFlightFinishBeforeResizing)
{
    ivxsim_set_speedup(1);
    WREN_Device* d = one();
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, entered = false, released = false;
    size_t seen = 0;
    d->signal(0, 0)->measure_callback([&](float) {
        std::unique_lock<std::mutex> hold(m);
        ++seen;
        if (!armed)
            return;
        armed = false;
        entered = true;
        cv.notify_all();
        cv.wait_for(hold, std::chrono::seconds(5), [&] { return released; });
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // configure is under way
    });
    session->configure(100000); // 5 packets per transfer
    testing::internal::CaptureStderr();
    ivxsim_set_frame(wren_sof_start()); // a lone device starts at whatever frame it is sent
    session->start(200000);
    EXPECT_TRUE(wait_counter(ids[0], "in_transfers", [](long n) { return n >= 3; }));
    {
        std::unique_lock<std::mutex> hold(m);
        armed = true;
        EXPECT_TRUE(cv.wait_for(hold, std::chrono::seconds(5), [&] { return entered; }));
        released = true;
        cv.notify_all();
    }
    session->configure(1000000); // 49 packets per transfer
    {
        std::lock_guard<std::mutex> hold(m);
        EXPECT_EQ(seen % 1280, 0u) << seen; // whole transfers of the first size only
    }
    EXPECT_EQ(d->m_packets_per_transfer, 49u);
    EXPECT_EQ(ivxsim_counter(ids[0], "in_flight"), 0);

    // The late run's count comes back down; the next run streams at the new size.
    session->wait_for_completion(2000);
    completions.clear();
    ivxsim_set_speedup(0); // the frame counter stands still at the start frame
    ivxsim_set_frame(wren_sof_start());
    session->run(20000);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ivxsim_counter(ids[0], "in_samples"), 2 * 12544);
    EXPECT_EQ(completions_seen(), std::vector<uint32_t>{0});
}
