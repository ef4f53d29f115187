// Session and the Device base: the session's libusb context and USB event thread, discovery
// by enumeration and hotplug, the available list and the run set, and run control with the
// drivers' completion/progress/error reports. Lock order: a device's m_state, then m_lock,
// then m_lock_devices; m_lock_devlist takes no other session lock and is released before a
// hotplug callback runs; m_lock_unopened and the hotplug queue's mutex nest with nothing.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <sys/time.h>

#include <libusb.h>

#include "device_heron.hpp"
#include "device_wren.hpp"
#include "internal.hpp"
#include "libivx.hpp"
#include "usb_ids.h"
#include "version.h"

namespace ivx {

namespace {

const char* const libivx_version = IVX_VERSION_TEXT;

// A device that refuses access when it is opened is tried again this often, for this long:
// on arrival the system may apply its permissions a moment later.
const unsigned open_retry_interval_ms = 50;
const unsigned open_retry_ms = 1000;
// Reads of an opened instrument's identity before it is given up.
const unsigned identity_attempts = 3;
// How long the destructor lets a cancelled run complete before it releases the devices.
const unsigned destroy_wait_ms = 2000;

} // namespace

// ---------------------------------------------------------------- Device base

Device::Device(Session* session, libusb_device* device) : m_session(session), m_device(device)
{
    std::memset(m_fw_version, 0, sizeof m_fw_version);
    std::memset(m_hw_version, 0, sizeof m_hw_version);
    std::memset(serial_num, 0, sizeof serial_num);
    // The destructor drops the reference only for a non-null device; so does this.
    if (device)
        libusb_ref_device(device);
}

Device::~Device()
{
    if (m_usb)
        libusb_close(m_usb);
    if (m_device)
        libusb_unref_device(m_device);
}

int Device::init()
{
    return libusb_open(m_device, &m_usb);
}

int Device::select_current_limit(unsigned)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int Device::ctrl_transfer(unsigned bmRequestType, unsigned bRequest, unsigned wValue,
                          unsigned wIndex, unsigned char* data, unsigned wLength, unsigned timeout)
{
    return libusb_control_transfer(m_usb, static_cast<uint8_t>(bmRequestType),
                                   static_cast<uint8_t>(bRequest), static_cast<uint16_t>(wValue),
                                   static_cast<uint16_t>(wIndex), data,
                                   static_cast<uint16_t>(wLength), timeout);
}

// ---------------------------------------------------------------- hotplug

// Runs inside libusb's event handling, where synchronous requests are not allowed: it only
// queues, and the event thread's loop probes after libusb_handle_events returns.
static int LIBUSB_CALL hotplug_callback_usbthread(libusb_context*, libusb_device* device,
                                                  libusb_hotplug_event event, void* user_data)
{
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED || event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
        static_cast<Session*>(user_data)->queue_hotplug(
            event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, device);
    return 0;
}

// Any thread that handles events. Once the session is shutting down the loop flag is clear
// and notifications are no longer taken: the destructor empties the queue under the same
// mutex after clearing the flag, so no reference is left behind for libusb_exit.
void Session::queue_hotplug(bool arrived, libusb_device* device)
{
    MutexLock lock(m_hotplug_lock);
    if (!m_usb_thread_loop.load())
        return;
    libusb_ref_device(device);
    m_hotplug_queue.push_back(HotplugEvent{arrived, device});
}

// ---------------------------------------------------------------- life cycle

Session::Session()
{
    int r = libusb_init(&m_usb_cx);
    if (r != 0) {
        say("libusb init failed: " + std::to_string(r), LOG_ERROR);
        m_usb_cx = nullptr;
        m_init_error = r < 0 ? r : LIBUSB_ERROR_OTHER;
        return;
    }

    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        say("Using libusb hotplug", LOG_INFO);
        r = libusb_hotplug_register_callback(
            m_usb_cx,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, hotplug_callback_usbthread, this, nullptr);
        if (r != 0)
            say("libusb hotplug cb reg failed: " + std::to_string(r), LOG_WARNING);
    } else {
        say("Libusb hotplug not supported. Only devices already attached will be used.",
            LOG_WARNING);
    }

