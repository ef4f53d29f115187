// The class interface of libivx: the Session that finds and runs instruments, the abstract
// Device that every driver implements, and the Signal through which a channel's output
// waveform is chosen and its measurements are received.
//
// Threads: the client's thread calls every public operation unless a comment says
// otherwise; the session's USB event thread runs transfer completions, hotplug handling
// and the callbacks a client installs. Lock order (a lock is taken only after those to its
// left): a device's m_state, the session's m_lock, its m_lock_devices, a transfer pool's
// own lock. The session's m_lock_devlist is held for the available list alone and takes
// no other session lock under it; m_lock_unopened and m_hotplug_lock nest with nothing.
// No session lock is held while a hotplug callback runs; the completion callback runs with
// m_lock and a device's m_state held, the progress callback with a device's m_state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "libivx.h"
#include "thread_safety.hpp"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_device_descriptor;

namespace ivx {

class Session;

// Channel modes as drivers and clients pass them to Device::set_mode.
enum Modes : unsigned {
    DISABLED = 0, // high impedance: only the voltage is measured
    SVMI = 1,     // source voltage, measure voltage and current
    SIMV = 2,     // source current, measure voltage and current
};

// One quantity (voltage or current) of one channel: its source side yields the next output
// value, its sink side receives every measured value. No lock of its own: drivers call
// get_sample/put_sample with the device's m_state held, and clients call the setters while
// the device is idle or between Device::lock() and Device::unlock().
class Signal {
public:
    enum Src : uint32_t {
        SRC_CONSTANT = 0,
        SRC_SQUARE = 1,
        SRC_SAWTOOTH = 2,
        SRC_STAIRSTEP = 3,
        SRC_SINE = 4,
        SRC_TRIANGLE = 5,
        SRC_BUFFER = 6,
        SRC_CALLBACK = 7,
    };
    enum Dest : uint32_t {
        DEST_NONE = 0,
        DEST_BUFFER = 1,
        DEST_CALLBACK = 2,
    };

    explicit Signal(const sl_signal_info* info);
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    const sl_signal_info* info() const { return m_info; }

    void source_constant(value_t val);
    void source_square(value_t v1, value_t v2, double period, double duty, double phase);
    void source_sawtooth(value_t v1, value_t v2, double period, double phase);
    void source_stairstep(value_t v1, value_t v2, double period, double phase);
    void source_sine(value_t center, value_t amplitude, double period, double phase);
    void source_triangle(value_t v1, value_t v2, double period, double phase);
    void source_buffer(value_t* buf, size_t len, bool repeat);
    void source_callback(std::function<value_t(uint64_t index)> callback);

    void measure_buffer(value_t* buf, size_t len);
    void measure_callback(std::function<void(value_t)> callback);
    value_t measure_instantaneous() const { return m_latest_measurement; }

    void update_phase(double new_period, double new_phase);

    // Hot path: called once per sample by the drivers, with the device's m_state held. The
    // buffer sink and the constant source are handled here; the other sources out of line.
    void put_sample(value_t val)
    {
        m_latest_measurement = val;
        if (m_dest == DEST_BUFFER) {
            if (m_dest_buf_len != 0) {
                *m_dest_buf++ = val;
                m_dest_buf_len--;
            }
        } else if (m_dest == DEST_CALLBACK) {
            m_dest_callback(val);
        }
    }
    value_t get_sample() { return m_src == SRC_CONSTANT ? m_src_v1 : next_sample(); }

    // For drivers that work a whole transfer at once, with m_state held.
    //
    // The next n source values into out: the same values, and the same state after, as n
    // calls of get_sample(); the kind of source is looked at once, not per value.
    void get_samples(value_t* out, size_t n);
    // True when every get_sample() gives the same value and advances nothing, so that a
    // driver may encode it once for a whole transfer.
    bool source_is_constant() const { return m_src == SRC_CONSTANT; }
    // A callable may watch the order of calls across signals: a driver whose two channels
    // both take a callable's values asks them sample by sample, in the order of the packet.
    bool source_is_callback() const { return m_src == SRC_CALLBACK; }
    // Sink side, for the next n measured values at once (a callable sink takes them through
    // put_sample, one by one): how many of them the buffer sink stores, written straight from
    // m_dest_buf on, one slot apart (at most n; 0 for a full buffer or no sink). Then
    // sink_taken(stored, last) with the last of the n values, which becomes the latest.
    bool sink_is_callback() const { return m_dest == DEST_CALLBACK; }
    size_t sink_room(size_t n) const
    {
        return m_dest == DEST_BUFFER ? (m_dest_buf_len < n ? m_dest_buf_len : n) : 0;
    }
    void sink_taken(size_t stored, value_t last)
    {
        m_dest_buf += stored;
        m_dest_buf_len -= stored;
        m_latest_measurement = last;
    }

