// The library on a real USB stack: run inside the test guest, where this process exports
// virtual instruments through the kernel's vhci_hcd and the library finds and runs them
// through the system's libusb-1.0, usbfs and udev. Discovery, hotplug arrival and departure
// (also in the middle of a capture and of a stream), a capture from two instruments with
// frame-aligned starts, and the path of a device node the user may not open.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libivx.hpp"
#include "output_history.hpp"
#include "server.hpp"

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Whether the kernel lists a USB device with this serial number.
bool kernel_lists(const std::string& serial)
{
    DIR* dir = opendir("/sys/bus/usb/devices");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        std::ifstream f(std::string("/sys/bus/usb/devices/") + e->d_name + "/serial");
        std::string s;
        if (f && std::getline(f, s) && s == serial)
            found = true;
    }
    closedir(dir);
    return found;
}

// Waits (at most 20 s) until the kernel lists the device, or no longer does, and udev has
// handled the events.
bool wait_kernel(const std::string& serial, bool listed)
{
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (kernel_lists(serial) != listed) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::system("udevadm settle --timeout=20") == 0;
}

// The standard error stream into a file of $TMPDIR while it lives (the guest's /tmp is
// read only, where gtest's own capture would put its file).
class StderrCapture {
public:
    StderrCapture()
    {
        const char* dir = std::getenv("TMPDIR");
        std::string path = std::string(dir ? dir : "/tmp") + "/stderr.XXXXXX";
        std::vector<char> name(path.begin(), path.end());
        name.push_back(0);
        m_fd = mkstemp(name.data());
        unlink(name.data());
        std::fflush(stderr);
        m_saved = dup(2);
        dup2(m_fd, 2);
    }
    ~StderrCapture() { release(); }
    // Restores the stream and returns what was written meanwhile (also echoed to it).
    std::string release()
    {
        if (m_saved < 0)
            return m_text;
        std::fflush(stderr);
        std::cerr.flush();
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
        lseek(m_fd, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(m_fd, buf, sizeof buf)) > 0)
            m_text.append(buf, size_t(n));
        close(m_fd);
        std::cerr << m_text;
        return m_text;
    }

private:
    int m_fd = -1;
    int m_saved = -1;
    std::string m_text;
};

// Something the USB event thread tells the test's thread.
template <typename T> class Mailbox {
public:
    void put(T v)
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_items.push_back(v);
        m_cv.notify_all();
    }
    bool wait(T* out, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lk(m_lock);
        if (!m_cv.wait_for(lk, timeout, [this] { return !m_items.empty(); }))
            return false;
        *out = m_items.front();
        m_items.erase(m_items.begin());
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<T> m_items;
};

class RealStack : public ::testing::Test {
protected:
    explicit RealStack(double speedup = 1) : server(speedup) {}

    // Exports and attaches one instrument and waits until the kernel and udev have it.
    int plug(const std::string& description, const std::string& serial)
    {
        std::string error;
        int id = server.add(description + " serial=" + serial, &error);
        EXPECT_GT(id, 0) << error;
        if (id <= 0)
            return id;
        int port = server.attach_local(id, &error);
        EXPECT_GE(port, 0) << error;
        EXPECT_TRUE(wait_kernel(serial, true)) << serial << " did not show up";
        return id;
    }

    void unplug(int id, const std::string& serial)
    {
        server.remove(id);
        EXPECT_TRUE(wait_kernel(serial, false)) << serial << " did not leave";
    }

    // A session of its own and its enumeration of the bus.
    void enumerate()
    {
        session = std::make_unique<ivx::Session>();
        ASSERT_EQ(session->update_available_devices(), 0);
    }

    ivx::Device* listed(const std::string& serial)
    {
        std::lock_guard<std::mutex> lk(session->devlist_lock());
        for (auto& d : session->m_available_devices)
            if (serial == d->serial())
                return d.get();
        return nullptr;
    }

    // Channel A forces 2.5 V into the load; both its signals go into buffers of n values.
    void capture_a(ivx::Device* dev, std::vector<float>* v, std::vector<float>* i, size_t n)
    {
        v->assign(n, NAN);
        i->assign(n, NAN);
        dev->set_mode(0, ivx::SVMI);
        dev->signal(0, 0)->source_constant(2.5f);
        dev->signal(0, 0)->measure_buffer(v->data(), n);
        dev->signal(0, 1)->measure_buffer(i->data(), n);
    }

    // A run of n samples on the run set, with a bound on the wait; true when it completed.
    bool run(sample_t n, unsigned timeout_ms)
    {
        session->configure(100000);
        session->start(n);
        bool done = session->wait_for_completion(timeout_ms);
        session->end();
        return done;
    }

    static void expect_forced_into_1k(const std::vector<float>& v, const std::vector<float>& i,
                                      double i_tolerance)
    {
        for (size_t k = 0; k < v.size(); ++k) {
            ASSERT_NEAR(v[k], 2.5, 0.02) << "voltage sample " << k;
            ASSERT_NEAR(i[k], 0.0025, i_tolerance) << "current sample " << k;
        }
    }