    start_usb_thread();

    if (std::getenv("LIBUSB_DEBUG")) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        libusb_set_debug(m_usb_cx, LIBUSB_LOG_LEVEL_DEBUG);
#pragma GCC diagnostic pop
    }
}

// The run is cancelled first, while the event thread still delivers its completions; then
// the event thread stops, so that no hotplug callback changes the collections while the
// devices go; their destructors deliver whatever is left on this thread.
Session::~Session()
{
    if (m_init_error != 0)
        return; // no context, no thread, no device was ever made
    m_usb_thread_loop.store(false);

    bool running;
    {
        MutexLock lock(m_lock);
        running = m_active_devices != 0;
    }
    if (running) {
        cancel();
        wait_for_completion(destroy_wait_ms);
    }

    // Wake the event thread instead of waiting for libusb's own timeout. The interrupt is
    // repeated in case it landed between two libusb_handle_events calls.
    while (!m_usb_thread_exited.load()) {
        libusb_interrupt_event_handler(m_usb_cx);
        for (int i = 0; i < 10 && !m_usb_thread_exited.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_usb_thread.join();

    // Devices leave the run set before the list lets them go, and are destroyed outside
    // every session lock: their destructors close handles and drain transfers.
    std::vector<std::shared_ptr<Device>> released = run_set();
    {
        MutexLock lock(m_lock_devices);
        m_devices.clear();
    }
    for (const auto& dev : released)
        tell_removed(dev.get());
    released.clear();
    {
        MutexLock lock(m_lock_devlist);
        released.swap(m_available_devices);
    }
    released.clear();
    std::deque<HotplugEvent> pending;
    {
        MutexLock lock(m_hotplug_lock);
        pending.swap(m_hotplug_queue);
    }
    for (const HotplugEvent& e : pending)
        libusb_unref_device(e.device);
    for (libusb_device* d : m_left_while_probed)
        libusb_unref_device(d);

    libusb_exit(m_usb_cx);
}

void Session::start_usb_thread()
{
    m_usb_thread_loop.store(true);
    m_usb_thread = std::thread(&Session::usb_thread_main, this);
}

void Session::usb_thread_main()
{
    while (m_usb_thread_loop.load()) {
        libusb_handle_events(m_usb_cx);

        std::deque<HotplugEvent> pending;
        {
            MutexLock lock(m_hotplug_lock);
            pending.swap(m_hotplug_queue);
        }
        for (const HotplugEvent& e : pending) {
            // Shutting down: nothing more is probed; the references still go.
            if (m_usb_thread_loop.load()) {
                if (e.arrived)
                    attached(e.device);
                else
                    detached(e.device);
            }
            libusb_unref_device(e.device);
        }
    }
    m_usb_thread_exited.store(true);
}

const char* Session::get_libivx_version()
{
    return libivx_version;
}

// ---------------------------------------------------------------- discovery

int Session::update_available_devices()
{
    if (m_init_error != 0)
        return m_init_error;
    {
        MutexLock lock(m_lock_unopened);
        m_unopened.clear();
    }
    std::vector<std::shared_ptr<Device>> released;
    {
        MutexLock lock(m_lock_devlist);
        released.swap(m_available_devices);
    }
    for (const auto& dev : released)
        if (take_out_of_run_set(dev.get()))
            tell_removed(dev.get());
    released.clear();

    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(m_usb_cx, &list);
    if (n < 0)
        return static_cast<int>(n);

    // An arrival handled on the event thread meanwhile may have listed a device already:
    // one USB device is one Device, whichever thread finds it first.
    for (ssize_t i = 0; i < n; i++)
        probe_and_list(list[i], false);
    libusb_free_device_list(list, 1);
    return 0;
}

std::shared_ptr<Device> Session::probe_device(libusb_device* device)
{
    libusb_device_descriptor desc;
    const int r = libusb_get_device_descriptor(device, &desc);
    if (r != 0) {
        say("Error " + std::to_string(r) + "in get_device_descriptor", LOG_WARNING);
        return nullptr;
    }

    std::shared_ptr<Device> dev;
    if (desc.idVendor == HERON_VENDOR_ID && desc.idProduct == HERON_PRODUCT_ID)
        dev.reset(new HERON_Device(this, device));
    else if (desc.idVendor == WREN_VENDOR_ID && desc.idProduct == WREN_PRODUCT_ID)
        dev.reset(new WREN_Device(this, device));
    else if (desc.idVendor == WREN_ALT_VENDOR_ID && desc.idProduct == WREN_ALT_PRODUCT_ID)
        dev.reset(new WREN_Device(this, device));
    else
        return nullptr;

    const int opened = open_device(*dev);
    if (opened != 0) {
        if (opened == LIBUSB_ERROR_ACCESS)
            say("Error initializing device: permission denied (install the udev rule, see docs)",
                LOG_WARNING);
        else
            say(std::string("Error initializing device: ") + libusb_error_name(opened),
                LOG_WARNING);
        note_unopened(device, &desc, opened);
        return nullptr;
    }

    // An instrument without its identity could be neither found nor told apart: a request
    // lost for a moment (a busy bus) is read again, and one that stays unreadable keeps the
    // instrument off the list.
    // An instrument that left meanwhile is let go without a word, as its departure says.
    int unread = read_identity(*dev, desc.iSerialNumber);
    for (unsigned attempt = 1;
         unread < 0 && unread != LIBUSB_ERROR_NO_DEVICE && attempt < identity_attempts; attempt++) {
        pause_for_retry();
        unread = read_identity(*dev, desc.iSerialNumber);
    }
    if (unread == LIBUSB_ERROR_NO_DEVICE) {
        note_unopened(device, nullptr, 0);
        return nullptr;
    }
    if (unread < 0) {
        say(std::string("Error reading the identity of a device: ") + libusb_error_name(unread),
            LOG_WARNING);
        note_unopened(device, &desc, unread);
        return nullptr;
    }
    note_unopened(device, nullptr, 0);
    return dev;
}

// The serial number and the two version texts, into the base fields (a driver may keep its
// own copies of the versions); 0, or the libusb error of the first request that failed.
int Session::read_identity(Device& dev, uint8_t serial_index)
{
    int failed = 0;
    const int r = libusb_get_string_descriptor_ascii(
        dev.m_usb, serial_index, reinterpret_cast<unsigned char*>(dev.serial_num),
        sizeof dev.serial_num);
    if (r < 0) {
        dev.serial_num[0] = '\0';
        failed = r;
    }
    dev.serial_num[sizeof dev.serial_num - 1] = '\0';
    char* const versions[2] = {dev.m_hw_version, dev.m_fw_version};
    for (unsigned index = 0; index < 2; index++) {
        char* field = versions[index];
        const int v = dev.ctrl_transfer(0xC0, 0x00, 0, index,
                                        reinterpret_cast<unsigned char*>(field), 32, 100);
        if (v < 0) {
            std::memset(field, 0, 32);
            if (failed == 0)
                failed = v;
        }
        field[31] = '\0';
    }
    return failed;
}

int Session::open_device(Device& dev)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(open_retry_ms);
    for (;;) {
        const int r = dev.init();
        // Only a refused open is retried, and only when no handle was left open.
        if (r != LIBUSB_ERROR_ACCESS || dev.m_usb || std::chrono::steady_clock::now() >= deadline)
            return r;
        pause_for_retry();
    }
}

void Session::pause_for_retry()
{
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(open_retry_interval_ms);
    if (std::this_thread::get_id() != m_usb_thread.get_id()) {
        std::this_thread::sleep_until(until);
        return;
    }
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
        timeval tv{0, static_cast<suseconds_t>(left.count())};
        libusb_handle_events_timeout_completed(m_usb_cx, &tv, nullptr);
    }
}

