// The library from C++: lists the instruments, drives channel A of each with a sine while
// channel B holds 1 V, captures 2000 samples from all of them together, then streams without
// limit for half a second and cancels, printing what arrived; instruments that arrive or leave
// meanwhile are reported. Build: g++ -std=c++17 capture.cpp $(pkg-config --cflags --libs libivx)
#include <libivx.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

int main()
{
    ivx::Session session;
    session.m_hotplug_attach_callback = [](ivx::Device* d) {
        std::printf("arrived: %s\n", d->serial());
    };
    session.m_hotplug_detach_callback = [&session](ivx::Device* d) {
        std::printf("left: %s\n", d->serial());
        session.remove_device(d);
        session.destroy_available(d);
    };
    if (session.update_available_devices() != 0)
        return 1;
    {
        std::lock_guard<std::mutex> lock(session.devlist_lock());
        for (const auto& dev : session.m_available_devices) {
            std::printf("%s %s hardware %s firmware %s\n", dev->info()->label, dev->serial(),
                        dev->hwver(), dev->fwver());
            session.add_device(dev.get());
        }
    }
    if (session.m_devices.empty()) {
        std::printf("no instrument found\n");
        return 1;
    }

    // A fixed-length capture from every instrument of the run set together.
    const size_t n = 2000;
    std::vector<std::vector<float>> volts(session.m_devices.size(), std::vector<float>(n));
    size_t k = 0;
    for (ivx::Device* dev : session.m_devices) {
        dev->set_mode(0, ivx::SVMI);
        dev->set_mode(1, ivx::SVMI);
        dev->signal(0, 0)->source_sine(2.5f, 4.5f, 100.0, 0.0);
        dev->signal(1, 0)->source_constant(1.0f);
        dev->signal(0, 0)->measure_buffer(volts[k++].data(), n);
    }
    session.configure(100000);
    session.start(n);
    if (!session.wait_for_completion(5000)) {
        std::printf("capture did not complete\n");
        session.cancel();
    }
    session.end();
    k = 0;
    for (ivx::Device* dev : session.m_devices) {
        const auto& v = volts[k++];
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        std::printf("%s channel A: %zu samples, %.3f V to %.3f V\n", dev->serial(), v.size(), *lo,
                    *hi);
        dev->signal(0, 0)->measure_buffer(nullptr, 0);
    }

    // An unlimited stream, counted by a sink callable on the event thread, then cancelled.
    std::atomic<unsigned long> values{0};
    ivx::Device* first = *session.m_devices.begin();
    first->lock();
    first->set_mode(0, ivx::SVMI); // the end of the capture switched the channels off
    first->signal(0, 1)->measure_callback([&values](float) { values++; });
    first->unlock();
    session.configure(100000);
    session.start(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    session.cancel();
    session.end();
    first->lock();
    first->signal(0, 1)->measure_buffer(nullptr, 0);
    first->unlock();
    std::printf("stream: %lu current values of %s in 0.5 s\n", values.load(), first->serial());
    return values.load() > 0 ? 0 : 1;
}