    ivxsim::usbip::Server server;
    std::unique_ptr<ivx::Session> session;
};

TEST_F(RealStack, FindsAWrenAndAHeronAndCapturesFromBoth)
{
    plug("wren hw=F fw=2.06 load_a=1000", "RS-WREN-1");
    plug("heron hw=1 fw=1.2 load_a=1000", "RS-HERON-1");
    enumerate();
    ivx::Device* wren = listed("RS-WREN-1");
    ivx::Device* heron = listed("RS-HERON-1");
    ASSERT_NE(wren, nullptr);
    ASSERT_NE(heron, nullptr);
    EXPECT_EQ(wren->info()->type, DEVICE_WREN);
    EXPECT_STREQ(wren->fwver(), "2.06");
    EXPECT_STREQ(wren->hwver(), "F");
    EXPECT_EQ(heron->info()->type, DEVICE_HERON_1);
    EXPECT_STREQ(heron->fwver(), "1.2");

    session->add_device(wren);
    session->add_device(heron);
    std::vector<float> wv, wi, hv, hi;
    capture_a(wren, &wv, &wi, 20000);
    capture_a(heron, &hv, &hi, 20000);
    ASSERT_TRUE(run(20000, 15000));
    expect_forced_into_1k(wv, wi, 0.00005);
    expect_forced_into_1k(hv, hi, 0.0003); // 12-bit converter: about 0.19 mA a count
}

// The two worst cases of a mode change while a stream runs, over the real USB stack: from high
// impedance to a forced 0 V, and from a forced 3 V to a forced 0 A. What each instrument
// drove (its output history) is the old setting, the new one or high impedance at every
// instant, and the new one holds from the reported index on.
TEST_F(RealStack, ModeChangesPlayOnlyTheOldTheNewOrHighImpedance)
{
    using ivxtest::Setting;
    const struct {
        Setting from, to;
    } cases[] = {{{ivx::DISABLED, 0.0f}, {ivx::SVMI, 0.0f}},
                 {{ivx::SVMI, 3.0f}, {ivx::SIMV, 0.0f}}};
    int n = 0;
    for (const char* model : {"wren fw=2.06", "heron"})
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << model << " to mode " << c.to.mode);
            const std::string serial = "RS-CHANGE-" + std::to_string(++n);
            const int id = plug(std::string(model) + " load_a=1000@0 record=1", serial);
            enumerate();
            ivx::Device* dev = listed(serial);
            ASSERT_NE(dev, nullptr);
            session->add_device(dev);
            std::atomic<uint64_t> progress{0};
            session->m_progress_callback = [&progress](uint64_t p) { progress = p; };
            auto apply = [dev](const Setting& s) {
                dev->lock();
                dev->signal(0, s.mode == ivx::SIMV ? 1 : 0)->source_constant(s.value);
                dev->unlock();
                dev->set_mode(0, s.mode);
            };
            auto wait_for = [](auto pred) {
                const auto deadline = Clock::now() + std::chrono::seconds(20);
                while (!pred() && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return pred();
            };
            apply(c.from);
            session->configure(40000);
            session->start(0);
            ASSERT_TRUE(wait_for([&] { return progress > 4000; }));
            apply(c.to);
            uint64_t at = ~uint64_t(0);
            EXPECT_TRUE(wait_for([&] {
                ivx::OutputEvent ev[8];
                dev->lock();
                const size_t k = dev->take_output_events(ev, 8);
                dev->unlock();
                for (size_t j = 0; j < k; ++j)
                    if (ev[j].kind == ivx::OutputEvent::MODE)
                        at = ev[j].index;
                return at != ~uint64_t(0);
            }));
            EXPECT_TRUE(wait_for([&] { return progress > at + 4000; }));
            session->cancel();
            session->end();
            std::vector<float> values(200000);
            std::vector<int> modes(values.size());
            values.resize(
                server.find(id)->output(0, 0, values.data(), modes.data(), values.size()));
            modes.resize(values.size());
            ivxtest::check_change(values, modes, c.from, c.to, at);
            session.reset();
            unplug(id, serial);
        }
}

TEST_F(RealStack, ArrivalIsAnnouncedAndTheNewInstrumentRuns)
{
    enumerate();
    Mailbox<ivx::Device*> arrived, left;
    session->m_hotplug_attach_callback = [&](ivx::Device* d) { arrived.put(d); };
    session->m_hotplug_detach_callback = [&](ivx::Device* d) { left.put(d); };

    const std::string serial = "RS-ARRIVAL-1";
    int id = plug("wren load_a=1000", serial);
    ivx::Device* dev = nullptr;
    ASSERT_TRUE(arrived.wait(&dev, std::chrono::seconds(10))) << "no arrival announced";
    EXPECT_STREQ(dev->serial(), serial.c_str());

    session->add_device(dev);
    std::vector<float> v, i;
    capture_a(dev, &v, &i, 5000);
    ASSERT_TRUE(run(5000, 10000));
    expect_forced_into_1k(v, i, 0.00005);

    unplug(id, serial);
    ivx::Device* gone = nullptr;
    ASSERT_TRUE(left.wait(&gone, std::chrono::seconds(10))) << "no departure announced";
    EXPECT_EQ(gone, dev);
    session->remove_device(gone);
    session->destroy_available(gone);
}