// With an error: records the device (once per bus and address). With 0: it was opened, or
// it left, and drops out of the record.
void Session::note_unopened(libusb_device* device, const libusb_device_descriptor* desc, int error)
{
    const uint8_t bus = libusb_get_bus_number(device);
    const uint8_t address = libusb_get_device_address(device);
    MutexLock lock(m_lock_unopened);
    for (auto it = m_unopened.begin(); it != m_unopened.end(); ++it) {
        if (it->bus == bus && it->address == address) {
            m_unopened.erase(it);
            break;
        }
    }
    if (error != 0 && desc)
        m_unopened.push_back(UnopenedDevice{desc->idVendor, desc->idProduct, bus, address, error});
}

std::vector<Session::UnopenedDevice> Session::unopened_devices()
{
    MutexLock lock(m_lock_unopened);
    return m_unopened;
}

std::shared_ptr<Device> Session::find_existing_device(libusb_device* device)
{
    MutexLock lock(m_lock_devlist);
    for (const auto& dev : m_available_devices)
        if (dev->m_device == device)
            return dev;
    return nullptr;
}

// m_lock_devlist not held. Probes and lists the device unless the same USB device is listed
// already or was listed while it was probed, or left the bus meanwhile (the new object is then
// released, outside the lock: its destructor closes the handle). With announce, the arrival's
// message and callback follow once the lock is released (the callback may take it, or call
// anything that does); the local owner keeps the device alive meanwhile.
void Session::probe_and_list(libusb_device* device, bool announce)
{
    {
        MutexLock lock(m_lock_devlist);
        for (const auto& listed : m_available_devices)
            if (listed->m_device == device)
                return;
        m_probes++;
    }
    std::shared_ptr<Device> dev = probe_device(device);
    std::function<void(Device*)> announce_to;
    {
        std::vector<libusb_device*> forget;
        MutexLock lock(m_lock_devlist);
        const bool left = std::find(m_left_while_probed.begin(), m_left_while_probed.end(),
                                    device) != m_left_while_probed.end();
        if (--m_probes == 0)
            forget.swap(m_left_while_probed);
        for (libusb_device* d : forget)
            libusb_unref_device(d);
        if (!dev || left)
            return;
        for (const auto& listed : m_available_devices)
            if (listed->m_device == device)
                return;
        m_available_devices.push_back(dev);
        if (!announce)
            return;
        // Read under the lock, as its setter writes it.
        announce_to = m_hotplug_attach_callback;
    }
    say(std::string("Session::attached ser: ") + dev->serial(), LOG_INFO);
    if (announce_to)
        announce_to(dev.get());
}