    const sl_signal_info* const m_info;
    Src m_src = SRC_CONSTANT;
    value_t m_src_v1 = 0.0f;
    value_t m_src_v2 = 0.0f;
    double m_src_period = 0.0;
    double m_src_duty = 0.0;
    double m_src_phase = 0.0;
    value_t* m_src_buf = nullptr;
    size_t m_src_i = 0;
    size_t m_src_buf_len = 0;
    bool m_src_buf_repeat = false;
    std::function<value_t(uint64_t)> m_src_callback;
    Dest m_dest = DEST_NONE;
    value_t* m_dest_buf = nullptr;
    size_t m_dest_buf_len = 0;
    std::function<void(value_t)> m_dest_callback;
    value_t m_latest_measurement = 0.0f;
    // Counts the changes of the source (every source_* call and update_phase), so that a
    // driver sees a change between two transfers and reports where it took effect.
    uint32_t m_src_changes = 0;

private:
    void source_wave(Src kind, value_t v1, value_t v2, double period, double phase);
    // get_sample for every source but the constant.
    value_t next_sample();
};

// A change of a channel's output during a run, or an output underrun, with the index (in
// the run's measured samples, as the sinks count them) of the first sample that carries it.
struct OutputEvent {
    enum Kind : uint32_t {
        SOURCE = 0,   // a signal's source changed: value is the signal (0 voltage, 1 current)
        MODE = 1,     // the channel's mode changed: value is the new mode
        UNDERRUN = 2, // the output ran dry and held its latest value for `value` samples; the
                      // output after it is that much late (channel: 2, both channels)
    };
    Kind kind;
    uint32_t channel;
    uint64_t value;
    sample_t index;
};

// Ranges a driver reports for its model.
struct RateRange {
    double min; // samples per second
    double max;
};
struct ValueRange {
    double min; // volts or amperes
    double max;
};
struct LimitChoices {
    const unsigned* values; // milliamperes, ascending
    size_t count;
};

// One instrument on the USB bus. Created only by the session's probe; owned through
// shared pointers in Session::m_available_devices; everyone else holds plain pointers.
// The first group of operations is open to clients; the rest is reserved for the drivers
// and for the Session. (Session::run_set finds a device's shared owner through its base.)
class Device : public std::enable_shared_from_this<Device> {
public:
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    virtual const sl_device_info* info() const = 0;
    // Null for a channel the model does not have.
    virtual const sl_channel_info* channel_info(unsigned channel) const = 0;
    // signal 0 is the voltage, 1 the current; null outside 0..1.
    virtual Signal* signal(unsigned channel, unsigned signal) = 0;
    virtual const char* serial() const { return serial_num; }
    virtual const char* fwver() const { return m_fw_version; }
    virtual const char* hwver() const { return m_hw_version; }
    // Takes effect at once between runs. While the device streams, the output follows the
    // samples encoded for the new mode, with high impedance (or the old setting) until they
    // play; the change is reported with its index (take_output_events). Client's thread,
    // not from a completion callback; a WREN waits (at most a second) for its request to high
    // impedance, so call it without the device's lock held. 0, or the negative libusb code of the first request to
    // the instrument that failed.
    virtual int set_mode(unsigned channel, unsigned mode) = 0;
    virtual int get_default_rate() { return 10000; }
    // Samples per second the last configure gave the instrument: the rate its timer really
    // runs at for the rate asked for. 0 before the first configure. Client's thread.
    double sample_rate() const { return m_sample_rate; }

    // --- what the model is: each driver answers for its own (any thread, no lock) ---

