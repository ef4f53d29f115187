// How soon a new output setting reaches the instrument's output while a run streams: per model
// and rate, the time from the return of a constant's change to the first sample instant that
// drives it (median and worst of 20 changes), on the virtual bus in real time. Channel A forces
// a voltage into 1 kOhm; the instant is found in the measured stream, its time from the run's
// sample clock as the input completions show it. Prints figures, asserts nothing. Run with
// LD_LIBRARY_PATH=<build>/simlib.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ivxsim.h"
#include "libivx.hpp"

using namespace ivx;
using Clock = std::chrono::steady_clock;

namespace {

struct Probe {
    std::mutex lock;
    std::vector<float> values;                              // channel A's measured voltage
    std::vector<std::pair<Clock::time_point, size_t>> ends; // per input block: time, samples
};

void block_done(Device*, void* user)
{
    auto* p = static_cast<Probe*>(user);
    std::lock_guard<std::mutex> hold(p->lock);
    p->ends.emplace_back(Clock::now(), p->values.size());
}

struct Figures {
    double median_ms = -1, worst_ms = -1;
    int missed = 0;
};

Figures measure(const char* description, uint64_t rate, int changes)
{
    ivxsim_reset();
    ivxsim_set_speedup(1);
    ivxsim_add(description);
    auto session = std::make_unique<Session>();
    session->update_available_devices();
    Device* dev = session->m_available_devices.empty()
                      ? nullptr
                      : session->add_device(session->m_available_devices[0].get());
    if (!dev)
        return {};
    Probe probe;
    probe.values.reserve(size_t(rate) * (changes + 4) / 4);
    dev->set_mode(0, SVMI);
    dev->signal(0, 0)->source_constant(1.0f);
    dev->signal(0, 0)->measure_callback([&probe](value_t v) { probe.values.push_back(v); });
    dev->m_in_block_hook = block_done;
    dev->m_in_block_user = &probe;
    session->configure(rate);
    const double true_rate = dev->sample_rate() > 0 ? dev->sample_rate() : double(rate);
    session->start(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    struct Change {
        Clock::time_point returned;
        size_t received; // samples measured when the call returned
        float value;
    };
    std::vector<Change> done;
    for (int i = 0; i < changes; ++i) {
        const float v = i % 2 == 0 ? 3.0f : 1.0f;
        dev->lock();
        dev->signal(0, 0)->source_constant(v);
        dev->unlock();
        Change c{Clock::now(), 0, v};
        {
            std::lock_guard<std::mutex> hold(probe.lock);
            c.received = probe.values.size();
        }
        done.push_back(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    session->cancel();
    session->end();
    dev->m_in_block_hook = nullptr;

    // The instant of sample 0 on this clock: no block can complete before its last sample.
    std::lock_guard<std::mutex> hold(probe.lock);
    double t0 = 1e300;
    const auto origin = done.empty() ? Clock::now() : done[0].returned;
    for (auto& e : probe.ends)
        t0 = std::min(t0, std::chrono::duration<double>(e.first - origin).count() -
                              double(e.second) / true_rate);
    std::vector<double> ms;
    Figures f;
    for (const Change& c : done) {
        size_t k = c.received;
        while (k < probe.values.size() && std::fabs(probe.values[k] - c.value) > 0.25f)
            ++k;
        if (k >= probe.values.size()) {
            ++f.missed;
            continue;
        }
        const double at = t0 + double(k) / true_rate;
        const double returned = std::chrono::duration<double>(c.returned - origin).count();
        ms.push_back(std::max(0.0, at - returned) * 1e3);
    }
    session.reset();
    if (ms.empty())
        return f;
    std::sort(ms.begin(), ms.end());
    f.median_ms = ms[ms.size() / 2];
    f.worst_ms = ms.back();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const int changes = argc > 1 ? std::atoi(argv[1]) : 20;
    struct Case {
        const char* model;
        const char* description;
        uint64_t rate;
    } cases[] = {
        {"WREN", "wren serial=LATENCY-WREN fw=2.06 load_a=1000@0", 20000},
        {"WREN", "wren serial=LATENCY-WREN fw=2.06 load_a=1000@0", 100000},
        {"WREN", "wren serial=LATENCY-WREN fw=2.06 load_a=1000@0", 1000000},
        {"HERON", "heron serial=LATENCY-HERON load_a=1000@0", 10000},
        {"HERON", "heron serial=LATENCY-HERON load_a=1000@0", 40000},
        {"HERON", "heron serial=LATENCY-HERON load_a=1000@0", 80000},
    };
    std::printf("output latency from a change's return to the first sample driving it "
                "(%d changes)\n",
                changes);
    std::printf("%-6s %9s %11s %10s\n", "model", "rate", "median ms", "worst ms");
    for (const Case& c : cases) {
        const Figures f = measure(c.description, c.rate, changes);
        if (f.median_ms < 0) {
            std::printf("%-6s %9llu %11s %10s\n", c.model, (unsigned long long)c.rate, "-", "-");
            continue;
        }
        std::printf("%-6s %9llu %11.1f %10.1f%s\n", c.model, (unsigned long long)c.rate,
                    f.median_ms, f.worst_ms, f.missed ? "  (some changes never seen)" : "");
    }
    return 0;
}