void Session::attached(libusb_device* device)
{
    probe_and_list(device, true);
}

// The local shared owner keeps the device alive while the callback removes and destroys it.
// The device is marked first: a client that copied the list before the departure and adds
// the device after its callback took it out of the run set finds it refused.
// A device that is not listed may be under a probe on the client's thread: it is noted, so
// that the probe does not list it after its departure.
void Session::detached(libusb_device* device)
{
    note_unopened(device, nullptr, 0);
    std::shared_ptr<Device> dev;
    {
        MutexLock lock(m_lock_devlist);
        for (const auto& listed : m_available_devices)
            if (listed->m_device == device)
                dev = listed;
        if (!dev && m_probes > 0) {
            libusb_ref_device(device);
            m_left_while_probed.push_back(device);
        }
    }
    if (!dev)
        return;
    {
        MutexLock lock(m_lock_devices);
        dev->m_departed = true;
    }
    if (!m_hotplug_detach_callback)
        return;
    say(std::string("Session::detached ser: ") + dev->serial(), LOG_INFO);
    m_hotplug_detach_callback(dev.get());
}

// ---------------------------------------------------------------- collections

std::vector<std::shared_ptr<Device>> Session::run_set()
{
    MutexLock lock(m_lock_devices);
    std::vector<std::shared_ptr<Device>> devices;
    devices.reserve(m_devices.size());
    for (Device* dev : m_devices) {
        std::shared_ptr<Device> owner = dev->weak_from_this().lock();
        // Without an owner: a pointer that shares nothing, for a device its creator keeps.
        devices.push_back(owner ? std::move(owner)
                                : std::shared_ptr<Device>(std::shared_ptr<Device>(), dev));
    }
    return devices;
}

