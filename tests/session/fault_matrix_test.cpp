// The library's cells of docs/fault-matrix.md: every fault the virtual bus injects, on a WREN
// and on a HERON, during a capture, during a stream, during a capture with both instruments in
// the run set, and while the session is destroyed. Every run ends within its bound with at
// most one report, nothing stays in flight, and the next run works. Meant to run under
// AddressSanitizer (leaks, use after free) and ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ivxsim.h"
#include "libivx.hpp"
#include "sim_fixture.hpp"
#include "virtual_bus.hpp"

namespace {

enum class Scenario { capture, stream, two_instruments, session_destroyed };

const char* name_of(Scenario s)
{
    switch (s) {
    case Scenario::capture: return "capture";
    case Scenario::stream: return "stream";
    case Scenario::two_instruments: return "two_instruments";
    case Scenario::session_destroyed: break;
    }
    return "session_destroyed";
}

// Each counts from the moment it is set, which is once the run is under way.
struct Fault {
    const char* name;
    const char* words;
};

const Fault faults[] = {
    {"stall", "status=3,STALL"},
    {"timeout", "status=3,TIMED_OUT"},
    {"refused_submission", "refuse_submit=3"},
    {"unrequested_cancel", "status=3,CANCELLED"},
    {"departure", "depart_after=3"},
    {"silence", "silent"},
    {"dropped_packets", "drop_every=7"}, // the HERON's packets carry the flag; the WREN's do not
};

struct Cell {
    Scenario scenario;
    Fault fault;
    const char* model; // the instrument the fault strikes: "wren" or "heron"
    bool is(const char* f) const { return std::string(fault.name) == f; }
};

void PrintTo(const Cell& c, std::ostream* os)
{
    *os << name_of(c.scenario) << " " << c.fault.name << " " << c.model;
}

std::vector<Cell> cells()
{
    std::vector<Cell> all;
    for (Scenario s : {Scenario::capture, Scenario::stream, Scenario::two_instruments,
                       Scenario::session_destroyed})
        for (const Fault& f : faults)
            for (const char* model : {"wren", "heron"})
                if (std::string(f.name) != "dropped_packets" || std::string(model) == "heron")
                    all.push_back({s, f, model});
    return all;
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Long enough that every fault strikes well before the last sample (a second at this pace).
constexpr sample_t capture_samples = 500000;
// A silent WREN's transfers give up after their 10 s time-out; everything else ends sooner.
constexpr unsigned bound_ms = 30000;

class FaultMatrix : public ivxtest::VirtualBus, public ::testing::WithParamInterface<Cell> {
protected:
    void SetUp() override
    {
        VirtualBus::SetUp();
        ivxsim_set_speedup(5);
        wren = ivxsim_add("wren serial=MATRIX-WREN load_a=1000");
        heron = ivxsim_add("heron serial=MATRIX-HERON");
        faulty = std::string(GetParam().model) == "wren" ? wren : heron;
    }

    // A session whose run set holds the faulty instrument, or every one the bus has for the
    // scenarios of two. A departed instrument is taken out and released on the event thread,
    // as examples/capture.cpp does.
    void open(bool both)
    {
        session = std::make_unique<ivx::Session>();
        ivx::Session* s = session.get(); // the callbacks may run while the pointer is reset
        ivxtest::release_departed(s, [&] { departures.hit(); });
        s->m_progress_callback = [this](uint64_t n) { progress.store(n); };
        s->m_completion_callback = [this](uint32_t f) {
            flag.store(int(f));
            completions++;
        };
        ASSERT_EQ(s->update_available_devices(), 0);
        const char* own = faulty == wren ? "MATRIX-WREN" : "MATRIX-HERON";
        for (auto& d : s->m_available_devices) {
            if (both || std::string(d->serial()) == own)
                s->add_device(d.get());
            d->set_mode(0, ivx::SVMI);
        }
        s->configure(100000);
    }

    void wait_for_progress(uint64_t beyond)
    {
        for (int i = 0; i < 10000 && progress.load() <= beyond; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(progress.load(), beyond);
    }

    // A short capture over every instrument still on the bus, in the session it finds.
    void expect_next_run_works()
    {
        testing::internal::CaptureStderr();
        for (auto& d : session->m_available_devices)
            session->add_device(d.get());
        flag.store(-1);
        completions.store(0);
        progress.store(0);
        session->configure(100000);
        session->start(3000);
        const bool done = session->wait_for_completion(10000);
        session->end();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(done) << err;
        EXPECT_EQ(flag.load(), 0) << err;
        EXPECT_EQ(completions.load(), 1) << err;
        EXPECT_GE(progress.load(), 3000u) << err;
        EXPECT_EQ(count(err, "error condition at "), 0) << err;
        EXPECT_EQ(count(err, "timed out"), 0) << err;
    }

    int wren = 0, heron = 0, faulty = 0;
    std::atomic<uint64_t> progress{0};
    std::atomic<int> flag{-1};
    std::atomic<int> completions{0};
    ivxtest::Events departures;
};

TEST_P(FaultMatrix, RunEndsWithinItsBoundWithOneReportAndTheNextRunWorks)
{
    const Cell& c = GetParam();
    const bool both =
        c.scenario == Scenario::two_instruments || c.scenario == Scenario::session_destroyed;
    const bool limited =
        c.scenario != Scenario::stream && c.scenario != Scenario::session_destroyed;
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(open(both));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(session->run_set().size(), both ? 2u : 1u);

    testing::internal::CaptureStderr();
    session->start(limited ? capture_samples : 0);
    wait_for_progress(0);
    ASSERT_EQ(ivxsim_fault(faulty, c.fault.words), 0);
    const auto t0 = std::chrono::steady_clock::now();
    bool done = true;
    if (c.scenario == Scenario::session_destroyed) {
        // Let the fault come due (a few transfers at this pace), then destroy the session
        // while the run is failing or still streaming.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        session.reset();
    } else {
        if (c.is("dropped_packets") && !limited) {
            // A stream goes on past flagged packets until the client ends it.
            const uint64_t seen = progress.load();
            wait_for_progress(seen + 20000);
            session->cancel();
        }
        done = session->wait_for_completion(bound_ms);
        if (!done)
            session->cancel();
        session->end();
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(done) << err;
    EXPECT_LT(took, std::chrono::milliseconds(bound_ms)) << err;
    EXPECT_EQ(count(err, "timed out"), 0) << err;
    EXPECT_EQ(completions.load(), 1) << err;
    if (c.is("dropped_packets")) {
        // Flagged packets warn and end nothing; a capture measures every sample.
        EXPECT_EQ(count(err, "error condition at "), 0) << err;
        if (c.scenario != Scenario::session_destroyed) {
            EXPECT_GE(count(err, "Warning: dropped packet"), 1) << err;
        }
        EXPECT_EQ(flag.load(), limited ? 0 : 1) << err;
        if (limited) {
            EXPECT_GE(progress.load(), capture_samples);
        }
    } else {
        // The destructor's cancellation may come before the fault strikes.
        if (c.scenario == Scenario::session_destroyed) {
            EXPECT_LE(count(err, "error condition at "), 1) << err;
        } else {
            EXPECT_EQ(count(err, "error condition at "), 1) << err;
        }
        EXPECT_EQ(flag.load(), 1) << err;
        if (limited) {
            EXPECT_LT(progress.load(), capture_samples);
        }
    }
    EXPECT_EQ(ivxsim_counter(wren, "in_flight"), 0);
    EXPECT_EQ(ivxsim_counter(heron, "in_flight"), 0);

    // The next run: in a new session after the destroyed one, else in the same one, with a
    // departed instrument gone from its listing and run set. (A session destroyed at once may
    // have ended the stream before the departure came due.)
    const bool gone = ivxsim_fault(faulty, "clear") != 0;
    if (c.scenario != Scenario::session_destroyed) {
        EXPECT_EQ(gone, c.is("departure"));
    }
    if (session && gone) {
        ASSERT_TRUE(departures.wait(1));
        std::lock_guard<std::mutex> lock(session->devlist_lock());
        EXPECT_EQ(session->m_available_devices.size(), 1u);
    }
    if (!session) {
        testing::internal::CaptureStderr();
        ASSERT_NO_FATAL_FAILURE(open(true));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(session->m_available_devices.size(), gone ? 1u : 2u);
    }
    expect_next_run_works();
}

INSTANTIATE_TEST_SUITE_P(Library, FaultMatrix, ::testing::ValuesIn(cells()),
                         [](const ::testing::TestParamInfo<Cell>& p) {
                             return std::string(name_of(p.param.scenario)) + "_" +
                                    p.param.fault.name + "_" + p.param.model;
                         });

} // namespace
