// The WREN driver on the virtual bus: the exact requests of set_mode and of a run (on,
// start, off), configure for both timer clocks, run lengths, values measured through the
// load model, and every injected fault ending the run with one report.
#include <cmath>
#include <regex>

#include "sink_kinds.hpp"
#include "wren_bus.hpp"

using namespace ivx;
using namespace wren_test;
using Lines = std::vector<std::string>;

namespace {

const Lines off_requests = {
    "ctrl 40 59 0000 3000 0", "ctrl 40 53 0000 0000 0", "ctrl 40 59 0001 3000 0",
    "ctrl 40 53 0001 0000 0", "ctrl 40 c5 0000 0000 0",
};

Lines concat(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const float volt_step = 5.0f / 65535;
const float amp_step = 0.5f / 65535;

// Arms the sources, encodes one transfer's samples one by one with encode_out, arms them again
// and checks that a filled transfer holds the same bytes.
template <class Arm> void expect_fill_matches_sample_by_sample(WREN_Device* dev, Arm arm)
{
    arm();
    std::vector<unsigned char> want(dev->m_packets_per_transfer * 1024);
    for (size_t i = 0; i < dev->m_packets_per_transfer * 256u; ++i) {
        uint16_t a = dev->encode_out(0);
        uint16_t b = dev->encode_out(1);
        wren_put_out(want.data() + (i / 256) * 1024, dev->m_layout, unsigned(i % 256), a, b);
    }
    arm();
    std::vector<unsigned char> got(want.size(), 0xEE);
    libusb_transfer t{};
    t.buffer = got.data();
    t.length = static_cast<int>(got.size());
    dev->lock();
    dev->fill_out_transfer(&t);
    dev->unlock();
    EXPECT_EQ(got, want);
}

// A whole IN transfer of the device's packets over `bytes`, filled with pseudo-random bytes
// from seed.
libusb_transfer noise_transfer(WREN_Device* dev, std::vector<unsigned char>& bytes, uint32_t seed)
{
    bytes.resize(dev->m_packets_per_transfer * 2048);
    uint32_t x = seed;
    for (auto& b : bytes)
        b = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
    libusb_transfer t{};
    t.buffer = bytes.data();
    t.length = t.actual_length = static_cast<int>(bytes.size());
    return t;
}

} // namespace

TEST_F(WrenBus, SetModeSendsPsetThenModeAndStoresOnlyChannelsAOrB)
{
    WREN_Device* d = one();
    struct Case {
        unsigned chan, mode;
        const char* pset;
        uint32_t mode_a, mode_b; // m_mode afterwards
    } cases[] = {
        {1, 2, "7f7f", 0, 2}, {0, 1, "0000", 1, 2}, {2, 1, "0000", 1, 2},
        {0, 7, "3000", 7, 2}, {1, 0, "3000", 7, 0}, {0x10001, 2, "7f7f", 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "set_mode(" << c.chan << ", " << c.mode << ")");
        ivxsim_clear_log(ids[0]);
        d->set_mode(c.chan, c.mode);
        EXPECT_EQ(requests(ids[0]),
                  (Lines{"ctrl 40 59 " + hex4(c.chan) + " " + c.pset + " 0",
                         "ctrl 40 53 " + hex4(c.chan) + " " + hex4(c.mode) + " 0"}));
        EXPECT_EQ(d->m_mode[0].load(), c.mode_a);
        EXPECT_EQ(d->m_mode[1].load(), c.mode_b);
    }
}

TEST_F(WrenBus, SingleDeviceRunSwitchesOnStartsAndSwitchesOffWithoutSync)
{
    one();
    session->configure(100000);
    ivxsim_clear_log(ids[0]);
    testing::internal::CaptureStderr();
    session->run(1000);
    const std::string err = testing::internal::GetCapturedStderr();
    // A lone device starts at once: frame 0.
    EXPECT_EQ(requests(ids[0]), concat({"alt 0 1", "ctrl 40 c5 0000 0000 0",
                                        "ctrl 40 cc 0000 0000 0", "ctrl 40 c5 00f0 0000 0"},
                                       off_requests));
    EXPECT_EQ(err, "");
    EXPECT_EQ(completions_seen(), std::vector<uint32_t>{0});
}

// The frame each device reads, plus 255 and rounded down to a multiple of 1024 within the
// 14-bit counter, is the start frame it is sent, unless that block is not ahead of the
// counter: then the next block, so that a start never waits for the counter to wrap (about
// 2 s). The lines show both numbers.
TEST_F(WrenBus, SyncTurnsTheFrameReadIntoTheStartFrame)
{
    add();
    add();
    open();
    session->configure(100000);
    struct Case {
        unsigned frame, start;
    } cases[] = {{769, 1024},  {768, 1024}, {1000, 1024}, {2047, 2048}, {1300, 2048}, {4118, 5120},
                 {1024, 2048}, {0, 1024},   {15400, 0},   {15360, 0},   {16129, 0},   {16383, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        ivxsim_set_frame(c.frame); // pacing is off: the counter stays there
        for (int id : ids)
            ivxsim_clear_log(id);
        testing::internal::CaptureStderr();
        session->run(256);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(wren_sof_start(), c.start);
        EXPECT_EQ(lines_with(err, ": sof now: " + std::to_string(c.frame)).size(), 2u) << err;
        EXPECT_EQ(lines_with(err, ": sof then: " + std::to_string(c.start)).size(), 2u) << err;
        for (int id : ids) {
            const Lines r = requests(id); // alt, c5, cc, 6f, then the start request
            ASSERT_GE(r.size(), 5u);
            EXPECT_EQ(r[4], "ctrl 40 c5 00f0 " + hex4(c.start) + " 0");
        }
    }
}

// The start frame a run of several left behind is theirs alone: a WREN that runs by itself
// afterwards starts at once (frame 0) and reads no frame counter; two together again wait
// for a shared frame as before.
TEST_F(WrenBus, LoneDeviceAfterARunOfSeveralStartsAtOnce)
{
    add();
    add();
    open();
    session->configure(100000);
    ivxsim_set_frame(4000); // the pair is sent 4096
    testing::internal::CaptureStderr();
    session->run(256);
    session->remove_device(devs[1]);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ivxsim_clear_log(ids[0]);
        session->run(256);
        const Lines r = requests(ids[0]);
        ASSERT_GE(r.size(), 4u);
        EXPECT_EQ(r[3], "ctrl 40 c5 00f0 0000 0");
        for (const std::string& line : r)
            EXPECT_EQ(line.find("ctrl c0 6f"), std::string::npos) << line;
    }
    testing::internal::GetCapturedStderr();
    session->add_device(devs[1]);
    ivxsim_clear_log(ids[0]);
    ivxsim_set_frame(4000);
    testing::internal::CaptureStderr();
    session->run(256);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(requests(ids[0])[4], "ctrl 40 c5 00f0 1000 0");
    EXPECT_EQ(lines_with(err, ": sof then: 4096").size(), 2u) << err;
    EXPECT_EQ(completions_seen(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(WrenBus, FirmwareFamiliesChooseRateClockAndLayout)
{
    struct Case {
        const char* fw;
        int default_rate;
        uint32_t packets_at_100k; // 4 with the 3 MHz clock, 5 with 48 MHz
        WrenLayout layout;
    } cases[] = {
        {"023314a*", 62500, 4, WrenLayout::block},
        {"023314a", 100000, 5, WrenLayout::block},
        {"2.06", 100000, 5, WrenLayout::interleaved},
    };
    for (const Case& c : cases)
        add(std::string("fw=") + c.fw);
    open();
    session->configure(100000);
    for (size_t k = 0; k < devs.size(); ++k) {
        SCOPED_TRACE(cases[k].fw);
        EXPECT_STREQ(devs[k]->fwver(), cases[k].fw);
        EXPECT_EQ(devs[k]->get_default_rate(), cases[k].default_rate);
        EXPECT_EQ(devs[k]->m_packets_per_transfer, cases[k].packets_at_100k);
        EXPECT_EQ(devs[k]->m_layout, cases[k].layout);
    }
}

// WRENs of the two timer clocks in one run: each is sent the period value of its own clock.
TEST_F(WrenBus, EachTimerClockGetsItsOwnPeriodInOneRun)
{
    add("fw=2.06");
    add("fw=023314a*");
    open();
    session->configure(62500);
    for (int id : ids)
        ivxsim_clear_log(id);
    testing::internal::CaptureStderr();
    session->run(1024);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string period[2] = {"0180", "0018"}; // 384 at 48 MHz, 24 at 3 MHz
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const Lines r = requests(ids[k]); // alt, c5, cc, 6f, then the start request
        ASSERT_GE(r.size(), 5u);
        EXPECT_EQ(r[4].substr(0, 15), "ctrl 40 c5 " + period[k]);
        EXPECT_EQ(devs[k]->m_sam_per, k == 0 ? 384 : 24);
        EXPECT_EQ(ivxsim_counter(ids[k], "in_samples"), 1024);
    }
    EXPECT_EQ(lines_with(err, "timed out").size(), 0u) << err;
    EXPECT_EQ(completions_seen(), std::vector<uint32_t>{0});
}

// rate -> period value and packets per transfer, for each timer clock.
class WrenConfigure : public WrenBus, public testing::WithParamInterface<bool> {};

TEST_P(WrenConfigure, PeriodAndTransferSizes)
{
    const bool slow_clock = GetParam();
    WREN_Device* d = one(slow_clock ? "fw=023314a*" : "fw=2.06");
    struct Case {
        uint64_t rate;
        int per48;
        uint32_t ppt48;
        int per3;
        uint32_t ppt3;
    } cases[] = {
        {10000, 2400, 1, 150, 1}, {44100, 544, 3, 34, 3},  {62500, 384, 4, 24, 4},
        {100000, 240, 5, 24, 4},  {250000, 96, 13, 24, 4}, {1000000, 24, 49, 24, 4},
        {2000000, 24, 49, 24, 4}, {0, 24, 49, 24, 4},      {367, 65395, 1, 4087, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        testing::internal::CaptureStderr();
        session->configure(c.rate);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const uint32_t ppt = slow_clock ? c.ppt3 : c.ppt48;
        EXPECT_EQ(d->m_sam_per, slow_clock ? c.per3 : c.per48);
        EXPECT_EQ(d->m_packets_per_transfer, ppt);
        ASSERT_EQ(d->m_in_transfers.size(), 8u);
        ASSERT_EQ(d->m_out_transfers.size(), 8u);
        for (libusb_transfer* t : d->m_in_transfers) {
            EXPECT_EQ(t->endpoint, 0x81);
            EXPECT_EQ(t->type, LIBUSB_TRANSFER_TYPE_BULK);
            EXPECT_EQ(t->length, static_cast<int>(ppt * 2048));
            EXPECT_EQ(t->timeout, 10000u);
        }
        for (libusb_transfer* t : d->m_out_transfers) {
            EXPECT_EQ(t->endpoint, 0x02);
            EXPECT_EQ(t->length, static_cast<int>(ppt * 1024));
        }
    }
}

// A period the 16-bit request cannot carry becomes the slowest it can, with one line.
TEST_P(WrenConfigure, TooSlowARateRunsAtPeriod65535)
{
    const bool slow_clock = GetParam();
    WREN_Device* d = one(slow_clock ? "fw=023314a*" : "fw=2.06");
    const uint64_t rate = slow_clock ? 22 : 366; // just below clock / (2 * 65535)
    testing::internal::CaptureStderr();
    session->configure(rate);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d->m_sam_per, 65535);
    EXPECT_EQ(lines_with(err, "period value 65535").size(), 1u) << err;
    EXPECT_EQ(split_lines(err).size(), 1u) << err;

    ivxsim_clear_log(ids[0]);
    session->run(256);
    EXPECT_EQ(requests(ids[0])[3], "ctrl 40 c5 ffff 0000 0");
}

INSTANTIATE_TEST_SUITE_P(Clocks, WrenConfigure, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("Clock3MHz") : std::string("Clock48MHz");
                         });

TEST_F(WrenBus, LimitedRunsDeliverWholeTransfers)
{
    WREN_Device* d = one();
    struct Case {
        uint64_t n, delivered;
    } cases[] = {{1000, 1280}, {3000, 3840}, {1280, 1280}, {1281, 2560}};
    uint64_t last_progress = 0;
    session->m_progress_callback = [&](uint64_t p) { last_progress = p; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        completions.clear();
        session->configure(100000);
        Capture caps[4] = {Capture(8000), Capture(8000), Capture(8000), Capture(8000)};
        for (unsigned k = 0; k < 4; ++k)
            caps[k].attach(d->signal(k / 2, k % 2));
        session->run(c.n);
        for (unsigned k = 0; k < 4; ++k)
            EXPECT_EQ(caps[k].stored(d->signal(k / 2, k % 2)), c.delivered) << "signal " << k;
        EXPECT_EQ(last_progress, c.delivered);
        EXPECT_EQ(ivxsim_counter(ids[0], "in_samples"), static_cast<long>(c.delivered));
        EXPECT_EQ(ivxsim_counter(ids[0], "out_samples"), static_cast<long>(c.delivered));
        EXPECT_EQ(ivxsim_counter(ids[0], "in_flight"), 0);
        EXPECT_EQ(completions_seen(), std::vector<uint32_t>{0});
    }
}

// Each firmware family's layout on the wire, through the instrument's converters and loads.
class WrenMeasure : public WrenBus, public testing::WithParamInterface<const char*> {};

TEST_P(WrenMeasure, ForcedValuesComeBackThroughTheLoads)
{
    WREN_Device* d = one(std::string("fw=") + GetParam() + " load_a=1000@0 load_b=1000@0");
    d->set_mode(0, SVMI);
    d->set_mode(1, SIMV);
    d->signal(0, 0)->source_constant(2.0f);
    d->signal(1, 1)->source_constant(0.001f);
    session->configure(d->get_default_rate());
    Capture caps[4] = {Capture(1280), Capture(1280), Capture(1280), Capture(1280)};
    for (unsigned k = 0; k < 4; ++k)
        caps[k].attach(d->signal(k / 2, k % 2));
    session->run(1000);
    const size_t delivered = caps[3].stored(d->signal(1, 1));
    ASSERT_GE(delivered, 1000u);
    // The SIMV code truncates 1 mA to a step of 1 / (65536 * 1.6) A.
    const float simv_step = 1.0f / (65536 * 1.6f);
    for (size_t k = 0; k < delivered; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NEAR(caps[0].values[k], 2.0f, volt_step);
        ASSERT_NEAR(caps[1].values[k], 0.002f, amp_step);
        ASSERT_NEAR(caps[2].values[k], 1.0f, 1000 * simv_step + volt_step);
        ASSERT_NEAR(caps[3].values[k], 0.001f, simv_step + amp_step);
    }
}

TEST_P(WrenMeasure, SineSourceComesBackSampleForSample)
{
    WREN_Device* d = one(std::string("fw=") + GetParam() + " load_b=1000@2.5");
    d->set_mode(0, SVMI); // channel B stays at high impedance: its pin shows the 2.5 V
    d->signal(0, 0)->source_sine(1.0f, 4.0f, 100, 0);
    Signal expected(&wren_signal_info[0]);
    expected.source_sine(1.0f, 4.0f, 100, 0);
    session->configure(d->get_default_rate());
    Capture av(2560), bv(2560), bi(2560);
    av.attach(d->signal(0, 0));
    bv.attach(d->signal(1, 0));
    bi.attach(d->signal(1, 1));
    session->run(2000);
    ASSERT_GE(av.stored(d->signal(0, 0)), 2000u);
    for (size_t k = 0; k < 2000; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(av.values[k], wren_decode_voltage(wren_voltage_code(expected.get_sample())));
        ASSERT_NEAR(bv.values[k], 2.5f, volt_step);
        ASSERT_NEAR(bi.values[k], 0.0f, amp_step);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, WrenMeasure, testing::Values("2.06", "1.00", "023314a*"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param[0] == '2'   ? "Interleaved"
                                                : p.param[0] == '1' ? "Block"
                                                                    : "Block3MHz");
                         });

TEST_F(WrenBus, DisabledAndUnknownModesEncodeWithoutAskingTheSource)
{
    WREN_Device* d = one();
    session->configure(100000);
    struct Case {
        unsigned mode;
        uint16_t code;
        bool asks;
    } cases[] = {{DISABLED, 26214, false}, {7, 0, false}, {SVMI, 13107, true}, {SIMV, 26214, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        d->set_mode(0, c.mode);
        size_t asked = 0;
        auto count = [&](uint64_t) {
            ++asked;
            return c.mode == SVMI ? 1.0f : 0.0f;
        };
        d->signal(0, 0)->source_callback(count);
        d->signal(0, 1)->source_callback(count);
        EXPECT_EQ(d->encode_out(0), c.code);
        EXPECT_EQ(asked, c.asks ? 1u : 0u);
    }
}

// Every fault ends the run with one report, no hang and no transfer left in flight; the
// device then runs again normally.
TEST_F(WrenBus, FaultsEndTheRunWithOneReport)
{
    one();
    struct Case {
        const char* fault;
        bool mid_stream;    // injected after the stream is going
        const char* report; // regular expression for the text after "error condition at "
    } cases[] = {
        {"refuse_submit=1", false, "WREN_Device::submit_in_transfer LIBUSB_ERROR_IO"},
        {"refuse_submit=9", false, "WREN_Device::submit_out_transfer LIBUSB_ERROR_IO"},
        {"refuse_submit=5", true, "WREN_Device::submit_(in|out)_transfer LIBUSB_ERROR_IO"},
        {"refuse_submit=all", false, "WREN_Device::submit_in_transfer LIBUSB_ERROR_IO"},
        {"status=3,LIBUSB_TRANSFER_STALL", true,
         "WREN_Device::(in|out)_completion LIBUSB_TRANSFER_STALL"},
        {"status=1,LIBUSB_TRANSFER_TIMED_OUT", true,
         "WREN_Device::(in|out)_completion LIBUSB_TRANSFER_TIMED_OUT"},
        {"status=2,LIBUSB_TRANSFER_OVERFLOW", true,
         "WREN_Device::(in|out)_completion LIBUSB_TRANSFER_OVERFLOW"},
        // A cancellation the driver did not ask for loses a transfer all the same.
        {"status=2,LIBUSB_TRANSFER_CANCELLED", true,
         "WREN_Device::(in|out)_completion LIBUSB_ERROR_INTERRUPTED"},
        {"stall=197", false, "WREN_Device::start_run LIBUSB_ERROR_PIPE"},
        {"silent", false, "WREN_Device::start_run LIBUSB_ERROR_TIMEOUT"},
        {"silent", true, "WREN_Device::(in|out)_completion LIBUSB_TRANSFER_TIMED_OUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fault << (c.mid_stream ? " mid-stream" : ""));
        completions.clear();
        session->configure(100000);
        testing::internal::CaptureStderr();
        if (!c.mid_stream) {
            EXPECT_EQ(ivxsim_fault(ids[0], c.fault), 0);
        }
        const long before = ivxsim_counter(ids[0], "in_transfers");
        session->start(0);
        if (c.mid_stream) {
            EXPECT_TRUE(
                wait_counter(ids[0], "in_transfers", [before](long n) { return n >= before + 3; }));
            EXPECT_EQ(ivxsim_fault(ids[0], c.fault), 0);
        }
        const bool done = session->wait_for_completion(15000);
        if (!done)
            session->cancel(); // do not leave the stream running into the next case
        session->end();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done) << err;
        const Lines reports = lines_with(err, "error condition at ");
        ASSERT_EQ(reports.size(), 1u) << err;
        EXPECT_TRUE(
            std::regex_match(reports[0], std::regex(std::string("error condition at ") + c.report)))
            << reports[0];
        if (std::string(c.report).find("start_run") != std::string::npos) {
            EXPECT_EQ(lines_with(err, "control transfer failed with code ").size(), 1u) << err;
        }
        EXPECT_EQ(completions_seen(), std::vector<uint32_t>{1});
        EXPECT_EQ(ivxsim_counter(ids[0], "in_flight"), 0);

        ASSERT_EQ(ivxsim_fault(ids[0], "clear"), 0);
        completions.clear();
        session->configure(100000);
        testing::internal::CaptureStderr();
        session->run(1000);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ivxsim_counter(ids[0], "in_samples"), 1280);
        EXPECT_EQ(completions_seen(), std::vector<uint32_t>{0});
    }
}

// With no batch configured nothing can be in flight: the run ends at once as failed, rather
// than as a run that completed, and end does not wait out its second.
TEST_F(WrenBus, StartWithoutTransfersEndsTheRunAsFailed)
{
    one();
    testing::internal::CaptureStderr();
    session->run(1000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        lines_with(err, "error condition at WREN_Device::start_run LIBUSB_ERROR_OTHER").size(), 1u)
        << err;
    EXPECT_EQ(lines_with(err, "timed out").size(), 0u) << err;
    EXPECT_EQ(completions_seen(), std::vector<uint32_t>{1});
    EXPECT_EQ(session->m_active_devices, 0u);
}

TEST_F(WrenBus, DepartureWhileStreamingEndsTheRun)
{
    one();
    session->configure(100000);
    testing::internal::CaptureStderr();
    session->start(0);
    EXPECT_TRUE(wait_counter(ids[0], "in_transfers", [](long n) { return n >= 2; }));
    EXPECT_EQ(ivxsim_fault(ids[0], "depart_after=3"), 0);
    const bool done = session->wait_for_completion(5000);
    if (!done)
        session->cancel();
    session->end();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << err;
    const Lines reports = lines_with(err, "error condition at ");
    ASSERT_EQ(reports.size(), 1u) << err;
    EXPECT_TRUE(std::regex_match(
        reports[0],
        std::regex("error condition at WREN_Device::(in_completion|out_completion|"
                   "submit_in_transfer|submit_out_transfer) LIBUSB_(TRANSFER|ERROR)_NO_DEVICE")))
        << reports[0];
    EXPECT_EQ(completions_seen(), std::vector<uint32_t>{1});
    EXPECT_EQ(ivxsim_counter(ids[0], "in_flight"), 0);
}

// Bytes that did not arrive hold an earlier transfer's samples, or nothing initialised at all:
// only the whole packets received are decoded and counted, so that a capture comes up short
// (and says so) instead of holding stale values.
// The session's capture: a run that delivers its samples completes; one too slow for the
// time-out asked for is given up there and drained; one the caller stops is cancelled at
// once. Each leaves no device counted active, and the next run streams.
TEST_F(WrenBus, CaptureCompletesTimesOutOrStops)
{
    one();
    session->configure(100000);
    using End = ivx::Session::CaptureEnd;
    EXPECT_EQ(session->capture(2560, 0, nullptr, nullptr), End::completed);
    EXPECT_EQ(ivxsim_counter(ids[0], "in_samples"), 2560);

    ivxsim_set_speedup(0.01); // 2560 samples take 2.56 s
    EXPECT_EQ(session->capture(2560, 200, nullptr, nullptr), End::timed_out);
    EXPECT_TRUE(session->wait_for_completion(0));
    ivxsim_set_speedup(0);
    session->end();

    int asked = 0;
    auto stop_third = [](void* user) { return ++*static_cast<int*>(user) == 3; };
    EXPECT_EQ(session->capture(100000000, 0, stop_third, &asked), End::stopped);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(session->wait_for_completion(0));
    session->end();

    EXPECT_EQ(session->capture(2560, 0, nullptr, nullptr), End::completed);
    session->end();
    const std::vector<uint32_t> seen = completions_seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen.back(), 0u);
}

// set_mode reports the first request the instrument refused (as on and off do); both
// requests still go out and the mode is taken.
TEST_F(WrenBus, ControlOperationsReturnTheirRequestsResult)
{
    WREN_Device* d = one();
    EXPECT_EQ(d->set_mode(0, SVMI), 0);
    ivxsim_fault(ids[0], "stall=0x59");
    ivxsim_clear_log(ids[0]);
    EXPECT_EQ(d->set_mode(1, SIMV), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(requests(ids[0]).size(), 2u);
    EXPECT_EQ(d->m_mode[1].load(), static_cast<uint32_t>(SIMV));
}

TEST_F(WrenBus, ShortInTransferDecodesOnlyThePacketsThatArrived)
{
    ivx::WREN_Device* dev = one();
    ASSERT_NE(dev, nullptr);
    session->configure(100000); // 5 packets of 2048 bytes
    ASSERT_EQ(dev->m_packets_per_transfer, 5u);
    const int packet = 2048;
    libusb_transfer* t = libusb_alloc_transfer(0);
    std::vector<unsigned char> bytes(5 * packet, 0x33); // 1.0 V in every voltage code
    t->buffer = bytes.data();
    t->length = 5 * packet;
    t->status = LIBUSB_TRANSFER_COMPLETED;
    struct Case {
        int arrived;
        size_t samples;
    };
    const Case cases[] = {
        {5 * packet, 1280}, {2 * packet, 512}, {2 * packet + 2047, 512}, {packet - 1, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arrived);
        Capture got(1280);
        dev->lock();
        got.attach(dev->signal(0, 0));
        t->actual_length = c.arrived;
        dev->handle_in_transfer(t);
        EXPECT_EQ(got.stored(dev->signal(0, 0)), c.samples);
        dev->signal(0, 0)->measure_buffer(nullptr, 0);
        dev->unlock();
        for (size_t i = 0; i < c.samples; i++)
            ASSERT_FLOAT_EQ(got.values[i], 1.0f) << i;
    }
    t->buffer = nullptr;
    libusb_free_transfer(t);
}

// A transfer reaches its sinks as the same values in the same order whether the driver
// writes them straight into the buffers or hands them over one by one, in both layouts.
TEST_F(WrenBus, EverySinkKindGetsTheSameValuesFromATransfer)
{
    add("fw=2.06");
    add("fw=1.00");
    open();
    session->configure(100000); // 5 packets of 256 samples
    for (WREN_Device* dev : devs) {
        SCOPED_TRACE(dev->fwver());
        std::vector<unsigned char> bytes;
        libusb_transfer t = noise_transfer(dev, bytes, 99);
        ivx::Signal* sig[4] = {dev->signal(0, 0), dev->signal(0, 1), dev->signal(1, 0),
                               dev->signal(1, 1)};
        ivxtest::check_sink_kinds(sig, dev->m_packets_per_transfer * 256u, [&] {
            dev->lock();
            dev->handle_in_transfer(&t);
            dev->unlock();
        });
        // The values themselves: the codes at the layout's offsets, converted.
        float latest[4];
        for (int k = 0; k < 4; ++k)
            latest[k] = sig[k]->measure_instantaneous();
        uint16_t codes[4];
        wren_get_in(bytes.data() + (dev->m_packets_per_transfer - 1) * 2048, dev->m_layout, 255,
                    codes);
        EXPECT_EQ(latest[0], wren_decode_voltage(codes[0]));
        EXPECT_EQ(latest[1], wren_decode_current(codes[1]));
        EXPECT_EQ(latest[2], wren_decode_voltage(codes[2]));
        EXPECT_EQ(latest[3], wren_decode_current(codes[3]));
    }
}

// A channel whose code cannot change within a transfer is encoded once for it; whatever the
// sources, a filled transfer holds the codes that encode_out gives sample by sample.
TEST_F(WrenBus, FilledTransferHoldsTheCodesOfEverySample)
{
    add("fw=2.06");
    add("fw=1.00");
    open();
    session->configure(100000);
    std::vector<float> ramp(700);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.001f * float(i);
    struct Case {
        unsigned mode_a, mode_b;
        const char* sources; // A's and B's: c constant, s sine, b buffer, f callable
    } cases[] = {
        {SVMI, SIMV, "cc"}, {SVMI, SIMV, "cs"},     {SIMV, SVMI, "bc"},
        {SVMI, SVMI, "ff"}, {DISABLED, SIMV, "fs"}, {7, SVMI, "cb"},
    };
    for (WREN_Device* dev : devs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << dev->fwver() << " " << c.mode_a << c.mode_b << c.sources);
            dev->set_mode(0, c.mode_a);
            dev->set_mode(1, c.mode_b);
            auto arm = [&] {
                for (unsigned ch = 0; ch < 2; ++ch) {
                    for (unsigned q = 0; q < 2; ++q) {
                        ivx::Signal* s = dev->signal(ch, q);
                        const float scale = q == 0 ? 1.0f : 0.1f;
                        switch (c.sources[ch]) {
                        case 'c': s->source_constant(0.7f * scale); break;
                        case 's': s->source_sine(0.5f * scale, 4.5f * scale, 333.3, 7); break;
                        case 'b': s->source_buffer(ramp.data(), ramp.size(), true); break;
                        default:
                            s->source_callback(
                                [scale](uint64_t i) { return float(i % 50) * 0.1f * scale; });
                        }
                    }
                }
            };
            expect_fill_matches_sample_by_sample(dev, arm);
        }
    }
}