bool Session::take_out_of_run_set(Device* device)
{
    MutexLock lock(m_lock_devices);
    return m_devices.erase(device) != 0;
}

Device* Session::add_device(Device* device)
{
    if (!device)
        return nullptr;
    {
        MutexLock lock(m_lock_devices);
        if (device->m_departed)
            return nullptr;
        m_devices.insert(device);
    }
    std::ostringstream text;
    text << "device insert " << static_cast<const void*>(device);
    say(text.str(), LOG_DEBUG);
    device->added();
    return device;
}

Device* Session::get_device(const char* serial)
{
    if (!serial)
        return nullptr;
    MutexLock lock(m_lock_devices);
    for (Device* dev : m_devices)
        if (std::strncmp(dev->serial(), serial, 31) == 0)
            return dev;
    return nullptr;
}

void Session::remove_device(Device* device)
{
    if (!device) {
        say("no device removed", LOG_WARNING);
        return;
    }
    take_out_of_run_set(device);
    tell_removed(device);
}

void Session::tell_removed(Device* device)
{
    MutexLock lock(m_lock_removal);
    device->removed();
}

void Session::destroy_available(Device* device)
{
    if (!device)
        return;
    std::shared_ptr<Device> released;
    {
        MutexLock lock(m_lock_devlist);
        for (auto it = m_available_devices.begin(); it != m_available_devices.end(); ++it) {
            if (it->get() == device) {
                released = std::move(*it);
                m_available_devices.erase(it);
                break;
            }
        }
    }
    // Out of the run set first; both steps run outside the session's locks, since removed()
    // and the destructor talk to the instrument.
    if (released && take_out_of_run_set(device))
        tell_removed(device);
}

// ---------------------------------------------------------------- run control

void Session::configure(uint64_t sampleRate)
{
    for (const auto& dev : run_set())
        dev->configure(sampleRate);
}

// Every device of the run is counted before the first one starts: a device that completes
// at once (on the event thread, or inside its own start_run on this thread after a refused
// submission) must not bring the count to 0 while later devices have yet to start, or the
// run would be reported over, and its callback called, more than once. m_lock is held only
// for the count, since start_run may report an error and completion on this very thread.
void Session::start(sample_t nsamples)
{
    m_min_progress.store(0, std::memory_order_relaxed);
    m_cancellation.store(0);
    m_run_error.store(0);
    const std::vector<std::shared_ptr<Device>> devices = run_set();
    if (devices.empty())
        return;
    // Every device's count starts from 0 before the first one streams, or progress would
    // take the previous run's counts of the devices not yet started for this run's.
    for (const auto& dev : devices)
        dev->m_in_sampleno.store(0, std::memory_order_relaxed);
    {
        MutexLock lock(m_lock);
        m_active_devices += static_cast<uint32_t>(devices.size());
    }
    const bool several = devices.size() > 1;
    for (const auto& dev : devices) {
        dev->on();
        if (several)
            dev->sync();
        dev->start_run(nsamples);
    }
}

void Session::end()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    bool completed;
    {
        UniqueLock lock(m_lock);
        completed = m_completion.wait_until(
            lock.native(), deadline, [this]() REQUIRES(m_lock) { return m_active_devices == 0; });
    }
    if (!completed)
        say("timed out", LOG_WARNING);
    for (const auto& dev : run_set())
        dev->off();
}

