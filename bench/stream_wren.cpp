// Streaming throughput of one WREN through the whole library on the virtual bus with pacing
// off: samples per second at 1 MS/s configured, the USB event thread's CPU time per sample,
// and how much of that is the driver's own decoding and encoding. Prints figures, asserts
// nothing. Run with LD_LIBRARY_PATH=<build>/simlib; argument: seconds to stream (default 3).
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <libusb.h>

#include "device_wren.hpp"
#include "ivxsim.h"
#include "libivx.hpp"

using namespace ivx;

namespace {

// Turns any CPU clock into seconds. The zero point doesn't matter, since main only subtracts two
// readings of the same clock, either the event thread's or its own.
double cpu_seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Builds a transfer that main hands straight to the driver's decode and encode. The buffer comes
// from calloc because LIBUSB_TRANSFER_FREE_BUFFER makes libusb_free_transfer release it with
// free().
libusb_transfer* make_transfer(size_t bytes)
{
    libusb_transfer* t = libusb_alloc_transfer(0);
    t->buffer = static_cast<unsigned char*>(std::calloc(bytes, 1));
    t->length = static_cast<int>(bytes);
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const uint64_t rate = 1000000;

    ivxsim_reset();
    ivxsim_set_speedup(0);
    if (ivxsim_add("wren serial=STREAM-BENCH fw=2.06 load_a=1000@0 load_b=1000@1") < 0) {
        std::fprintf(stderr, "no virtual bus: run with LD_LIBRARY_PATH=<build>/simlib\n");
        return 1;
    }
    auto session = std::make_unique<Session>();
    session->update_available_devices();
    WREN_Device* dev = nullptr;
    // The assignment runs for each device tried, so a device of another type sets dev back to null
    // and the check after the loop still works.
    for (auto& d : session->m_available_devices)
        if ((dev = dynamic_cast<WREN_Device*>(d.get())))
            break;
    if (!dev) {
        std::fprintf(stderr, "no WREN found on the virtual bus\n");
        return 1;
    }
    session->add_device(dev);
    dev->set_mode(0, SVMI);
    dev->set_mode(1, SIMV);
    dev->signal(0, 0)->source_sine(1.0f, 4.0f, 1000, 0);
    dev->signal(1, 1)->source_constant(0.002f);
    // Written by the progress callback and read by main while the run streams, hence atomic.
    // Relaxed order is enough because no other data depends on the count.
    std::atomic<uint64_t> progressed{0};
    session->m_progress_callback = [&](uint64_t n) {
        progressed.store(n, std::memory_order_relaxed);
    };
    session->configure(rate);

    clockid_t event_clock;
    // Returns an error number directly instead of setting errno, so any nonzero result is a
    // failure.
    if (pthread_getcpuclockid(session->m_usb_thread.native_handle(), &event_clock) != 0) {
        std::fprintf(stderr, "cannot read the event thread's CPU clock\n");
        return 1;
    }

    // The stream: a 0-sample run, cancelled after `seconds`.
    const double cpu0 = cpu_seconds(event_clock);
    const auto wall0 = std::chrono::steady_clock::now();
    session->start(0);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The count, the CPU time and the wall time are all read before the cancel, so the time spent
    // draining the run enters none of the figures.
    const uint64_t samples = progressed.load();
    const double cpu1 = cpu_seconds(event_clock);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    session->cancel();
    session->wait_for_completion(5000);
    session->end();

    // The driver's own share: the same decode and encode on this thread, idle device, with
    // the modes that end() switched off put back.
    dev->set_mode(0, SVMI);
    dev->set_mode(1, SIMV);
    // A sample takes 8 bytes in (four 16-bit readings) and 4 bytes out (two 16-bit codes), so a
    // 256-sample packet is 2048 bytes in and 1024 out.
    const size_t per_transfer = size_t(dev->m_packets_per_transfer) * 256;
    libusb_transfer* in = make_transfer(per_transfer * 8);
    libusb_transfer* out = make_transfer(per_transfer * 4);
    // Varied input for the decoder. The product alone repeats every 256 bytes; the shifted term
    // adds one per 512 bytes, so byte 0 is 0 and byte 512 is 1.
    for (int k = 0; k < in->length; ++k)
        in->buffer[k] = static_cast<unsigned char>(k * 131 + (k >> 9));
    const unsigned rounds = 400;
    const double own0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    // One round decodes and encodes one whole transfer, with the device lock held across the pair;
    // the lock's own cost is therefore part of the driver's figure.
    for (unsigned r = 0; r < rounds; ++r) {
        dev->lock();
        dev->handle_in_transfer(in);
        dev->fill_out_transfer(out);
        dev->unlock();
    }
    const double driver_per_sample =
        (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own0) / (rounds * per_transfer);
    libusb_free_transfer(in);
    libusb_free_transfer(out);

    // A run that reported no progress gives 0 here instead of dividing by zero.
    const double event_per_sample = samples ? (cpu1 - cpu0) / double(samples) : 0;
    std::printf("WREN stream, pacing off, configured for %llu samples/s, %u packets per transfer\n",
                (unsigned long long)rate, dev->m_packets_per_transfer);
    std::printf("  streamed:                    %llu samples in %.2f s = %.0f samples/s\n",
                (unsigned long long)samples, wall, double(samples) / wall);
    std::printf("  event thread CPU:            %.2f s = %.1f ns per sample\n", cpu1 - cpu0,
                event_per_sample * 1e9);
    // Seconds per sample times samples per second is the share of a core: 100 ns at 1000000
    // samples/s is 0.100.
    std::printf("  event thread at 1 MS/s:      %.3f of one core (target: at most 0.100)\n",
                event_per_sample * double(rate));
    std::printf("  driver decode+encode alone:  %.1f ns per sample = %.3f of one core at 1 MS/s\n",
                driver_per_sample * 1e9, driver_per_sample * double(rate));
    // A difference of two separate measurements on different threads, so noise can push a small
    // remainder below zero.
    std::printf(
        "  rest (virtual bus's instrument model and transport, session): %.1f ns per sample\n",
        (event_per_sample - driver_per_sample) * 1e9);

    // dev points to a device held in the session's list, and the printing above still reads it, so
    // the session may not be released earlier.
    session.reset();
    ivxsim_reset();
    return 0;
}
