// The session's USB side on the virtual bus: enumeration and probing, the identity texts,
// the available list and the run set, hotplug arrival and departure, the debug level, and
// a prompt shutdown.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_device.hpp"
#include "ivxsim.h"
#include "libivx.hpp"
#include "sim_fixture.hpp"
#include "usb_ids.h"
#include "virtual_bus.hpp"

namespace {

using ivxtest::Events;
using ivxtest::FakeDevice;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const char serial40[] = "ABCDEFGHIJ0123456789abcdefghij0123456789";

class Discovery : public ivxtest::VirtualBus {
protected:
    void open_session() { session = std::make_unique<ivx::Session>(); }
    size_t listed()
    {
        std::lock_guard<std::mutex> lock(session->devlist_lock());
        return session->m_available_devices.size();
    }
};

TEST_F(Discovery, NoInstrumentGivesAnEmptyList)
{
    ::testing::internal::CaptureStderr();
    open_session();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Using libusb hotplug\n");
    EXPECT_EQ(session->update_available_devices(), 0);
    EXPECT_EQ(listed(), 0u);
}

// A libusb that cannot start leaves the process alive: the session says so, reports the
// code to every caller that asks, finds nothing and goes away cleanly; the next one starts.
TEST_F(Discovery, LibusbThatCannotStartLeavesAnInertSession)
{
    ivxsim_add("wren serial=UNSEEN");
    ivxsim_fail_init(LIBUSB_ERROR_NO_MEM);
    ::testing::internal::CaptureStderr();
    open_session();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "libusb init failed: -11\n");
    EXPECT_EQ(session->init_error(), LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(session->update_available_devices(), LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(listed(), 0u);
    session->configure(100000);
    EXPECT_EQ(session->capture(100, 0, nullptr, nullptr), ivx::Session::CaptureEnd::completed);
    session.reset();
    open_session();
    EXPECT_EQ(session->init_error(), 0);
    EXPECT_EQ(session->update_available_devices(), 0);
    EXPECT_EQ(listed(), 1u);
}

TEST_F(Discovery, ProbeReadsSerialAndVersionsThroughTheOpenedHandle)
{
    int id = ivxsim_add("wren serial=W-0001 hw=F fw=2.06");
    open_session();
    ASSERT_EQ(session->update_available_devices(), 0);
    ASSERT_EQ(listed(), 1u);
    ivx::Device* dev = session->m_available_devices[0].get();
    EXPECT_STREQ(dev->serial(), "W-0001");
    EXPECT_STREQ(dev->hwver(), "F");
    EXPECT_STREQ(dev->fwver(), "2.06");
    std::string log = ivxtest::instrument_log(id);
    EXPECT_THAT(log, HasSubstr("open\n"));
    EXPECT_THAT(log, HasSubstr("ctrl c0 00 0000 0000 32\n"));
    EXPECT_THAT(log, HasSubstr("ctrl c0 00 0000 0001 32\n"));
}

TEST_F(Discovery, EveryRecognisedPairIsListedAndOthersAreSkippedSilently)
{
    ivxsim_add("wren serial=W1");
    ivxsim_add("wren serial=W2 vid=0x3e73 pid=0x5702");
    ivxsim_add("wren serial=OTHER vid=0x1234 pid=0x0001");
    ivxsim_add("heron serial=H1");
    open_session();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(session->update_available_devices(), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::Not(HasSubstr("OTHER")));
    ASSERT_EQ(listed(), 3u);
    const auto& list = session->m_available_devices;
    EXPECT_STREQ(list[0]->serial(), "W1");
    EXPECT_STREQ(list[1]->serial(), "W2");
    EXPECT_STREQ(list[2]->serial(), "H1");
    EXPECT_EQ(list[0]->info()->type, DEVICE_WREN);
    EXPECT_EQ(list[1]->info()->type, DEVICE_WREN);
    EXPECT_EQ(list[2]->info()->type, DEVICE_HERON_1);
}

TEST_F(Discovery, SecondScanReleasesTheFirstScansObjectsAndTakesThemOutOfTheRunSet)
{
    int id = ivxsim_add("wren serial=W1");
    open_session();
    session->update_available_devices();
    ASSERT_EQ(listed(), 1u);
    std::weak_ptr<ivx::Device> first = session->m_available_devices[0];
    session->add_device(first.lock().get());

    session->update_available_devices();
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(session->m_devices.empty());
    ASSERT_EQ(listed(), 1u);
    EXPECT_STREQ(session->m_available_devices[0]->serial(), "W1");
    // The old object closed its handle before the new one was opened.
    std::string log = ivxtest::instrument_log(id);
    EXPECT_THAT(log, MatchesRegex("(.|\n)*close\n(.|\n)*open\n(.|\n)*"));
}

TEST_F(Discovery, LongSerialIsCutTo31AndFoundInTheRunSetByItsFullText)
{
    ivxsim_add((std::string("wren serial=") + serial40).c_str());
    open_session();
    session->update_available_devices();
    ASSERT_EQ(listed(), 1u);
    ivx::Device* dev = session->m_available_devices[0].get();
    EXPECT_EQ(std::string(dev->serial()), std::string(serial40, 31));

    EXPECT_EQ(session->get_device(serial40), nullptr); // only available, not in the run set
    session->add_device(dev);
    EXPECT_EQ(session->get_device(serial40), dev);
    EXPECT_EQ(session->get_device(std::string(serial40, 31).c_str()), dev);
    EXPECT_EQ(session->get_device(std::string(serial40, 30).c_str()), nullptr);
    EXPECT_EQ(session->get_device("nothing"), nullptr);
}

// A device that refuses to be opened for good is retried for about a second, then dropped
// with a line that says what to do, and recorded with its ids and the refusal.
TEST_F(Discovery, InstrumentThatRefusesToOpenIsRetriedThenDroppedAndRecorded)
{
    int bad = ivxsim_add("wren serial=BAD");
    ivxsim_add("wren serial=GOOD");
    ivxsim_fault(bad, "fail_open");
    open_session();
    ::testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(session->update_available_devices(), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Error initializing device: permission denied (install the udev rule, see docs)\n");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
    ASSERT_EQ(listed(), 1u);
    EXPECT_STREQ(session->m_available_devices[0]->serial(), "GOOD");
    // Released without a handle to close: nothing but open attempts.
    std::vector<std::string> lines = ivxtest::log_lines(bad);
    EXPECT_GT(lines.size(), 2u);
    EXPECT_THAT(lines, ::testing::Each("open"));

    std::vector<ivx::Session::UnopenedDevice> unopened = session->unopened_devices();
    ASSERT_EQ(unopened.size(), 1u);
    EXPECT_EQ(unopened[0].vendor, WREN_VENDOR_ID);
    EXPECT_EQ(unopened[0].product, WREN_PRODUCT_ID);
    EXPECT_EQ(unopened[0].bus, 1);
    EXPECT_NE(unopened[0].address, 0);
    EXPECT_EQ(unopened[0].error, LIBUSB_ERROR_ACCESS);

    // The next scan replaces the record: with the permission granted it is empty.
    ivxsim_fault(bad, "clear");
    EXPECT_EQ(session->update_available_devices(), 0);
    EXPECT_EQ(listed(), 2u);
    EXPECT_TRUE(session->unopened_devices().empty());
}

// Permissions that arrive a moment late: the scan retries and lists the instrument.
TEST_F(Discovery, InstrumentThatRefusesToOpenForAMomentIsListed)
{
    int late = ivxsim_add("wren serial=LATE");
    ivxsim_fault(late, "fail_open=3");
    open_session();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(session->update_available_devices(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(listed(), 1u);
    EXPECT_STREQ(session->m_available_devices[0]->serial(), "LATE");
    EXPECT_TRUE(session->unopened_devices().empty());
    std::vector<std::string> lines = ivxtest::log_lines(late);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "open"), 4);
}

// An identity lost for a moment is read again; one that stays unreadable keeps the
// instrument off the list, with a warning, and in the record of those not opened.
TEST_F(Discovery, IdentityIsReadAgainOrTheInstrumentIsLeftOut)
{
    struct Case {
        const char* faults;
        bool listed;
        const char* err;
    };
    const Case cases[] = {
        {"stall=0,2", true, ""}, // both version texts of the first read
        {"stall=6,2", true, ""}, // the serial number, twice
        {"stall=6", false, "Error reading the identity of a device: LIBUSB_ERROR_PIPE\n"},
        {"stall=0", false, "Error reading the identity of a device: LIBUSB_ERROR_PIPE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        ivxsim_reset();
        int id = ivxsim_add("wren serial=SHY hw=F fw=2.06");
        ASSERT_EQ(ivxsim_fault(id, c.faults), 0);
        open_session();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(session->update_available_devices(), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        ASSERT_EQ(listed(), c.listed ? 1u : 0u);
        EXPECT_EQ(session->unopened_devices().size(), c.listed ? 0u : 1u);
        if (c.listed) {
            ivx::Device* dev = session->m_available_devices[0].get();
            EXPECT_STREQ(dev->serial(), "SHY");
            EXPECT_STREQ(dev->hwver(), "F");
            EXPECT_STREQ(dev->fwver(), "2.06");
        }
        session.reset();
    }
}

TEST_F(Discovery, UnreadableDescriptorIsReportedAndSkipped)
{
    int bad = ivxsim_add("wren serial=BAD");
    ivxsim_fault(bad, "fail_descriptor");
    open_session();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(session->update_available_devices(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error -1in get_device_descriptor\n");
    EXPECT_EQ(listed(), 0u);
}

TEST_F(Discovery, AddingTwiceKeepsOneEntryAndTellsTheDeviceTwice)
{
    open_session();
    FakeDevice dev(session.get(), "f", nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(session->add_device(&dev), &dev);
    EXPECT_EQ(session->add_device(&dev), &dev);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::ostringstream address;
    address << static_cast<const void*>(&dev);
    EXPECT_THAT(address.str(), MatchesRegex("0x[0-9a-f]+"));
    EXPECT_EQ(err, "device insert " + address.str() + "\ndevice insert " + address.str() + "\n");
    EXPECT_EQ(session->m_devices.size(), 1u);
    EXPECT_EQ(dev.added_calls, 2);
    session->remove_device(&dev);
    EXPECT_TRUE(session->m_devices.empty());
}

TEST_F(Discovery, RemovingANeverAddedDeviceStillTellsItAndNullIsReported)
{
    open_session();
    FakeDevice dev(session.get(), "f", nullptr);
    session->remove_device(&dev);
    EXPECT_EQ(dev.removed_calls, 1);
    EXPECT_EQ(session->add_device(nullptr), nullptr);
    ::testing::internal::CaptureStderr();
    session->remove_device(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no device removed\n");
}

TEST_F(Discovery, DestroyAvailableReleasesThatObjectAfterTakingItOutOfTheRunSet)
{
    ivxsim_add("wren serial=W1");
    ivxsim_add("wren serial=W2");
    open_session();
    session->update_available_devices();
    ASSERT_EQ(listed(), 2u);
    std::weak_ptr<ivx::Device> w1 = session->m_available_devices[0];
    ivx::Device* d1 = w1.lock().get();
    session->add_device(d1);

    FakeDevice stranger(session.get(), "f", nullptr);
    session->destroy_available(&stranger);
    session->destroy_available(nullptr);
    EXPECT_EQ(listed(), 2u);

    session->destroy_available(d1);
    EXPECT_TRUE(w1.expired());
    EXPECT_TRUE(session->m_devices.empty());
    ASSERT_EQ(listed(), 1u);
    EXPECT_STREQ(session->m_available_devices[0]->serial(), "W2");
}

struct DebugCase {
    const char* name;
    const char* value; // null: unset
    int expected_level;
};

void PrintTo(const DebugCase& c, std::ostream* os)
{
    if (c.value)
        *os << "LIBUSB_DEBUG=\"" << c.value << "\"";
    else
        *os << "LIBUSB_DEBUG unset";
}

class DebugLevel : public Discovery, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(DebugLevel, LevelFourIsRequestedWheneverTheVariableExists)
{
    if (GetParam().value)
        setenv("LIBUSB_DEBUG", GetParam().value, 1);
    else
        unsetenv("LIBUSB_DEBUG");
    ivxsim_reset();
    open_session();
    unsetenv("LIBUSB_DEBUG");
    EXPECT_EQ(ivxsim_debug_level(), GetParam().expected_level);
}

INSTANTIATE_TEST_SUITE_P(Session, DebugLevel,
                         ::testing::Values(DebugCase{"Unset", nullptr, -1},
                                           DebugCase{"Empty", "", 4}, DebugCase{"Zero", "0", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- hotplug

class Hotplug : public Discovery {
protected:
    void SetUp() override
    {
        Discovery::SetUp();
        open_session();
        session->m_hotplug_attach_callback = [this](ivx::Device* d) {
            attached_serials.push_back(d->serial());
            arrivals.hit();
        };
    }
    std::vector<std::string> attached_serials; // written on the event thread, read after wait()
    Events arrivals;
    Events departures;
};

TEST_F(Hotplug, ArrivalIsProbedListedAnnouncedAndToldToTheCallback)
{
    ::testing::internal::CaptureStderr();
    ivxsim_add("wren serial=HOT1");
    ASSERT_TRUE(arrivals.wait(1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Session::attached ser: HOT1\n");
    EXPECT_THAT(attached_serials, ::testing::ElementsAre("HOT1"));
    ASSERT_EQ(listed(), 1u);
    EXPECT_STREQ(session->m_available_devices[0]->serial(), "HOT1");
}

// The arrival's callback runs with no lock of the session held: it may walk the list (or
// call what does), also through another thread that it waits for.
TEST_F(Hotplug, ArrivalCallbackRunsWithTheListLockFree)
{
    std::vector<size_t> seen; // the list's length as each callback saw it; -1: lock held
    session->m_hotplug_attach_callback = [&](ivx::Device*) {
        size_t n = size_t(-1);
        std::thread other([&] {
            std::unique_lock<std::mutex> lock(session->devlist_lock(), std::try_to_lock);
            if (lock.owns_lock())
                n = session->m_available_devices.size();
        });
        other.join();
        seen.push_back(n);
        arrivals.hit();
    };
    ivxsim_add("wren serial=HOT1");
    ivxsim_add("heron serial=HOT2");
    ASSERT_TRUE(arrivals.wait(2));
    EXPECT_THAT(seen, ::testing::ElementsAre(1u, 2u));
}

TEST_F(Hotplug, ForeignDeviceAndDepartureWithoutDetachCallbackPrintNothing)
{
    ::testing::internal::CaptureStderr();
    ivxsim_add("wren serial=FOREIGN vid=0x1234 pid=0x0001");
    int id = ivxsim_add("wren serial=HOT1");
    ASSERT_TRUE(arrivals.wait(1));
    ivxsim_remove(id);
    // Notifications are handled in order: once this arrival is seen, the departure was too.
    ivxsim_add("wren serial=HOT2");
    ASSERT_TRUE(arrivals.wait(2));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Session::attached ser: HOT1\nSession::attached ser: HOT2\n");
    EXPECT_EQ(listed(), 2u); // the departed device stays listed
}

TEST_F(Hotplug, DepartureTellsTheDetachCallbackAndChangesNoCollection)
{
    ivx::Device* detached = nullptr;
    session->m_hotplug_detach_callback = [&](ivx::Device* d) {
        detached = d;
        departures.hit();
    };
    int id = ivxsim_add("wren serial=HOT1");
    ASSERT_TRUE(arrivals.wait(1));
    ivx::Device* dev = session->m_available_devices[0].get();
    session->add_device(dev);

    ::testing::internal::CaptureStderr();
    ivxsim_remove(id);
    ASSERT_TRUE(departures.wait(1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Session::detached ser: HOT1\n");
    EXPECT_EQ(detached, dev);
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(session->m_devices.count(dev), 1u);
    // The departed instrument answers nothing any more.
    unsigned char buf[32];
    EXPECT_EQ(dev->ctrl_transfer(0xC0, 0, 0, 0, buf, 32, 100), LIBUSB_ERROR_NO_DEVICE);
    // A client that took the device from the list before its departure cannot put it back
    // into the run set once it is out.
    session->remove_device(dev);
    EXPECT_EQ(session->add_device(dev), nullptr);
    EXPECT_EQ(session->m_devices.count(dev), 0u);
}

// An arrival gets the same patience; one that never opens is recorded. The faults are set
// while the event thread is held in the first arrival's callback, before it sees the others.
TEST_F(Hotplug, ArrivalThatRefusesToOpenIsRetriedOrRecorded)
{
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    Events held;
    session->m_hotplug_attach_callback = [&](ivx::Device* d) {
        if (std::string(d->serial()) == "GATE") {
            held.hit();
            std::lock_guard<std::mutex> pass(gate);
        }
        attached_serials.push_back(d->serial());
        arrivals.hit();
    };
    ivxsim_add("wren serial=GATE");
    ASSERT_TRUE(held.wait(1));
    int late = ivxsim_add("wren serial=LATE");
    ivxsim_fault(late, "fail_open=2");
    int bad = ivxsim_add("heron serial=BAD");
    ivxsim_fault(bad, "fail_open");
    ivxsim_add("wren serial=AFTER");
    ::testing::internal::CaptureStderr();
    closed.unlock();
    ASSERT_TRUE(arrivals.wait(3));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Session::attached ser: LATE\n"
              "Error initializing device: permission denied (install the udev rule, see docs)\n"
              "Session::attached ser: AFTER\n");
    EXPECT_THAT(attached_serials, ::testing::ElementsAre("GATE", "LATE", "AFTER"));
    std::vector<std::string> lines = ivxtest::log_lines(late);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "open"), 3);
    std::vector<ivx::Session::UnopenedDevice> unopened = session->unopened_devices();
    ASSERT_EQ(unopened.size(), 1u);
    EXPECT_EQ(unopened[0].vendor, HERON_VENDOR_ID);
    EXPECT_EQ(unopened[0].product, HERON_PRODUCT_ID);
    EXPECT_EQ(unopened[0].error, LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(listed(), 3u);
}

// An arrival that the event thread probes while a scan on the client's thread is still at
// an earlier device: whichever finds the instrument first lists it, the other leaves it.
// The event thread is held in a departure's callback until the scan is under way, and the
// device before it in the bus order keeps the scan busy with its refused opens.
TEST_F(Hotplug, ArrivalDuringAScanIsListedOnce)
{
    ivxsim_reset();
    session.reset();
    int slow = ivxsim_add("wren serial=SLOW");
    open_session();
    session->m_hotplug_attach_callback = [this](ivx::Device* d) {
        attached_serials.push_back(d->serial());
        arrivals.hit();
    };
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    Events held;
    session->m_hotplug_detach_callback = [&](ivx::Device*) {
        held.hit();
        std::lock_guard<std::mutex> pass(gate);
    };
    int door = ivxsim_add("wren serial=DOOR");
    ASSERT_TRUE(arrivals.wait(1));
    ivxsim_remove(door);
    ASSERT_TRUE(held.wait(1));
    ivxsim_add("wren serial=TWICE");
    ivxsim_fault(slow, "fail_open=6");
    std::thread scan([this] { session->update_available_devices(); });
    for (int i = 0; i < 5000 && ivxtest::log_lines(slow).size() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    closed.unlock();
    ASSERT_TRUE(arrivals.wait(2));
    scan.join();
    std::vector<std::string> serials;
    {
        std::lock_guard<std::mutex> lock(session->devlist_lock());
        for (const auto& d : session->m_available_devices)
            serials.push_back(d->serial());
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_THAT(serials, ::testing::ElementsAre("SLOW", "TWICE"));
}

// An instrument that leaves while the scan on the client's thread is still probing it:
// whether the event thread hears of the departure before the scan lists the instrument or
// after, it is not listed in the end (what was listed, the usual detach callback removes).
// A later arrival, announced after the departure, shows that the departure was handled.
TEST_F(Hotplug, DepartureDuringItsProbeLeavesNothingListed)
{
    ivxtest::release_departed(session.get());
    for (int k = 0; k < 20; k++) {
        int id = ivxsim_add("wren serial=GONE");
        ASSERT_TRUE(arrivals.wait(2 * k + 1));
        // The scan's probe waits on its serial number request until the instrument leaves.
        ivxsim_fault(id, "silent");
        const size_t before = ivxtest::log_lines(id).size();
        std::thread scan([this] { session->update_available_devices(); });
        for (int i = 0; i < 5000 && ivxtest::log_lines(id).size() < before + 2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ivxsim_remove(id);
        scan.join();
        int fence = ivxsim_add("wren serial=FENCE");
        ASSERT_TRUE(arrivals.wait(2 * k + 2));
        std::vector<std::string> serials;
        {
            std::lock_guard<std::mutex> lock(session->devlist_lock());
            for (const auto& d : session->m_available_devices)
                serials.push_back(d->serial());
        }
        EXPECT_THAT(serials, ::testing::ElementsAre("FENCE")) << "try " << k;
        ivxsim_remove(fence);
        session->update_available_devices();
    }
}

// A rescan and the usual detach callback (remove, then destroy) letting go of one device of
// the run set at the same time: the device is told removed() by one of them at a time. Its
// removed() takes a moment, as a driver's does when it talks to the instrument.
TEST_F(Discovery, RescanAndDetachCallbackNeverRemoveOneDeviceAtOnce)
{
    struct Watched : FakeDevice {
        using FakeDevice::FakeDevice;
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        int removed() override
        {
            if (inside.fetch_add(1) != 0)
                overlapped.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            inside.fetch_sub(1);
            return 0;
        }
    };
    open_session();
    for (int round = 0; round < 20; round++) {
        auto dev = std::make_shared<Watched>(session.get(), "w", nullptr);
        {
            std::lock_guard<std::mutex> lock(session->devlist_lock());
            session->m_available_devices.push_back(dev);
        }
        ASSERT_EQ(session->add_device(dev.get()), dev.get());
        std::thread detach([&] {
            session->remove_device(dev.get());
            session->destroy_available(dev.get());
        });
        session->update_available_devices();
        detach.join();
        EXPECT_FALSE(dev->overlapped.load()) << "round " << round;
        EXPECT_EQ(listed(), 0u);
    }
}

// The usual client reaction: remove and destroy the device from inside the callback.
TEST_F(Hotplug, DetachCallbackMayRemoveAndDestroyTheDevice)
{
    std::weak_ptr<ivx::Device> watched;
    ivxtest::release_departed(session.get(), [&] { departures.hit(); });
    int id = ivxsim_add("wren serial=HOT1");
    ASSERT_TRUE(arrivals.wait(1));
    watched = session->m_available_devices[0];
    session->add_device(watched.lock().get());
    ivxsim_remove(id);
    ASSERT_TRUE(departures.wait(1));
    // The session's own reference goes when detached() returns; sync on the next arrival.
    ivxsim_add("wren serial=HOT2");
    ASSERT_TRUE(arrivals.wait(2));
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(session->m_devices.empty());
    ASSERT_EQ(listed(), 1u);
    EXPECT_STREQ(session->m_available_devices[0]->serial(), "HOT2");
}

// Shutdown wakes the event thread instead of waiting for libusb's 60-second timeout; the
// generous bound only tells a hang from a prompt stop.
TEST_F(Discovery, DestroyingASessionWithDevicesIsPrompt)
{
    int id = ivxsim_add("wren serial=W1");
    open_session();
    session->update_available_devices();
    session->add_device(session->m_available_devices[0].get());
    auto t0 = std::chrono::steady_clock::now();
    session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_THAT(ivxtest::instrument_log(id), HasSubstr("close\n"));
}

} // namespace