void Session::run(sample_t nsamples)
{
    start(nsamples);
    end();
}

void Session::wait_for_completion()
{
    UniqueLock lock(m_lock);
    m_completion.wait(lock.native(), [this]() REQUIRES(m_lock) { return m_active_devices == 0; });
}

bool Session::wait_for_completion(unsigned timeout_ms)
{
    UniqueLock lock(m_lock);
    return m_completion.wait_for(lock.native(), std::chrono::milliseconds(timeout_ms),
                                 [this]() REQUIRES(m_lock) { return m_active_devices == 0; });
}

Session::CaptureEnd Session::capture(sample_t n, unsigned timeout_ms, bool (*stop)(void*),
                                     void* user, unsigned slice_ms)
{
    using clock = std::chrono::steady_clock;
    const auto margin = std::chrono::milliseconds(capture_margin_ms);
    // Waits are cut into slices so that a stop is seen promptly.
    if (slice_ms == 0)
        slice_ms = 1;
    const bool fixed = timeout_ms != 0;
    auto limit = clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!fixed) {
        // Every device of the run delivers n samples, the slowest one last.
        double slowest = 0;
        for (const auto& dev : run_set())
            if (dev->sample_rate() > 0 && (slowest == 0 || dev->sample_rate() < slowest))
                slowest = dev->sample_rate();
        const double duration_ms = slowest > 0 ? std::ceil(n * 1000.0 / slowest) : 0;
        limit = clock::now() +
                std::chrono::milliseconds(static_cast<long long>(std::min(duration_ms, 1e12))) +
                margin;
    }
    start(n);

    CaptureEnd how = CaptureEnd::completed;
    sample_t measured = 0;
    while (!wait_for_completion(slice_ms)) {
        if (stop && stop(user)) {
            how = CaptureEnd::stopped;
            break;
        }
        const auto now = clock::now();
        // A run that still measures (a loaded machine may fall behind the instruments' pace)
        // is not given up; an instrument that stopped answering makes no progress.
        const sample_t progress = m_min_progress.load(std::memory_order_relaxed);
        if (!fixed && progress > measured) {
            measured = progress;
            limit = std::max(limit, now + margin);
        }
        if (now >= limit) {
            how = CaptureEnd::timed_out;
            break;
        }
    }
    if (how != CaptureEnd::completed) {
        cancel();
        wait_for_completion(capture_drain_ms);
    }
    return how;
}

void Session::cancel()
{
    m_cancellation.store(LIBUSB_TRANSFER_CANCELLED);
    MutexLock lock(m_lock_devices);
    for (Device* dev : m_devices)
        dev->cancel();
}

void Session::completion()
{
    MutexLock lock(m_lock);
    // A completion that no start counted (a driver run by hand) must not wrap the count.
    if (m_active_devices == 0)
        return;
    m_active_devices--;
    if (m_active_devices == 0) {
        if (m_completion_callback)
            m_completion_callback(m_cancellation.load() != 0 ? 1 : 0);
        m_completion.notify_all();
    }
}

void Session::progress()
{
    sample_t min = std::numeric_limits<sample_t>::max();
    {
        MutexLock lock(m_lock_devices);
        for (Device* dev : m_devices) {
            const sample_t n = dev->m_in_sampleno.load(std::memory_order_relaxed);
            if (n < min)
                min = n;
        }
    }
    if (m_min_progress.load(std::memory_order_relaxed) < min) {
        m_min_progress.store(min, std::memory_order_relaxed);
        if (m_progress_callback)
            m_progress_callback(min);
    }
}

void Session::handle_error(int status, const char* tag)
{
    MutexLock lock(m_lock);
    if (m_cancellation.load() == 0 && status != LIBUSB_TRANSFER_CANCELLED) {
        say(std::string("error condition at ") + tag + " " + libusb_error_name(status), LOG_ERROR);
        m_run_error.store(status);
        cancel();
    }
}

} // namespace ivx
