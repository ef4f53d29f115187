// Asynchronous bulk transfers on the virtual bus: completion only inside event handling,
// whole packets and actual_length, OUT before IN, cancellation, timeouts, departure, stalls,
// the transfer flags, the bulk-side faults, and the pacing of a stream.
#include "sim_fixture.hpp"

#include <chrono>
#include <cstdlib>

using namespace simtest;

namespace {

using Clock = std::chrono::steady_clock;

class SimBulk : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        id = add_test_model();
        h = open_first();
        ASSERT_NE(h, nullptr);
    }
    void start(uint16_t hundreds_per_second = 1000)
    {
        ASSERT_EQ(vendor_out(h, rq_start, hundreds_per_second), 0);
    }

    int id = 0;
    libusb_device_handle* h = nullptr;
};

TEST_F(SimBulk, CompletionsRunOnlyInsideEventHandlingWithWholePackets)
{
    start();
    Xfer out(h, 0x02, 4 * out_pkt);
    for (int k = 0; k < 8; ++k) { // codes 100.. for samples 0..7
        out.buf[2 * k] = uint8_t(100 + k);
        out.buf[2 * k + 1] = 0;
    }
    Xfer in(h, 0x81, 3 * in_pkt + 5); // a partial fourth packet is not filled
    ASSERT_EQ(libusb_submit_transfer(in.t), 0);
    ASSERT_EQ(libusb_submit_transfer(out.t), 0);
    EXPECT_EQ(ivxsim_counter(id, "in_flight"), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(in.calls + out.calls, 0); // due long ago, but nobody handled events

    ASSERT_TRUE(handle_until([&] { return in.calls && out.calls; }));
    EXPECT_EQ(in.thread, std::this_thread::get_id());
    EXPECT_EQ(out.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(out.t->actual_length, int(4 * out_pkt));
    ASSERT_EQ(in.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(in.t->actual_length, int(3 * in_pkt));
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(in.u16(4 * size_t(k)), k);           // sample index
        EXPECT_EQ(in.u16(4 * size_t(k) + 2), 100 + k); // the OUT code of the same sample
    }
    EXPECT_EQ(in.buf[3 * in_pkt], 0); // past the whole packets
    EXPECT_EQ(ivxsim_counter(id, "in_samples"), 6);
    EXPECT_EQ(ivxsim_counter(id, "out_samples"), 8);
    EXPECT_EQ(ivxsim_counter(id, "in_transfers"), 1);
    EXPECT_EQ(ivxsim_counter(id, "out_transfers"), 1);
    EXPECT_EQ(ivxsim_counter(id, "in_flight"), 0);

    // A new stream restarts the cursors.
    start();
    EXPECT_EQ(ivxsim_counter(id, "in_samples"), 0);
    EXPECT_GE(ivxsim_stream_start_us(id), 0);
}

// A driver submits its IN transfers just before its OUT ones while another thread may be
// handling events: even unpaced, IN must not be measured before its output codes exist.
TEST_F(SimBulk, InWaitsForOutputSubmittedJustAfterIt)
{
    start();
    Xfer in(h, 0x81, int(in_pkt)), out(h, 0x02, int(out_pkt));
    out.buf[0] = 42;
    out.buf[2] = 43;
    ASSERT_EQ(libusb_submit_transfer(in.t), 0);
    timeval tv{0, 5000};
    libusb_handle_events_timeout(ctx, &tv);
    EXPECT_EQ(in.calls, 0);
    ASSERT_EQ(libusb_submit_transfer(out.t), 0);
    ASSERT_TRUE(handle_until([&] { return in.calls && out.calls; }));
    EXPECT_EQ(in.u16(2), 42);
    EXPECT_EQ(in.u16(6), 43);
}

TEST_F(SimBulk, TransfersOfOneEndpointCompleteInOrder)
{
    start();
    std::vector<std::unique_ptr<Xfer>> ins;
    for (int k = 0; k < 4; ++k) {
        ins.push_back(std::make_unique<Xfer>(h, 0x81, int(in_pkt)));
        ASSERT_EQ(libusb_submit_transfer(ins.back()->t), 0);
    }
    ASSERT_TRUE(handle_until([&] { return ins.back()->calls == 1; }));
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(ins[size_t(k)]->u16(0), 2 * k) << k;
}

TEST_F(SimBulk, CancelCompletesQueuedTransfersAndIsNotFoundOtherwise)
{
    Xfer idle(h, 0x81, int(in_pkt));
    EXPECT_EQ(libusb_cancel_transfer(idle.t), LIBUSB_ERROR_NOT_FOUND); // never submitted

    Xfer waiting(h, 0x81, int(in_pkt)); // the stream is not running: it waits
    ASSERT_EQ(libusb_submit_transfer(waiting.t), 0);
    EXPECT_EQ(libusb_cancel_transfer(waiting.t), 0);
    EXPECT_EQ(libusb_cancel_transfer(waiting.t), LIBUSB_ERROR_NOT_FOUND); // already completing
    ASSERT_TRUE(handle_until([&] { return waiting.calls == 1; }));
    EXPECT_EQ(waiting.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(libusb_cancel_transfer(waiting.t), LIBUSB_ERROR_NOT_FOUND);

    // Silent instruments still honour cancellation.
    start();
    ASSERT_EQ(ivxsim_fault(id, "silent"), 0);
    ASSERT_EQ(libusb_submit_transfer(waiting.t), 0);
    timeval tv{0, 20000};
    libusb_handle_events_timeout(ctx, &tv);
    EXPECT_EQ(waiting.calls, 1);
    EXPECT_EQ(libusb_cancel_transfer(waiting.t), 0);
    ASSERT_TRUE(handle_until([&] { return waiting.calls == 2; }));
    EXPECT_EQ(waiting.status, LIBUSB_TRANSFER_CANCELLED);
}

TEST_F(SimBulk, WaitingTransfersTimeOut)
{
    Xfer in(h, 0x81, int(in_pkt), 30); // no stream: never due
    auto t0 = Clock::now();
    ASSERT_EQ(libusb_submit_transfer(in.t), 0);
    ASSERT_TRUE(handle_until([&] { return in.calls == 1; }));
    EXPECT_EQ(in.status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30));

    unsigned char buf[in_pkt];
    int got = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, 10), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(got, 0);
    start();
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, 2000), 0);
    EXPECT_EQ(got, int(in_pkt));
}