    // The lowest and highest rate (samples per second) configure accepts as asked.
    virtual RateRange rate_range() const { return {1, 1e9}; }
    // The rate the instrument's timer runs at when configure is asked for `rate`, what
    // sample_rate() then tells; 0 for a rate it cannot make at all (0).
    virtual double actual_rate(uint64_t rate) const { return static_cast<double>(rate); }
    // The lowest and highest value the channel forces in `mode`: volts in SVMI, amperes in
    // SIMV (a HERON's current range follows its current limit and calibration). False for a
    // channel the model lacks and for a mode that forces nothing (DISABLED).
    virtual bool value_range(unsigned channel, unsigned mode, ValueRange& range) const
    {
        (void)channel, (void)mode, (void)range;
        return false;
    }
    // The current limits (milliamperes) the model offers; empty for a model without one.
    virtual LimitChoices current_limit_choices() const { return {nullptr, 0}; }
    // The limit in force (milliamperes), 0 for a model without one or while it is not known
    // (a HERON before added() set it).
    virtual unsigned current_limit() const { return 0; }
    // Sets the limit: 0, LIBUSB_ERROR_INVALID_PARAM for a value outside the choices,
    // LIBUSB_ERROR_NOT_SUPPORTED for a model without one, or the request's libusb code.
    // Client's thread, no run active.
    virtual int select_current_limit(unsigned milliamperes);
    // Sample instants of one IN transfer as the last configure sized it; 0 before.
    virtual size_t samples_per_transfer() const { return 0; }
    // The mode last set on the channel (DISABLED for a channel the model lacks).
    virtual unsigned mode(unsigned channel) const
    {
        (void)channel;
        return DISABLED;
    }
    // Called by Session::start only when more than one device runs.
    virtual void sync() {}
    // The output changes and underruns of the current run that the measured stream has
    // reached (index below the samples received), oldest first: moves up to max of them into
    // out and returns their count. A run keeps the 256 newest not taken. The caller holds
    // the device's m_state: between lock() and unlock(), or inside m_in_block_hook.
    virtual size_t take_output_events(OutputEvent* out, size_t max)
    {
        (void)out;
        (void)max;
        return 0;
    }
    // Output underruns of the current run so far (a count; their indices are events). Any
    // thread.
    virtual uint64_t output_underruns() const { return 0; }
    // Hold the device's run state still (completions wait) while changing a signal.
    virtual void lock() { m_state.lock(); }
    virtual void unlock() { m_state.unlock(); }

    // One synchronous control transfer: fields are cut to the widths of the setup packet;
    // the direction follows bit 7 of bmRequestType. Returns the byte count or a negative
    // libusb error code; prints nothing.
    int ctrl_transfer(unsigned bmRequestType, unsigned bRequest, unsigned wValue, unsigned wIndex,
                      unsigned char* data, unsigned wLength, unsigned timeout);

    // Optional consumer of whole IN transfers, for clients that take samples in blocks
    // rather than value by value: the drivers call it on the event thread with m_state held,
    // once per decoded IN transfer, after its values went to the sinks and before progress
    // is reported. Set or cleared only while no run is active.
    void (*m_in_block_hook)(Device* device, void* user) = nullptr;
    void* m_in_block_user = nullptr;

protected:
    friend class Session;

    Device(Session* session, libusb_device* device);

    // The drivers' call of m_in_block_hook.
    void in_block_done()
    {
        if (m_in_block_hook)
            m_in_block_hook(this, m_in_block_user);
    }

    // Opens the device; 0 on success, a negative libusb error code otherwise.
    virtual int init();
    virtual int added() { return 0; }
    virtual int removed() { return 0; }
    virtual void configure(uint64_t rate) = 0;
    // 0, or the negative libusb code of the first request that failed.
    virtual int on() = 0;
    virtual int off() = 0;
    // Caller's thread; takes m_state while it resets the counters and submits.
    virtual void start_run(sample_t nsamples) = 0;
    // Any thread, also inside a completion that holds m_state: neither waits nor locks.
    virtual void cancel() = 0;

