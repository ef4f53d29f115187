// Streaming at 1 MS/s from a virtual WREN paced in real time, through the C interface's ring
// (ivx_stream_read by a reader that keeps up) and, beside it in the same run, through the
// class interface with a callable sink per value: instants received, dropped and missing (the
// class path keeps neither count: "-"), and the CPU share of the USB event thread (which also
// runs the virtual instrument) read from /proc/self/task, in total and as user and system
// time, and that of the whole process.
// Prints figures, asserts nothing.
// Run with LD_LIBRARY_PATH=<build>/simlib; arguments: seconds per path (default 60), and
// which paths: capi, classes or both (default). Each line names the event thread's id, so a
// profile of the run (perf record) can be split by thread and by library.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ivx.h"
#include "ivxsim.h"
#include "libivx.hpp"

namespace {

using steady = std::chrono::steady_clock;

constexpr double rate = 1000000;

std::set<long> tasks()
{
    std::set<long> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(std::atol(e->d_name));
        closedir(d);
    }
    return ids;
}

// The thread that appeared between the two listings (the session's event thread).
long new_task(const std::set<long>& before)
{
    for (long id : tasks())
        if (!before.count(id))
            return id;
    return -1;
}

struct Cpu {
    double user = 0, system = 0;
    double total() const { return user + system; }
    Cpu operator-(const Cpu& o) const { return Cpu{user - o.user, system - o.system}; }
};

// User and system CPU time of one thread of this process, in seconds.
Cpu task_cpu(long tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold blanks) start after the last ')'.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    const double tick = double(sysconf(_SC_CLK_TCK));
    return Cpu{double(utime) / tick, double(stime) / tick};
}

// User plus system CPU time of the whole process (every thread), in seconds.
double process_cpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void add_wren()
{
    ivxsim_reset();
    ivxsim_set_speedup(1);
    ivxsim_add("wren serial=CAPI-BENCH fw=2.06 load_a=1000@0 load_b=1000@1");
}

// A count below 0 is one the path does not keep: it prints as "-".
std::string count_text(double n)
{
    return n < 0 ? std::string("-") : std::to_string(static_cast<long long>(n));
}

void report(const char* path, double seconds, double got, double dropped, double missing,
            long event_tid, const Cpu& event_cpu, const Cpu& reader_cpu, double process_cpu)
{
    std::printf("%-32s %6.1f s  %11.0f instants (%.3f MS/s)  dropped %s  missing %s  "
                "event thread (tid %ld) %5.1f %% (user %.1f, system %.1f)  reader %5.1f %%  "
                "process %5.1f %%\n",
                path, seconds, got, got / seconds / 1e6, count_text(dropped).c_str(),
                count_text(missing).c_str(), event_tid, 100 * event_cpu.total() / seconds,
                100 * event_cpu.user / seconds, 100 * event_cpu.system / seconds,
                100 * reader_cpu.total() / seconds, 100 * process_cpu / seconds);
    std::fflush(stdout);
}

int capi_path(double seconds)
{
    add_wren();
    const std::set<long> before = tasks();
    ivx_context* ctx = nullptr;
    if (ivx_init(&ctx) != IVX_SUCCESS || ivx_device_count(ctx) < 1) {
        std::fprintf(stderr, "no virtual WREN: run with LD_LIBRARY_PATH=<build>/simlib\n");
        return 1;
    }
    const long event_tid = new_task(before);
    const long reader_tid = static_cast<long>(gettid());
    ivx_device* dev = ivx_device_at(ctx, 0);
    ivx_open(dev);
    ivx_set_mode(dev, IVX_CHANNEL_A, IVX_MODE_SVMI);
    ivx_source_constant(dev, IVX_CHANNEL_A, 2.5);

    std::vector<float> block(4 * 65536);
    uint64_t first = 0, dropped = 0, next = 0, total_dropped = 0, missing = 0;
    double got = 0;
    ivx_stream_start(ctx, rate);
    // The clock starts with the first block, when the stream runs steadily.
    long n = ivx_stream_read(dev, block.data(), 65536, &first, &dropped, 3000);
    next = n > 0 ? first + static_cast<uint64_t>(n) : 0;
    const Cpu event0 = task_cpu(event_tid), reader0 = task_cpu(reader_tid);
    const double process0 = process_cpu();
    const auto t0 = steady::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        n = ivx_stream_read(dev, block.data(), 65536, &first, &dropped, 1000);
        if (n < 0) {
            std::fprintf(stderr, "ivx_stream_read: %s\n", ivx_strerror(static_cast<int>(n)));
            break;
        }
        total_dropped += dropped;
        if (first != next + dropped)
            missing += first - next - dropped;
        next = first + static_cast<uint64_t>(n);
        got += static_cast<double>(n);
        elapsed = std::chrono::duration<double>(steady::now() - t0).count();
    }
    const Cpu event_cpu = task_cpu(event_tid) - event0;
    const Cpu reader_cpu = task_cpu(reader_tid) - reader0;
    const double whole_cpu = process_cpu() - process0;
    ivx_stream_stop(ctx);
    ivx_exit(ctx);
    report("C interface, ring + read", elapsed, got, double(total_dropped), double(missing),
           event_tid, event_cpu, reader_cpu, whole_cpu);
    return 0;
}

// The class interface as the Python module streams: a callable sink for each of the four
// values of every instant.
int callback_path(double seconds)
{
    add_wren();
    const std::set<long> before = tasks();
    auto session = std::make_unique<ivx::Session>();
    const long event_tid = new_task(before);
    session->update_available_devices();
    ivx::Device* dev = nullptr;
    {
        std::lock_guard<std::mutex> lock(session->devlist_lock());
        if (!session->m_available_devices.empty())
            dev = session->m_available_devices.front().get();
    }
    if (!dev)
        return 1;
    session->add_device(dev);
    dev->set_mode(0, ivx::SVMI);
    dev->signal(0, 0)->source_constant(2.5f);
    std::vector<double> sums(4, 0.0);
    for (unsigned k = 0; k < 4; k++)
        dev->signal(k / 2, k % 2)->measure_callback([&sums, k](float v) { sums[k] += v; });
    std::atomic<uint64_t> got{0};
    session->m_progress_callback = [&got](uint64_t n) { got.store(n); };
    session->configure(static_cast<uint64_t>(rate));
    session->start(0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t got0 = got;
    const Cpu event0 = task_cpu(event_tid);
    const double process0 = process_cpu();
    const auto t0 = steady::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(steady::now() - t0).count();
    const Cpu event_cpu = task_cpu(event_tid) - event0;
    const double whole_cpu = process_cpu() - process0;
    const uint64_t received = got - got0;
    session->cancel();
    session->end();
    report("classes, callable sink per value", elapsed, double(received), -1, -1, event_tid,
           event_cpu, Cpu{}, whole_cpu);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::string paths = argc > 2 ? argv[2] : "both";
    if (!(seconds > 0) || (paths != "capi" && paths != "classes" && paths != "both")) {
        std::fprintf(stderr, "usage: ivx_bench_capi_stream [SECONDS] [capi|classes|both]\n");
        return 2;
    }
    ivx_set_log_callback(nullptr, IVX_LOG_WARNING, nullptr, nullptr);
    std::printf("1 MS/s from a virtual WREN paced in real time, %.0f s per path\n", seconds);
    std::fflush(stdout);
    if (paths != "classes" && capi_path(seconds) != 0)
        return 1;
    if (paths != "capi" && callback_path(seconds) != 0)
        return 1;
    return 0;
}