TEST_F(SimBulk, DepartureCompletesTransfersInFlightAndRefusesNewOnes)
{
    Xfer in(h, 0x81, int(in_pkt)), out(h, 0x02, int(out_pkt));
    ASSERT_EQ(libusb_submit_transfer(in.t), 0);
    ASSERT_EQ(libusb_submit_transfer(out.t), 0);
    ASSERT_EQ(ivxsim_remove(id), 0);
    ASSERT_TRUE(handle_until([&] { return in.calls && out.calls; }));
    EXPECT_EQ(in.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(out.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(libusb_submit_transfer(in.t), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(in.calls, 1);
}

TEST_F(SimTest, BulkTransfersStallWhileTheModelRefusesThem)
{
    add_test_model("NEEDSALT", 0x1209, 0x0001, /*needs_alt=*/true);
    libusb_device_handle* h = open_first();
    ASSERT_EQ(vendor_out(h, rq_start, 1000), 0);
    Xfer in(h, 0x81, int(in_pkt));
    ASSERT_EQ(libusb_submit_transfer(in.t), 0);
    ASSERT_TRUE(handle_until([&] { return in.calls == 1; }));
    EXPECT_EQ(in.status, LIBUSB_TRANSFER_STALL);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    ASSERT_EQ(libusb_set_interface_alt_setting(h, 0, 1), 0);
    ASSERT_EQ(libusb_submit_transfer(in.t), 0);
    ASSERT_TRUE(handle_until([&] { return in.calls == 2; }));
    EXPECT_EQ(in.status, LIBUSB_TRANSFER_COMPLETED);
    Xfer other(h, 0x83, int(in_pkt));
    EXPECT_EQ(libusb_submit_transfer(other.t), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(SimBulk, TransferFlagsFreeBufferAndTransfer)
{
    start();
    static int called;
    called = 0;
    libusb_transfer* t = libusb_alloc_transfer(0);
    auto* buf = static_cast<unsigned char*>(std::malloc(in_pkt));
    libusb_fill_bulk_transfer(
        t, h, 0x81, buf, int(in_pkt), [](libusb_transfer*) { called++; }, nullptr, 0);
    // Both go with the transfer after its callback; the sanitizer build would see a leak.
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER | LIBUSB_TRANSFER_FREE_TRANSFER;
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_TRUE(handle_until([&] { return called == 1; }));

    // A short IN transfer fails when asked to.
    Xfer in(h, 0x81, int(in_pkt) + 2);
    in.t->flags = LIBUSB_TRANSFER_SHORT_NOT_OK;
    ASSERT_EQ(libusb_submit_transfer(in.t), 0);
    ASSERT_TRUE(handle_until([&] { return in.calls == 1; }));
    EXPECT_EQ(in.status, LIBUSB_TRANSFER_ERROR);
}

TEST_F(SimBulk, SubmissionAndStatusFaults)
{
    start();
    Xfer a(h, 0x81, int(in_pkt)), b(h, 0x02, int(out_pkt)), c(h, 0x81, int(in_pkt));
    ASSERT_EQ(ivxsim_fault(id, "refuse_submit=2 status=2,LIBUSB_TRANSFER_OVERFLOW"), 0);
    EXPECT_EQ(libusb_submit_transfer(a.t), 0);
    EXPECT_EQ(libusb_submit_transfer(b.t), LIBUSB_ERROR_IO); // the 2nd submission
    EXPECT_EQ(libusb_submit_transfer(b.t), 0);
    EXPECT_EQ(libusb_submit_transfer(c.t), 0);
    ASSERT_TRUE(handle_until([&] { return a.calls && b.calls && c.calls; }));
    // Due in the order OUT b (1st), IN a (2nd: the injected status, no data), IN c.
    EXPECT_EQ(b.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(a.status, LIBUSB_TRANSFER_OVERFLOW);
    EXPECT_EQ(a.t->actual_length, 0);
    EXPECT_EQ(c.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(c.u16(0), 0); // a carried no samples, so c starts at sample 0

    ASSERT_EQ(ivxsim_fault(id, "refuse_submit=all"), 0);
    EXPECT_EQ(libusb_submit_transfer(a.t), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_submit_transfer(a.t), LIBUSB_ERROR_IO);
    ASSERT_EQ(ivxsim_fault(id, "clear"), 0);
    EXPECT_EQ(libusb_submit_transfer(a.t), 0);
    ASSERT_TRUE(handle_until([&] { return a.calls == 2; }));
}

// A stuck instrument keeps what it holds: no completion, no time-out, and a cancellation it
// takes but carries out only once the fault is cleared. A transfer that came due before the
// fault still comes back: "held" counts what the instrument keeps, "in_flight" also what waits
// for event handling.
TEST_F(SimBulk, StuckInstrumentKeepsWhatItHoldsButNotWhatCameDue)
{
    start();
    Xfer out(h, 0x02, int(out_pkt)), in(h, 0x81, int(in_pkt));
    static long held, in_flight;
    static int sim_id;
    sim_id = id;
    held = in_flight = -1;
    // Both come due in one round, OUT first: its callback sees IN still waiting for delivery.
    out.t->callback = [](libusb_transfer* t) {
        ivxsim_fault(sim_id, "stuck");
        held = ivxsim_counter(sim_id, "held");
        in_flight = ivxsim_counter(sim_id, "in_flight");
        Xfer::done(t);
    };
    ASSERT_EQ(libusb_submit_transfer(in.t), 0);
    ASSERT_EQ(libusb_submit_transfer(out.t), 0);
    EXPECT_EQ(ivxsim_counter(id, "held"), 2);
    ASSERT_TRUE(handle_until([&] { return in.calls && out.calls; }));
    EXPECT_EQ(held, 0);
    EXPECT_EQ(in_flight, 1);
    EXPECT_EQ(in.status, LIBUSB_TRANSFER_COMPLETED);

    Xfer late(h, 0x81, int(in_pkt), 1); // a time-out of 1 ms
    ASSERT_EQ(libusb_submit_transfer(late.t), 0);
    EXPECT_EQ(libusb_cancel_transfer(late.t), 0);
    for (int i = 0; i < 5; i++) {
        timeval tv{0, 10000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    EXPECT_EQ(late.calls, 0);
    EXPECT_EQ(ivxsim_counter(id, "held"), 1);
    ASSERT_EQ(ivxsim_fault(id, "clear"), 0);
    ASSERT_TRUE(handle_until([&] { return late.calls == 1; }));
    EXPECT_EQ(late.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(ivxsim_counter(id, "held"), 0);
    EXPECT_EQ(ivxsim_counter(id, "in_flight"), 0);
}

// A cancellation the system refuses leaves the transfer in flight until a later one succeeds;
// an idle transfer still answers LIBUSB_ERROR_NOT_FOUND.
TEST_F(SimBulk, RefusedCancellationLeavesTheTransferInFlight)
{
    Xfer in(h, 0x81, int(in_pkt)), idle(h, 0x81, int(in_pkt));
    ASSERT_EQ(libusb_submit_transfer(in.t), 0);
    ASSERT_EQ(ivxsim_fault(id, "refuse_cancel"), 0);
    EXPECT_EQ(libusb_cancel_transfer(in.t), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_cancel_transfer(idle.t), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(ivxsim_counter(id, "in_flight"), 1);
    ASSERT_EQ(ivxsim_fault(id, "clear"), 0);
    EXPECT_EQ(libusb_cancel_transfer(in.t), 0);
    ASSERT_TRUE(handle_until([&] { return in.calls == 1; }));
    EXPECT_EQ(in.status, LIBUSB_TRANSFER_CANCELLED);
}

TEST_F(SimBulk, DepartAfterLeavesLikeRemoval)
{
    start();
    libusb_hotplug_callback_handle hp;
    static int left;
    left = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                  LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                  [](libusb_context*, libusb_device*, libusb_hotplug_event, void*) {
                      left++;
                      return 0;
                  },
                  nullptr, &hp),
              0);
    ASSERT_EQ(ivxsim_fault(id, "depart_after=2"), 0);
    Xfer a(h, 0x81, int(in_pkt)), b(h, 0x81, int(in_pkt)), c(h, 0x81, int(in_pkt));
    for (Xfer* x : {&a, &b, &c})
        ASSERT_EQ(libusb_submit_transfer(x->t), 0);
    ASSERT_TRUE(handle_until([&] { return c.calls == 1 && left == 1; }));
    EXPECT_EQ(a.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(b.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(c.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(ivxsim_remove(id), -1); // already gone
}

// At 100000 samples/s a transfer of 1280 samples takes 12.8 ms of paced time.
TEST_F(SimBulk, PacedInTransfersAreNotEarly)
{
    struct Case {
        double speedup;
        double ms_per_transfer;
    } cases[] = {{1, 12.8}, {10, 1.28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speedup);
        ivxsim_set_speedup(c.speedup);
        auto t0 = Clock::now();
        start(1000);
        // OUT covers the samples, so IN waits for its due time and nothing else.
        Xfer o1(h, 0x02, 640 * int(out_pkt)), o2(h, 0x02, 640 * int(out_pkt));
        Xfer a(h, 0x81, 640 * int(in_pkt)), b(h, 0x81, 640 * int(in_pkt));
        for (Xfer* x : {&o1, &o2, &a, &b})
            ASSERT_EQ(libusb_submit_transfer(x->t), 0);
        Clock::time_point ta{}, tb{};
        ASSERT_TRUE(handle_until([&] {
            if (a.calls && ta == Clock::time_point{})
                ta = Clock::now();
            if (b.calls && tb == Clock::time_point{})
                tb = Clock::now();
            return a.calls && b.calls && o2.calls;
        }));
        auto ms = [](Clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count();
        };
        EXPECT_GE(ms(ta - t0), c.ms_per_transfer);
        EXPECT_GE(ms(tb - t0), 2 * c.ms_per_transfer);
        EXPECT_EQ(b.u16(0), 1280);
        EXPECT_EQ(a.status, LIBUSB_TRANSFER_COMPLETED);
    }
}

} // namespace