// Unplugs the instrument once the run has delivered `after` samples; the run must end at
// once with the error reported, not by running into its time-out.
class Departure : public RealStack {
protected:
    void depart_during_run(sample_t n)
    {
        const std::string serial = "RS-DEPART-1";
        int id = plug("wren load_a=1000", serial);
        enumerate();
        ivx::Device* dev = listed(serial);
        ASSERT_NE(dev, nullptr);
        Mailbox<ivx::Device*> left;
        session->m_hotplug_detach_callback = [&](ivx::Device* d) { left.put(d); };
        session->add_device(dev);

        std::atomic<uint64_t> received{0};
        dev->set_mode(0, ivx::SVMI);
        dev->signal(0, 0)->source_constant(2.5f);
        dev->signal(0, 0)->measure_callback([&](float) { received++; });

        StderrCapture capture;
        session->configure(100000);
        session->start(n);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (received < 20000 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uint64_t before = received;
        auto pulled = Clock::now();
        server.remove(id);
        bool ended = session->wait_for_completion(5000);
        auto took = std::chrono::duration<double>(Clock::now() - pulled).count();
        session->end();
        std::string err = capture.release();
        std::cerr << "run ended " << took << " s after the unplug, " << before
                  << " samples before it, " << received << " in all\n";

        EXPECT_GE(before, 20000u) << "the stream never got going";
        EXPECT_TRUE(ended) << "the run did not end after the instrument left";
        EXPECT_THAT(err, HasSubstr("error condition at WREN_Device::"));
        if (n) {
            EXPECT_LT(received.load(), n);
        }
        ivx::Device* gone = nullptr;
        ASSERT_TRUE(left.wait(&gone, std::chrono::seconds(10))) << "no departure announced";
        EXPECT_EQ(gone, dev);
        EXPECT_TRUE(wait_kernel(serial, false));
        session->remove_device(gone);
        session->destroy_available(gone);
    }
};

TEST_F(Departure, InTheMiddleOfACapture)
{
    depart_during_run(1000000);
}

TEST_F(Departure, InTheMiddleOfAStream)
{
    depart_during_run(0);
}

// Each device reads its frame counter in sync and rounds it up to a 1024-frame boundary;
// under emulation the two reads lie 60 ms apart (300 ms on a loaded machine), so the
// instruments' clock runs at a twentieth of real time here (400 frames a second) and the
// run starts where both reads round to the same boundary.
class SlowClock : public RealStack {
protected:
    SlowClock() : RealStack(0.05) {}
};

TEST_F(SlowClock, TwoInstrumentsStartOnTheSameFrame)
{
    int a = plug("wren load_a=1000", "RS-ALIGN-A-1");
    int b = plug("wren load_a=1000", "RS-ALIGN-B-1");
    enumerate();
    ivx::Device* da = listed("RS-ALIGN-A-1");
    ivx::Device* db = listed("RS-ALIGN-B-1");
    ASSERT_NE(da, nullptr);
    ASSERT_NE(db, nullptr);
    session->add_device(da);
    session->add_device(db);
    std::vector<float> av, ai, bv, bi;
    capture_a(da, &av, &ai, 5000);
    capture_a(db, &bv, &bi, 5000);

    auto deadline = Clock::now() + std::chrono::seconds(10);
    auto in_window = [&] {
        unsigned f = server.time().frame % 1024;
        return f >= 770 && f < 800;
    };
    while (!in_window() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(run(5000, 15000));
    ivxsim::StreamState sa = server.find(a)->stream(), sb = server.find(b)->stream();
    EXPECT_GT(sa.generation, 0u);
    EXPECT_DOUBLE_EQ(sa.t0, sb.t0) << "the two instruments started on different frames";
    EXPECT_DOUBLE_EQ(std::fmod(sa.t0 * 8000, 1024), 0.0) << "not on a 1024-frame boundary";
    expect_forced_into_1k(av, ai, 0.00005);
    expect_forced_into_1k(bv, bi, 0.00005);
}

// Run as a user who may not open the device node (mode 0600, owner root), with the
// instrument exported by a server running as root.
TEST(RealStackAccess, ANodeWithoutAccessRightsIsReportedAndSkipped)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "run as a user without access to the device node";
    StderrCapture capture;
    ivx::Session session;
    EXPECT_EQ(session.update_available_devices(), 0);
    std::string err = capture.release();
    EXPECT_THAT(err, ::testing::ContainsRegex("Error initializing device: [Pp]ermission denied"));
    std::lock_guard<std::mutex> lk(session.devlist_lock());
    EXPECT_TRUE(session.m_available_devices.empty());
}

} // namespace