// Values at and past every bound (NaN, infinities, negative zero, the limits and the floats
// next to them) reach the codes a transfer carries exactly as encode_out turns them one by
// one, from a buffer that ends within a packet and is held there, beside a sine whose phase
// lies far outside its period.
TEST_F(WrenBus, FilledTransferOfEdgeValuesMatchesSampleBySample)
{
    add("fw=2.06");
    add("fw=1.00");
    open();
    session->configure(100000);
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> edge = {std::nanf(""), -inf,  inf,    -0.0f, 0.0f, 1e-42f,
                               -1e-42f,       1e30f, -1e30f, -1.0f, 2.5f, 13107.0f};
    for (float bound : {0.0f, 5.0f, 0.2f, -0.2f}) {
        edge.push_back(bound);
        edge.push_back(std::nextafter(bound, -inf));
        edge.push_back(std::nextafter(bound, inf));
    }
    for (int k = 0; edge.size() < 300; ++k)
        edge.push_back(-0.5f + 0.0213f * float(k)); // a ramp across both ranges
    for (WREN_Device* dev : devs) {
        for (unsigned mode_a : {SVMI, SIMV}) {
            SCOPED_TRACE(::testing::Message() << dev->fwver() << " mode A " << mode_a);
            dev->set_mode(0, mode_a);
            dev->set_mode(1, mode_a == SVMI ? SIMV : SVMI);
            auto arm = [&] {
                for (unsigned q = 0; q < 2; ++q) {
                    dev->signal(0, q)->source_buffer(edge.data(), edge.size(), false);
                    dev->signal(1, q)->source_sine(q ? -0.3f : -1.0f, q ? 0.3f : 6.0f, 93.7,
                                                   -12345.6);
                }
            };
            expect_fill_matches_sample_by_sample(dev, arm);
        }
    }
}