    Session* const m_session;
    libusb_device* const m_device;
    libusb_device_handle* m_usb = nullptr;
    sample_t m_requested_sampleno = 0;
    // Read by Session::progress on the event thread while another device's start_run may
    // reset it on the client's thread: atomic, written with relaxed stores.
    std::atomic<sample_t> m_in_sampleno{0};
    sample_t m_out_sampleno = 0;
    double m_sample_rate = 0.0; // set by the driver's configure
    std::mutex m_state;
    char m_fw_version[32];
    char m_hw_version[32];
    char serial_num[32];
    // Set once the session has been told that the device left the bus; under the session's
    // m_lock_devices, so that a device can no longer join the run set after its departure.
    bool m_departed = false;
};

// The library's central object: one libusb context, one USB event thread, the list of
// available instruments and the run set, and run control over the run set.
class Session {
public:
    // When libusb cannot start, the session prints "libusb init failed: " and its code and
    // stays inert: init_error() tells the code, update_available_devices returns it, and no
    // instrument is ever found.
    Session();
    ~Session();
    // 0, or the negative libusb code with which the session's libusb context failed to start.
    int init_error() const { return m_init_error; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // --- discovery and collections (client's thread) ---

    // Rebuilds m_available_devices from the bus. 0, or the negative libusb code of the
    // enumeration. Devices of the earlier scan leave the run set before they are released.
    int update_available_devices();
    // The run set as it is now, each device with a shared owner, so that a detach callback on
    // the event thread cannot destroy a device while the caller uses it (a device that no
    // shared pointer owns comes back without an owner). Any thread; takes m_lock_devices.
    std::vector<std::shared_ptr<Device>> run_set();
    // Inserts into the run set and calls added(); null for null and for a device that left the
    // bus (a departure's callback may race a client adding it). The run-set operations take
    // m_lock_devices for the change itself, so that they may also run in the hotplug
    // callbacks, on the event thread.
    Device* add_device(Device* device);
    // The run-set device whose serial agrees in its first 31 characters; null if none.
    Device* get_device(const char* serial);
    void remove_device(Device* device);
    // Client's thread or the detach callback. Drops the available-list entry of this very
    // object (taking it out of the run set first).
    void destroy_available(Device* device);
    // USB event thread: act on a hotplug notification.
    void attached(libusb_device* device);
    void detached(libusb_device* device);
    const char* get_libivx_version();
    // Guards m_available_devices; hold it while walking the list. Never held by the library
    // while it calls a client's callback; a client may take its own locks under it.
    Mutex& devlist_lock() RETURN_CAPABILITY(m_lock_devlist) { return m_lock_devlist; }

    // A recognised instrument that could not be opened (its permissions, typically).
    struct UnopenedDevice {
        uint16_t vendor;
        uint16_t product;
        uint8_t bus;
        uint8_t address;
        int error; /* negative libusb code */
    };
    // The instruments the last scan could not open, with those of later arrivals that could
    // not be opened either (an instrument that is opened or leaves drops out). Client's
    // thread, or any other; takes a lock of its own, so also the hotplug callbacks may call it.
    std::vector<UnopenedDevice> unopened_devices();

    // --- run control (client's thread unless noted) ---

    void configure(uint64_t sampleRate);
    // Counts every device of the run set as active first, then calls on, sync (with more
    // than one device) and start_run device by device; a device may complete inside its
    // start_run without ending the run early.
    void start(sample_t nsamples);
    // Waits at most 1000 ms from its call for the run to complete, then calls off() on
    // every device of the run set.
    void end();
    void run(sample_t nsamples);
    void wait_for_completion();
    // Bounded form: waits at most timeout_ms; true when the run completed.
    bool wait_for_completion(unsigned timeout_ms);
    // Client's thread or the event thread inside handle_error; returns at once.
    void cancel();

    // How a capture ended: every device completed its samples (also when the run failed or
    // was cancelled on the way: the run's error and m_cancellation tell), the caller's stop
    // asked to end it, or it was given up at its deadline.
    enum class CaptureEnd { completed, stopped, timed_out };
    // Beyond the samples' duration, how long a capture may take before it is given up (a
    // start, a WREN of several waiting for its start frame, the drain at the end); a run
    // that is still measuring goes on until this long after its latest progress.
    static constexpr unsigned capture_margin_ms = 3000;
    // How long a capture that is given up or stopped lets its cancelled transfers come back.
    static constexpr unsigned capture_drain_ms = 2000;
    // Client's thread, the run set configured. Starts a run of n samples (n > 0) and waits
    // until it completes, until stop(user) returns true (asked every slice_ms; null: never),
    // or until its deadline: timeout_ms after the start when that is not 0, else the
    // samples' duration at the slowest device's rate plus capture_margin_ms, put off while the
    // run makes progress. A run stopped or given up is cancelled and waited for at most
    // capture_drain_ms. Does not switch the devices off: end() does.
    CaptureEnd capture(sample_t n, unsigned timeout_ms, bool (*stop)(void* user) = nullptr,
                       void* user = nullptr, unsigned slice_ms = 20);
    // Drivers, on the event-handling thread, with the device's m_state held.
    void completion();
    void progress();
    void handle_error(int status, const char* tag);

    // --- open to clients ---
    uint32_t m_active_devices GUARDED_BY(m_lock) = 0;
    std::vector<std::shared_ptr<Device>> m_available_devices GUARDED_BY(m_lock_devlist);
    std::set<Device*> m_devices GUARDED_BY(m_lock_devices);
    std::function<void(uint64_t)> m_progress_callback;
    std::function<void(uint32_t)> m_completion_callback;
    std::function<void(Device*)> m_hotplug_detach_callback;
    std::function<void(Device*)> m_hotplug_attach_callback;
    std::atomic<uint32_t> m_cancellation{0};

    // --- internal ---
    // Written by start on the client's thread while a late input completion of a timed-out
    // run may still report progress on the event thread: atomic, relaxed.
    std::atomic<sample_t> m_min_progress{0};
    // The status handle_error reported first in the current run (a negative libusb error
    // code or a transfer status), 0 while none; cleared by start.
    std::atomic<int> m_run_error{0};
    std::thread m_usb_thread;
    std::atomic<bool> m_usb_thread_loop{false};
    Mutex m_lock;
    Mutex m_lock_devlist;
    // Guards m_devices for every change and walk the library makes: held only for the set
    // itself and the devices' cancel(), never while calling into a device otherwise. Taken
    // after a device's m_state, m_lock or m_lock_devlist; nothing is taken under it but the
    // transfer pools' own locks.
    Mutex m_lock_devices;
    std::condition_variable m_completion;
    libusb_context* m_usb_cx = nullptr;
    int m_init_error = 0;

    void start_usb_thread();
    // Opens and identifies one device; a device that refuses access at first is retried for
    // a moment (permissions may be applied just after its arrival).
    std::shared_ptr<Device> probe_device(libusb_device* device);
    std::shared_ptr<Device> find_existing_device(libusb_device* device) EXCLUDES(m_lock_devlist);

    // Pending hotplug notifications: filled inside libusb's hotplug callback on whichever
    // thread handles events, emptied by the event thread's loop and the destructor.
    struct HotplugEvent {
        bool arrived;
        libusb_device* device; // the queue holds a libusb reference
    };
    void queue_hotplug(bool arrived, libusb_device* device);
    Mutex m_hotplug_lock;
    std::deque<HotplugEvent> m_hotplug_queue GUARDED_BY(m_hotplug_lock);

private:
    void usb_thread_main();
    int open_device(Device& dev);
    int read_identity(Device& dev, uint8_t serial_index);
    void probe_and_list(libusb_device* device, bool announce) EXCLUDES(m_lock_devlist);
    // True when the device was in the run set; takes m_lock_devices for the change only.
    bool take_out_of_run_set(Device* device) EXCLUDES(m_lock_devices);
    // Lets a moment pass while retrying an open: the event thread goes on handling events
    // meanwhile, so that runs of other devices keep streaming.
    void pause_for_retry();
    void note_unopened(libusb_device* device, const libusb_device_descriptor* desc, int error);
    // Tells the device it left the run set (removed()), one such call at a time: a rescan
    // and a detach callback may both let go of one device, and a driver's removed() talks to
    // its instrument through a handle that two threads must not use at once for it.
    void tell_removed(Device* device) EXCLUDES(m_lock_removal);
    Mutex m_lock_removal; // held only around removed(); nests with nothing of the session

    // Under m_lock_devlist: the probes under way (on the client's thread and the event
    // thread), and the devices that left meanwhile without being listed, each with a libusb
    // reference, kept until no probe is under way.
    unsigned m_probes GUARDED_BY(m_lock_devlist) = 0;
    std::vector<libusb_device*> m_left_while_probed GUARDED_BY(m_lock_devlist);

    Mutex m_lock_unopened; // guards m_unopened; nests with nothing
    std::vector<UnopenedDevice> m_unopened GUARDED_BY(m_lock_unopened);

    // Set by the event thread as it leaves its loop; the destructor interrupts libusb's
    // event handling until it sees it.
    std::atomic<bool> m_usb_thread_exited{false};
};

} // namespace ivx
