// Cost per sample instant of the WREN's completion path: decoding one IN transfer into the
// four signals plus encoding the matching OUT transfer, for both packet layouts, beside a
// plain copy of the same bytes. Needs the virtual bus for its device objects: run with
// LD_LIBRARY_PATH=<build>/simlib.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <libusb.h>

#include "device_wren.hpp"
#include "ivxsim.h"
#include "libivx.hpp"

using namespace ivx;

namespace {

const uint64_t rate = 1000000; // 49 packets of 256 samples per transfer

// One WREN of each layout, configured as for a 1 MS/s stream, with an IN and an OUT
// transfer of the driver's size that the benchmarks hand to the public members directly.
struct Rig {
    struct Unit {
        WREN_Device* dev = nullptr;
        libusb_transfer* in = nullptr;
        libusb_transfer* out = nullptr;
        size_t samples = 0;
    };

    Rig()
    {
        ivxsim_reset();
        ivxsim_set_speedup(0);
        ivxsim_add("wren serial=BENCH-INTERLEAVED fw=2.06 load_a=1000@0");
        ivxsim_add("wren serial=BENCH-BLOCK fw=1.00 load_a=1000@0");
        session = std::make_unique<Session>();
        session->update_available_devices();
        for (auto& d : session->m_available_devices) {
            auto* w = dynamic_cast<WREN_Device*>(d.get());
            if (!w)
                continue;
            session->add_device(w);
            // A sine on A (a cos per sample) and a constant current on B: both encoders run.
            w->set_mode(0, SVMI);
            w->set_mode(1, SIMV);
            w->signal(0, 0)->source_sine(1.0f, 4.0f, 1000, 0);
            w->signal(1, 1)->source_constant(0.05f);
            units[std::string(w->serial()) == "BENCH-BLOCK" ? 0 : 1].dev = w;
        }
        session->configure(rate);
        for (Unit& u : units) {
            if (!u.dev)
                continue;
            u.samples = size_t(u.dev->m_packets_per_transfer) * 256;
            u.in = make_transfer(u.samples * 8);
            u.out = make_transfer(u.samples * 4);
            // Codes that vary from sample to sample, as a live stream's do.
            uint32_t x = 12345;
            for (int k = 0; k < u.in->length; ++k) {
                x = x * 1664525u + 1013904223u;
                u.in->buffer[k] = static_cast<unsigned char>(x >> 24);
            }
        }
    }

    ~Rig()
    {
        for (Unit& u : units) {
            if (u.in)
                libusb_free_transfer(u.in);
            if (u.out)
                libusb_free_transfer(u.out);
        }
        session.reset();
        ivxsim_reset();
    }

    static libusb_transfer* make_transfer(size_t bytes)
    {
        libusb_transfer* t = libusb_alloc_transfer(0);
        t->buffer = static_cast<unsigned char*>(std::calloc(bytes, 1));
        t->length = static_cast<int>(bytes);
        t->actual_length = t->length; // came back whole: every packet is decoded
        t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        t->status = LIBUSB_TRANSFER_COMPLETED;
        return t;
    }

    std::unique_ptr<Session> session;
    Unit units[2]; // [0] block layout, [1] interleaved layout
};

Rig& rig()
{
    static Rig r;
    return r;
}

void per_sample_counters(benchmark::State& state, size_t samples, size_t bytes)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samples));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["per_sample"] =
        benchmark::Counter(double(samples), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

// What one IN completion and one OUT completion do with the data, under m_state as there.
void BM_WrenDecodeEncode(benchmark::State& state)
{
    Rig::Unit& u = rig().units[state.range(0)];
    if (!u.dev) {
        state.SkipWithError("no WREN on the virtual bus (LD_LIBRARY_PATH=<build>/simlib?)");
        return;
    }
    state.SetLabel(state.range(0) ? "interleaved" : "block");
    for (auto _ : state) {
        u.dev->lock();
        u.dev->handle_in_transfer(u.in);
        u.dev->fill_out_transfer(u.out);
        u.dev->unlock();
        benchmark::DoNotOptimize(u.out->buffer);
        benchmark::ClobberMemory();
    }
    per_sample_counters(state, u.samples, size_t(u.in->length + u.out->length));
}
BENCHMARK(BM_WrenDecodeEncode)->Arg(0)->Arg(1);

// The floor: moving the same bytes without looking at them.
void BM_WrenRawCopy(benchmark::State& state)
{
    Rig::Unit& u = rig().units[1];
    if (!u.dev) {
        state.SkipWithError("no WREN on the virtual bus (LD_LIBRARY_PATH=<build>/simlib?)");
        return;
    }
    std::vector<unsigned char> in_copy(size_t(u.in->length)), out_copy(size_t(u.out->length));
    for (auto _ : state) {
        std::memcpy(in_copy.data(), u.in->buffer, in_copy.size());
        std::memcpy(u.out->buffer, out_copy.data(), out_copy.size());
        benchmark::DoNotOptimize(in_copy.data());
        benchmark::ClobberMemory();
    }
    per_sample_counters(state, u.samples, in_copy.size() + out_copy.size());
}
BENCHMARK(BM_WrenRawCopy);

} // namespace