// Two sinks given overlapping buffers end with what one-by-one delivery leaves there (each
// sample's later quantity over the earlier one), not with whatever order a block decode
// would write in.
TEST_F(WrenBus, SinksSharingABufferGetWhatOneByOneDeliveryLeaves)
{
    add("fw=1.00");
    open();
    session->configure(100000);
    WREN_Device* dev = devs[0];
    const size_t n = dev->m_packets_per_transfer * 256u;
    std::vector<unsigned char> bytes;
    libusb_transfer t = noise_transfer(dev, bytes, 7);
    std::vector<float> value[4];
    for (unsigned k = 0; k < 4; ++k)
        dev->signal(k / 2, k % 2)->measure_callback([&value, k](float v) {
            value[k].push_back(v);
        });
    dev->lock();
    dev->handle_in_transfer(&t);
    dev->unlock();
    for (size_t shift : {size_t(0), size_t(1), n - 1}) {
        SCOPED_TRACE(shift);
        // A voltage from buf[0] on, B current from buf[shift] on; the others store nothing.
        std::vector<float> want(n + shift + 1, -1.0f), got(want);
        for (size_t i = 0; i < n; ++i) {
            want[i] = value[0][i];
            want[shift + i] = value[3][i];
        }
        for (unsigned k : {1u, 2u})
            dev->signal(k / 2, k % 2)->measure_buffer(nullptr, 0);
        dev->signal(0, 0)->measure_buffer(got.data(), n);
        dev->signal(1, 1)->measure_buffer(got.data() + shift, n);
        dev->lock();
        dev->handle_in_transfer(&t);
        dev->unlock();
        EXPECT_EQ(got, want);
        EXPECT_EQ(dev->signal(0, 0)->measure_instantaneous(), value[0].back());
        EXPECT_EQ(dev->signal(1, 1)->measure_instantaneous(), value[3].back());
    }
}
