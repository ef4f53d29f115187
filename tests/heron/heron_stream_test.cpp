// HERON runs on the virtual bus: rate set-up, sample counts of limited and unlimited runs,
// disabled channels, dropped-packet warnings, transfer errors and refused submissions, and a
// run shared with a WREN. Completions run on the session's USB event thread.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <regex>
#include <thread>
#include <vector>

#include "device_wren.hpp"
#include "heron_bus.hpp"

using namespace ivx;
using heron_test::count_lines;
using heron_test::has_request;
using heron_test::HeronBus;
using heron_test::requests;
using heron_test::split_lines;

namespace {

// A sink buffer for one signal; stored() is what the run delivered.
struct Sink {
    explicit Sink(Signal* s, size_t cap = 8000) : sig(s), buf(cap)
    {
        s->measure_buffer(buf.data(), cap);
    }
    size_t stored() const { return buf.size() - sig->m_dest_buf_len; }
    double mean(size_t from) const
    {
        size_t n = stored();
        return n > from ? std::accumulate(buf.begin() + from, buf.begin() + n, 0.0) / (n - from)
                        : NAN;
    }
    Signal* sig;
    std::vector<float> buf;
};

// Polls until pred holds, for at most ten seconds.
template <class Pred> bool eventually(Pred pred)
{
    for (int i = 0; i < 10000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

std::string hex4(unsigned v)
{
    char s[5];
    std::snprintf(s, sizeof s, "%04x", v & 0xFFFF);
    return s;
}

} // namespace

class HeronDriverStream : public HeronBus {
protected:
    HERON_Device* start_device(const std::string& description = "", const std::string& faults = "")
    {
        HERON_Device* dev = open_added(description, faults);
        if (dev == nullptr)
            return nullptr;
        session->m_completion_callback = [this](uint32_t cancelled) {
            completions++;
            last_completion = cancelled;
        };
        return dev;
    }

    // Runs body with standard error captured and returns the lines it printed.
    template <class F> std::vector<std::string> capture(F body)
    {
        ::testing::internal::CaptureStderr();
        body();
        return split_lines(::testing::internal::GetCapturedStderr());
    }

    // After whatever came before: a run of 1000 samples delivers them all, with no report
    // and one successful completion.
    void expect_next_run_works(HERON_Device* dev)
    {
        completions = 0;
        Sink a_v(dev->signal(0, 0));
        auto lines = capture([&] { session->run(1000); });
        EXPECT_EQ(count_lines(lines, "error condition"), 0);
        EXPECT_EQ(count_lines(lines, "timed out"), 0);
        EXPECT_EQ(a_v.stored(), 1000u);
        EXPECT_EQ(completions.load(), 1);
        EXPECT_EQ(last_completion.load(), 0u);
    }

    std::atomic<int> completions{0};
    std::atomic<uint32_t> last_completion{99};
};

TEST_F(HeronDriverStream, ConfigureSizesTransfersFromTheRate)
{
    struct Case {
        int min_per;
        uint64_t rate;
        int32_t per;
        uint32_t packets;
        bool clamped; // the timer request carries 16 bits: slower rates run at 65535 ticks
    };
    const Case cases[] = {
        {100, 80000, 100, 50, false}, {50, 80000, 50, 100, false},
        {50, 44100, 91, 55, false},   {50, 1000, 4000, 2, false},
        {50, 62, 64516, 1, false},    {50, 61, 65535, 1, true},
        {50, 50, 65535, 1, true},     {50, 1000000, 50, 100, false},
        {50, 0, 65535, 1, true}, // no rate at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("min_per " + std::to_string(c.min_per) + " rate " + std::to_string(c.rate));
        HERON_Device* dev = start_device("min_per=" + std::to_string(c.min_per));
        ASSERT_NE(dev, nullptr);
        auto lines = capture([&] { session->configure(c.rate); });
        EXPECT_EQ(count_lines(lines, "HERON prepare " + std::to_string(c.per) + " 4 " +
                                         std::to_string(c.packets)),
                  1);
        EXPECT_EQ(count_lines(lines, "HERON_Device::configure: rate " + std::to_string(c.rate) +
                                         " is below the slowest the instrument can run; "
                                         "using period 65535"),
                  c.clamped ? 1 : 0);
        EXPECT_EQ(lines.size(), c.clamped ? 2u : 1u);
        EXPECT_EQ(dev->m_xmega_per, c.per);
        EXPECT_EQ(dev->m_packets_per_transfer, c.packets);
        ASSERT_EQ(dev->m_in_transfers.size(), 4u);
        ASSERT_EQ(dev->m_out_transfers.size(), 4u);
        for (libusb_transfer* t : dev->m_in_transfers) {
            EXPECT_EQ(t->endpoint, 0x81);
            EXPECT_EQ(t->length, int(c.packets * 64));
        }
        for (libusb_transfer* t : dev->m_out_transfers) {
            EXPECT_EQ(t->endpoint, 0x02);
            EXPECT_EQ(t->length, int(c.packets * 32));
        }

        ivxsim_clear_log(id);
        session->run(1);
        EXPECT_EQ(requests(id), (std::vector<std::string>{"ctrl 40 80 " + hex4(c.per) + " 0001 0",
                                                          "ctrl 40 80 0000 0000 0"}));
        EXPECT_EQ(completions.load(), 1);
        session.reset();
        ivxsim_reset();
        ivxsim_set_speedup(0);
        completions = 0;
    }
}

TEST_F(HeronDriverStream, LimitedRunsDeliverWholeTransfers)
{
    struct Case {
        sample_t requested;
        size_t delivered;
        long transfers;
    };
    // 50 packets per transfer: 500 samples a transfer.
    const Case cases[] = {{1000, 1000, 2}, {1001, 1500, 3}, {500, 500, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        HERON_Device* dev = start_device("min_per=100");
        ASSERT_NE(dev, nullptr);
        session->configure(80000);
        std::atomic<int> generated[2] = {{0}, {0}};
        for (unsigned ch = 0; ch < 2; ch++) {
            dev->set_mode(ch, SVMI);
            dev->m_signals[ch][0].source_callback([&generated, ch](uint64_t) {
                generated[ch]++;
                return 1.0f;
            });
        }
        Sink sinks[4] = {Sink(dev->signal(0, 0)), Sink(dev->signal(0, 1)), Sink(dev->signal(1, 0)),
                         Sink(dev->signal(1, 1))};
        auto lines = capture([&] { session->run(c.requested); });
        EXPECT_EQ(count_lines(lines, "timed out"), 0);
        for (const Sink& s : sinks)
            EXPECT_EQ(s.stored(), c.delivered);
        EXPECT_EQ(generated[0].load(), int(c.delivered));
        EXPECT_EQ(generated[1].load(), int(c.delivered));
        EXPECT_EQ(ivxsim_counter(id, "in_transfers"), c.transfers);
        // The output goes in shorter transfers than the input, and covers it exactly.
        EXPECT_EQ(ivxsim_counter(id, "out_samples"), long(c.delivered));
        EXPECT_EQ(ivxsim_counter(id, "out_transfers"), long(c.delivered / dev->m_run.out_chunk()));
        EXPECT_EQ(completions.load(), 1);
        EXPECT_EQ(last_completion.load(), 0u);
        session.reset();
        ivxsim_reset();
        ivxsim_set_speedup(0);
        completions = 0;
    }
}

TEST_F(HeronDriverStream, UnlimitedRunCirculatesUntilCancelled)
{
    HERON_Device* dev = start_device("min_per=100");
    ASSERT_NE(dev, nullptr);
    session->configure(80000);
    std::atomic<uint64_t> progress{0};
    session->m_progress_callback = [&progress](uint64_t n) { progress = n; };
    session->start(0);
    // Far more than the four transfers of one pass hold.
    for (int i = 0; i < 2000 && progress.load() < 20000; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(progress.load(), 20000u);
    session->cancel();
    EXPECT_TRUE(session->wait_for_completion(3000));
    session->end();
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(last_completion.load(), 1u);
    EXPECT_EQ(ivxsim_counter(id, "in_flight"), 0);
    EXPECT_EQ(dev->m_in_transfers.num_active.load(), 0);
    EXPECT_EQ(dev->m_out_transfers.num_active.load(), 0);
}

TEST_F(HeronDriverStream, DisabledChannelAsksNoSourceAndMeasuresNoCurrent)
{
    HERON_Device* dev = start_device("min_per=100 load_a=1000@2 load_b=1000");
    ASSERT_NE(dev, nullptr);
    session->configure(80000);
    std::atomic<int> asked{0};
    auto counting = [&asked](uint64_t) {
        asked++;
        return 2.0f;
    };
    dev->set_mode(0, DISABLED);
    dev->m_signals[0][0].source_callback(counting);
    dev->m_signals[0][1].source_callback(counting);
    dev->set_mode(1, SVMI);
    dev->m_signals[1][0].source_constant(2.5f);
    Sink a_v(dev->signal(0, 0)), a_i(dev->signal(0, 1)), b_i(dev->signal(1, 1));
    session->run(1000);
    EXPECT_EQ(asked.load(), 0);
    ASSERT_EQ(a_i.stored(), 1000u);
    for (size_t i = 0; i < a_i.stored(); i++)
        ASSERT_EQ(a_i.buf[i], 0.0f) << i;
    EXPECT_EQ(a_v.stored(), 1000u);
    // Channel B sources 2.5 V into 1 kOhm: its current is measured.
    EXPECT_NEAR(b_i.mean(100), 0.0025, 0.0005);
}

TEST_F(HeronDriverStream, DroppedPacketWarningsPerRun)
{
    struct Case {
        const char* fault;
        int per_run;
    };
    // drop=0 flags the first packet of each stream, which never warns.
    const Case cases[] = {{"drop=0", 0}, {"drop=5", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        HERON_Device* dev = start_device("min_per=100", c.fault);
        ASSERT_NE(dev, nullptr);
        session->configure(80000);
        for (int run = 0; run < 2; run++) {
            auto lines = capture([&] { session->run(1000); });
            EXPECT_EQ(count_lines(lines, "Warning: dropped packet"), c.per_run) << "run " << run;
        }
        session.reset();
        ivxsim_reset();
        ivxsim_set_speedup(0);
    }
}

// A run that loses a transfer it did not cancel itself (an error status, an unrequested
// cancellation, a refused submission, a departure) fails with one report, ends without
// waiting out its bound and leaves nothing in flight; the next run works. A refused
// transfer stays in its pool.
TEST_F(HeronDriverStream, LostTransferEndsTheRunAsFailedWithOneReport)
{
    struct Case {
        const char* faults;
        bool depart;        // the instrument leaves the bus before the run
        const char* report; // regular expression for the text after "error condition at "
    };
    const Case cases[] = {
        {"status=3,LIBUSB_TRANSFER_STALL", false,
         "HERON_Device::(in|out)_completion LIBUSB_TRANSFER_STALL"},
        {"status=3,LIBUSB_TRANSFER_CANCELLED", false,
         "HERON_Device::(in|out)_completion LIBUSB_ERROR_INTERRUPTED"},
        {"refuse_submit=1", false, "HERON_Device::submit_in_transfer LIBUSB_ERROR_IO"},
        {"refuse_submit=5", false, "HERON_Device::submit_out_transfer LIBUSB_ERROR_IO"},
        {"refuse_submit=12", false, "HERON_Device::submit_(in|out)_transfer LIBUSB_ERROR_IO"},
        {"refuse_submit=all", false, "HERON_Device::submit_in_transfer LIBUSB_ERROR_IO"},
        {"depart_after=6", false,
         "HERON_Device::(in_completion|out_completion|submit_in_transfer|submit_out_transfer) "
         "LIBUSB_(TRANSFER|ERROR)_NO_DEVICE"},
        {"", true, "HERON_Device::submit_in_transfer LIBUSB_ERROR_NO_DEVICE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + (c.depart ? " departed" : ""));
        HERON_Device* dev = start_device("min_per=100", c.faults); // 500 samples per transfer
        ASSERT_NE(dev, nullptr);
        session->configure(80000);
        if (c.depart) {
            ASSERT_EQ(ivxsim_remove(id), 0);
        }
        bool done = false;
        auto lines = capture([&] {
            session->start(0);
            done = session->wait_for_completion(3000);
            if (!done)
                session->cancel();
            session->end();
        });
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        EXPECT_TRUE(done) << text;
        EXPECT_EQ(count_lines(lines, "timed out"), 0) << text;
        std::vector<std::string> reports;
        for (const auto& l : lines)
            if (l.rfind("error condition at ", 0) == 0)
                reports.push_back(l);
        ASSERT_EQ(reports.size(), 1u) << text;
        EXPECT_TRUE(
            std::regex_match(reports[0], std::regex(std::string("error condition at ") + c.report)))
            << reports[0];
        EXPECT_EQ(completions.load(), 1);
        EXPECT_EQ(last_completion.load(), 1u);
        EXPECT_EQ(ivxsim_counter(id, "in_flight"), 0);
        EXPECT_EQ(dev->m_in_transfers.size(), 4u);
        EXPECT_EQ(dev->m_out_transfers.size(), 4u);

        if (!c.depart && std::string(c.faults).find("depart") == std::string::npos) {
            ASSERT_EQ(ivxsim_fault(id, "clear"), 0);
            expect_next_run_works(dev);
        }
        session.reset();
        ivxsim_reset();
        ivxsim_set_speedup(0);
        completions = 0;
    }
}

// With no batch configured nothing can be in flight: the run ends at once as failed, rather
// than as a run that completed with nothing measured.
TEST_F(HeronDriverStream, StartWithoutTransfersEndsTheRunAsFailed)
{
    HERON_Device* dev = start_device();
    ASSERT_NE(dev, nullptr);
    Sink a_v(dev->signal(0, 0));
    auto lines = capture([&] { session->run(1000); });
    EXPECT_EQ(count_lines(lines, "error condition at HERON_Device::start_run LIBUSB_ERROR_OTHER"),
              1);
    EXPECT_EQ(count_lines(lines, "timed out"), 0);
    EXPECT_EQ(a_v.stored(), 0u);
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(last_completion.load(), 1u);
}

// A WREN and a HERON in one run: both are synchronised in turn (the HERON's sync sends
// nothing), both complete, and each measures its own load.
TEST_F(HeronDriverStream, RunsBesideAWren)
{
    int wren_id = ivxsim_add("wren load_a=1000@0");
    ASSERT_GT(wren_id, 0);
    HERON_Device* heron = start_device("min_per=50 load_a=100@0");
    ASSERT_NE(heron, nullptr);
    WREN_Device* wren = nullptr;
    for (auto& d : session->m_available_devices)
        if ((wren = dynamic_cast<WREN_Device*>(d.get())) != nullptr)
            break;
    ASSERT_NE(wren, nullptr);
    session->add_device(wren);

    for (Device* d : {static_cast<Device*>(heron), static_cast<Device*>(wren)}) {
        d->set_mode(0, SVMI);
        d->signal(0, 0)->source_constant(2.5f);
        d->set_mode(1, DISABLED);
    }
    Sink heron_v(heron->signal(0, 0), 2000), heron_i(heron->signal(0, 1), 2000);
    Sink wren_v(wren->signal(0, 0), 2000), wren_i(wren->signal(0, 1), 2000);
    session->configure(80000);
    ivxsim_clear_log(id);
    ivxsim_clear_log(wren_id);
    auto lines = capture([&] { session->run(2000); });

    EXPECT_EQ(count_lines(lines, "timed out"), 0);
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(last_completion.load(), 0u);
    int sof_lines = 0;
    for (const auto& l : lines)
        sof_lines += l.find(": sof now: ") != std::string::npos;
    EXPECT_EQ(sof_lines, 1); // the WREN's
    EXPECT_TRUE(has_request(wren_id, "ctrl c0 6f 0000 0000 2"));
    EXPECT_EQ(requests(id),
              (std::vector<std::string>{"ctrl 40 80 0032 0001 0", "ctrl 40 80 0000 0000 0"}));

    ASSERT_EQ(heron_i.stored(), 2000u);
    ASSERT_EQ(wren_i.stored(), 2000u);
    EXPECT_NEAR(heron_v.mean(200), 2.5, 0.02);
    EXPECT_NEAR(wren_v.mean(200), 2.5, 0.02);
    EXPECT_NEAR(heron_i.mean(200), 0.025, 0.001);  // 2.5 V into 100 Ohm
    EXPECT_NEAR(wren_i.mean(200), 0.0025, 0.0005); // 2.5 V into 1 kOhm
}

// A run longer than end()'s second leaves transfers in flight: a start without a new
// configure lets them come back instead of refilling and submitting them again.
TEST_F(HeronDriverStream, StartAfterATimedOutEndWaitsForTheLateTransfers)
{
    ivxsim_set_speedup(1);
    HERON_Device* dev = start_device("min_per=100");
    ASSERT_NE(dev, nullptr);
    session->configure(80000);
    auto lines = capture([&] { session->run(200000); }); // 2.5 s of samples
    ASSERT_EQ(count_lines(lines, "timed out"), 1);
    ASSERT_GT(dev->m_in_transfers.num_active.load() + dev->m_out_transfers.num_active.load(), 0);

    completions = 0;
    std::atomic<uint64_t> progress{0};
    session->m_progress_callback = [&progress](uint64_t n) { progress = n; };
    Sink a_v(dev->signal(0, 0));
    bool done = false;
    lines = capture([&] {
        session->start(1000);
        done = session->wait_for_completion(5000);
        session->end();
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(count_lines(lines, "error condition"), 0);
    EXPECT_EQ(count_lines(lines, "libusb_submit_transfer"), 0);
    EXPECT_EQ(progress.load(), 1000u);
    EXPECT_GE(a_v.stored(), 1000u); // a late transfer that came back whole is delivered too
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(last_completion.load(), 0u);
    EXPECT_EQ(ivxsim_counter(id, "in_flight"), 0);
}

// Late transfers of a timed-out run are sized for the old batch. One of them comes due while
// the client holds the device's lock, so its completion, which decodes or refills the buffer,
// waits; configure, asked meanwhile for a batch 25 times larger, must leave every size alone
// until that completion is done, and let the rest come back before it resizes.
TEST_F(HeronDriverStream, ConfigureLetsLateTransfersFinishBeforeResizing)
{
    // At half speed the four transfers each way span 160 ms, so the instrument still holds
    // some when the first late completion stops the event handling, and each one still comes
    // due well within its time-out of a second.
    ivxsim_set_speedup(0.5);
    HERON_Device* dev = start_device("min_per=100");
    ASSERT_NE(dev, nullptr);
    session->configure(1000); // 2 packets a transfer
    session->start(100000);
    // The instrument does not take the request that stops it, so its stream runs on after
    // the end and the late transfers keep coming due.
    ASSERT_EQ(ivxsim_fault(id, "stall=0x80"), 0);
    auto lines = capture([&] { session->end(); });
    ASSERT_EQ(count_lines(lines, "timed out"), 1);

    dev->lock();
    // With the lock held nothing is submitted and no completion lowers a count: a transfer
    // the driver counts that the instrument no longer holds has come due, and its completion
    // waits for the lock (holding up the event handling, so no other one comes due).
    const long counted =
        dev->m_in_transfers.num_active.load() + dev->m_out_transfers.num_active.load();
    EXPECT_TRUE(eventually([&] { return ivxsim_counter(id, "held") < counted; }));
    std::thread reconfigure([&] { session->configure(80000); });
    // configure's drain has cancelled what the instrument held.
    EXPECT_TRUE(eventually([&] { return ivxsim_counter(id, "held") == 0; }));
    EXPECT_EQ(dev->m_packets_per_transfer, 2u);
    dev->unlock();
    reconfigure.join();
    EXPECT_EQ(dev->m_packets_per_transfer, 50u);
    EXPECT_EQ(ivxsim_counter(id, "in_flight"), 0);

    ASSERT_EQ(ivxsim_fault(id, "clear"), 0);
    expect_next_run_works(dev);
}
