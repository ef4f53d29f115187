// Cost of the HERON's per-sample work: decoding one full IN transfer (handle_in_transfer) and
// encoding the matching OUT packets (encode_out for both channels, packed), beside a plain
// copy of the same bytes. The device comes from a Session on the virtual bus: run with
// LD_LIBRARY_PATH=<build>/simlib.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <vector>

#include <libusb.h>

#include "device_heron.hpp"
#include "ivxsim.h"
#include "libivx.hpp"

using namespace ivx;

namespace {

// One HERON on the virtual bus, added and configured for its default rate (100 packets per
// transfer), channel A in SVMI and B in SIMV, and one IN transfer of noisy packets.
struct Bench {
    Bench()
    {
        ivxsim_reset();
        ivxsim_add("heron min_per=50");
        session = std::make_unique<Session>();
        session->update_available_devices();
        for (auto& d : session->m_available_devices)
            if ((dev = dynamic_cast<HERON_Device*>(d.get())) != nullptr)
                break;
        if (dev == nullptr) {
            std::cerr << "no HERON on the bus: run with LD_LIBRARY_PATH=<build>/simlib"
                      << std::endl;
            std::exit(1);
        }
        session->add_device(dev);
        session->configure(dev->get_default_rate());
        dev->set_mode(0, SVMI);
        dev->set_mode(1, SIMV);

        packets = dev->m_packets_per_transfer;
        in_bytes = packets * sizeof(IN_packet);
        out_bytes = packets * sizeof(OUT_packet);
        in = libusb_alloc_transfer(0);
        in->buffer = static_cast<unsigned char*>(std::malloc(in_bytes));
        in->length = static_cast<int>(in_bytes);
        in->actual_length = in->length; // came back whole: every packet is decoded
        std::mt19937 rng(1);
        for (size_t i = 0; i < in_bytes; i++)
            in->buffer[i] = static_cast<unsigned char>(rng());
        for (size_t p = 0; p < packets; p++)
            in->buffer[p * sizeof(IN_packet) + 2] = 0; // no dropped-packet flags
        out.resize(out_bytes);
        copy_dst.resize(in_bytes + out_bytes);
    }
    ~Bench()
    {
        std::free(in->buffer);
        in->buffer = nullptr;
        libusb_free_transfer(in);
    }

    std::unique_ptr<Session> session;
    HERON_Device* dev = nullptr;
    size_t packets = 0, in_bytes = 0, out_bytes = 0;
    libusb_transfer* in = nullptr;
    std::vector<unsigned char> out;
    std::vector<unsigned char> copy_dst;
};

Bench& bench()
{
    static Bench b;
    return b;
}

void set_counters(benchmark::State& state, const Bench& b)
{
    const int64_t samples = static_cast<int64_t>(b.packets) * 10;
    state.SetItemsProcessed(state.iterations() * samples);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.in_bytes + b.out_bytes));
    state.counters["samples_per_transfer"] = static_cast<double>(samples);
}

// One IN completion's decoding and one OUT transfer's encoding, as the event thread does
// them with m_state held. Argument 0: constant sources, so the figure is the codec's own;
// 1: a sine on A and a triangle on B, which adds the waveforms' cos and fmod.
void BM_heron_codec(benchmark::State& state)
{
    Bench& b = bench();
    HERON_Device* dev = b.dev;
    if (state.range(0) == 0) {
        dev->m_signals[0][0].source_constant(2.5f);
        dev->m_signals[1][1].source_constant(0.05f);
    } else {
        dev->m_signals[0][0].source_sine(2.5f, 5.0f, 100.0, 0.0);
        dev->m_signals[1][1].source_triangle(-0.1f, 0.1f, 77.0, 0.0);
    }
    for (auto _ : state) {
        dev->lock();
        dev->handle_in_transfer(b.in);
        for (size_t p = 0; p < b.packets; p++) {
            auto* pkt = reinterpret_cast<OUT_packet*>(b.out.data() + p * sizeof(OUT_packet));
            pkt->mode_a = static_cast<uint8_t>(dev->m_mode[0].load(std::memory_order_relaxed));
            pkt->mode_b = static_cast<uint8_t>(dev->m_mode[1].load(std::memory_order_relaxed));
            for (auto& s : pkt->data) {
                uint16_t code_b = dev->encode_out(1, dev->m_cal.current_gain_b);
                uint16_t code_a = dev->encode_out(0, dev->m_cal.current_gain_a);
                s.pack(code_a, code_b);
            }
        }
        dev->unlock();
        benchmark::DoNotOptimize(b.out.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, b);
}
BENCHMARK(BM_heron_codec)->ArgName("waveforms")->Arg(0)->Arg(1);

// The floor: moving the same IN and OUT bytes once.
void BM_heron_raw_copy(benchmark::State& state)
{
    Bench& b = bench();
    for (auto _ : state) {
        std::memcpy(b.copy_dst.data(), b.in->buffer, b.in_bytes);
        std::memcpy(b.copy_dst.data() + b.in_bytes, b.out.data(), b.out_bytes);
        benchmark::DoNotOptimize(b.copy_dst.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, b);
}
BENCHMARK(BM_heron_raw_copy);

} // namespace
