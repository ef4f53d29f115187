// The WREN driver: identity and firmware families, channel modes, switching and start-frame
// sync first; then streaming: configure and the requests around the run core that keeps eight
// bulk transfers in flight each way (the per-transfer codec is in wren_codec.cpp). Messages go
// to the standard error stream, one line each.
#include "device_wren.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <libusb.h>

namespace ivx {

namespace {

const uint32_t chunk_size = wren_chunk_size;           // samples per channel in one packet
const uint32_t out_packet_size = wren_out_packet_size; // bytes of one OUT packet
const uint32_t in_packet_size = wren_in_packet_size;   // bytes of one IN packet
const int32_t m_min_per = 24;                          // smallest period value the driver sends
const double BUFFER_TIME = 0.05; // seconds from which configure sizes the transfers

const unsigned ctrl_timeout_ms = 100;
const unsigned bulk_timeout_ms = 10000;
const unsigned transfer_count = 8;
// sync rounds the frame it reads to a multiple of 1024 within the 14-bit counter, so that
// instruments whose counters are read within one window are given the same start frame.
const uint16_t sof_step_mask = 0x3C00;
const uint16_t sof_block = 1024;
const uint16_t frame_mask = 0x3FFF;

// One for the whole driver, not per device: each device's sync sets the start frame just
// before its own start_run.
volatile uint16_t m_sof_start = 0;

// Whether the counter, now at `frame`, still has to reach `start` within half its range
// (and not only after its wrap).
bool frame_ahead(uint16_t start, uint16_t frame)
{
    const uint16_t distance = static_cast<uint16_t>((start - frame) & frame_mask);
    return distance != 0 && distance < (frame_mask + 1) / 2;
}

// The period value configure sends for `rate` on a timer of `clock` Hz: half the timer ticks
// of one sample period, rounded as the instrument counts, within m_min_per..65535 (a rate of 0
// has no finite period and ends up at the fastest, like any too small value). *too_slow: the
// rate lies below the longest period the streaming-control request carries.
int32_t period_value(double clock, uint64_t rate, bool* too_slow = nullptr)
{
    const double period = std::trunc(std::round(clock / static_cast<double>(rate)) / 2);
    int32_t value;
    if (!std::isfinite(period)) {
        value = m_min_per;
    } else if (period > 65535) {
        if (too_slow)
            *too_slow = true;
        value = 65535;
    } else {
        value = static_cast<int32_t>(period);
    }
    return value < m_min_per ? m_min_per : value;
}

bool is_old_firmware(const char* fw_version)
{
    return std::strcmp(fw_version, "023314a*") == 0;
}

// Vendor request to the instrument, host to device, no data; the result is the caller's.
int vendor_out(libusb_device_handle* usb, uint8_t request, unsigned wValue, unsigned wIndex)
{
    return libusb_control_transfer(usb, 0x40, request, static_cast<uint16_t>(wValue),
                                   static_cast<uint16_t>(wIndex), nullptr, 0, ctrl_timeout_ms);
}

void LIBUSB_CALL wren_mode_completion(libusb_transfer* t)
{
    static_cast<WREN_Device*>(t->user_data)->mode_completion(t);
}

const BulkTags wren_tags = {
    "WREN_Device::start_run",           "WREN_Device::submit_in_transfer",
    "WREN_Device::submit_out_transfer", "WREN_Device::in_completion",
    "WREN_Device::out_completion",
};

} // namespace

const sl_device_info wren_info = {DEVICE_WREN, "WRENBOARD", 2};

const sl_channel_info wren_channel_info[2] = {
    {CHANNEL_IVX, "A", 3, 2},
    {CHANNEL_IVX, "B", 3, 2},
};

const sl_signal_info wren_signal_info[2] = {
    {SIGNAL, "Voltage", 0x7, 0x2, unit_V, 0.0, 5.0, 5.0 / 65536},
    {SIGNAL, "Current", 0x6, 0x4, unit_A, -0.2, 0.2, 0.4 / 65536},
};

// ---- firmware families (pure) ----

WrenLayout wren_layout(const char* fw_version)
{
    return std::strncmp(fw_version, "2.", 2) == 0 ? WrenLayout::interleaved : WrenLayout::block;
}

double wren_timer_clock(const char* fw_version)
{
    return is_old_firmware(fw_version) ? 3000000.0 : 48000000.0;
}

uint16_t wren_sof_start()
{
    return m_sof_start;
}

// ---- control ----

WREN_Device::WREN_Device(Session* session, libusb_device* device)
    : Device(session, device), m_run(*this, wren_tags, session, m_state, m_requested_sampleno,
                                     m_in_sampleno, m_out_sampleno, m_signals),
      m_in_transfers(m_run.m_in),
      m_out_transfers(m_run.m_out), m_signals{{Signal(&wren_signal_info[0]),
                                               Signal(&wren_signal_info[1])},
                                              {Signal(&wren_signal_info[0]),
                                               Signal(&wren_signal_info[1])}},
      m_mode{{DISABLED}, {DISABLED}}
{
    for (Switch& s : m_switch)
        for (libusb_transfer*& t : s.requests) {
            t = libusb_alloc_transfer(0);
            if (t)
                t->buffer = s.setup[&t - s.requests];
        }
}

// Client's thread, no lock held. Transfers still in flight come back here, while the signals
// they may write to still exist; the members then go in reverse order: signals, OUT pool, IN
// pool, and the base closes the handle.
WREN_Device::~WREN_Device()
{
    m_run.drain();
    UniqueLock hold(m_switch_lock);
    for (Switch& s : m_switch) {
        wait_idle(hold, s);
        // One that never came back is left to libusb rather than freed in flight.
        if (s.busy == 0)
            for (libusb_transfer* t : s.requests)
                if (t) {
                    t->buffer = nullptr; // the setup bytes are the device's own
                    libusb_free_transfer(t);
                }
    }
}

const sl_device_info* WREN_Device::info() const
{
    return &wren_info;
}

const sl_channel_info* WREN_Device::channel_info(unsigned channel) const
{
    return channel < 2 ? &wren_channel_info[channel] : nullptr;
}

Signal* WREN_Device::signal(unsigned channel, unsigned signal)
{
    return channel < 2 && signal < 2 ? &m_signals[channel][signal] : nullptr;
}

int WREN_Device::get_default_rate()
{
    return is_old_firmware(m_fw_version) ? 62500 : 100000;
}

// configure turns a rate into a period value of 24 to 65535 half ticks of the timer clock:
// trunc(round(clock / rate) / 2), so the slowest rate it takes is just above clock / 131071.5.
RateRange WREN_Device::rate_range() const
{
    const double clock = wren_timer_clock(m_fw_version);
    return {std::floor(clock / (2 * 65535 + 1.5)) + 1, clock / (2 * m_min_per)};
}

double WREN_Device::actual_rate(uint64_t rate) const
{
    if (rate == 0)
        return 0;
    const double clock = wren_timer_clock(m_fw_version);
    return clock / (2.0 * period_value(clock, rate));
}

bool WREN_Device::value_range(unsigned channel, unsigned mode, ValueRange& range) const
{
    if (channel >= 2)
        return false;
    switch (mode) {
    case SVMI: range = {wren_signal_info[0].min, wren_signal_info[0].max}; return true;
    case SIMV: range = {wren_signal_info[1].min, wren_signal_info[1].max}; return true;
    default: return false;
    }
}

size_t WREN_Device::samples_per_transfer() const
{
    return size_t(m_packets_per_transfer) * chunk_size;
}

unsigned WREN_Device::mode(unsigned channel) const
{
    return channel < 2 ? m_mode[channel].load(std::memory_order_relaxed) : DISABLED;
}

int WREN_Device::init()
{
    return Device::init();
}

int WREN_Device::added()
{
    libusb_claim_interface(m_usb, 0);
    return 0;
}

int WREN_Device::removed()
{
    libusb_release_interface(m_usb, 0);
    return 0;
}

// Client's thread. Between runs the requests go at once. While a run streams, the queued
// output was encoded for the old mode and the instrument switches as soon as it is asked: the
// channel goes to high impedance at once, and the new mode follows once the instrument has
// played up to the first sample encoded for it, so that no sample plays in a mode it was not
// encoded for.
int WREN_Device::set_mode(unsigned chan, unsigned mode)
{
    int result = 0;
    if (chan < 2 && switch_while_running(chan, mode, result))
        return result;
    unsigned pset = mode == SVMI ? 0x0000 : mode == SIMV ? 0x7F7F : 0x3000;
    // Both requests go out whatever the first one's fate.
    const int r1 = vendor_out(m_usb, 0x59, chan, pset);
    const int r2 = vendor_out(m_usb, 0x53, chan, mode);
    return first_failure({r1, r2});
}

int WREN_Device::on()
{
    const int r1 = libusb_set_interface_alt_setting(m_usb, 0, 1);
    const int r2 = vendor_out(m_usb, 0xC5, 0, 0);
    const int r3 = vendor_out(m_usb, 0xCC, 0, 0);
    return first_failure({r1, r2, r3});
}

int WREN_Device::off()
{
    const int r1 = set_mode(0, DISABLED);
    const int r2 = set_mode(1, DISABLED);
    const int r3 = vendor_out(m_usb, 0xC5, 0, 0);
    return first_failure({r1, r2, r3});
}

// Client's thread, between on and start_run, only when several devices run together.
void WREN_Device::sync()
{
    // A failed read leaves the buffer, and with it the previous start frame, unchanged.
    uint16_t before = m_sof_start;
    unsigned char frame[2] = {static_cast<unsigned char>(before),
                              static_cast<unsigned char>(before >> 8)};
    const int r = libusb_control_transfer(m_usb, 0xC0, 0x6F, 0, 0, frame, 2, ctrl_timeout_ms);
    const uint16_t now = static_cast<uint16_t>(frame[0] | (frame[1] << 8));
    m_sof_start = now;
    ErrorLine(LOG_DEBUG) << static_cast<const void*>(m_usb) << ": sof now: " << m_sof_start;
    uint16_t start = static_cast<uint16_t>((now + 255) & sof_step_mask);
    // A block that has begun already would be reached only after the counter's wrap (about
    // 2 s): the next one is at most one block (128 ms) away. Without a frame read there is
    // no counter to compare with.
    if (r == 2 && !frame_ahead(start, now))
        start = static_cast<uint16_t>((start + sof_block) & sof_step_mask);
    m_sof_start = start;
    m_synced = true;
    ErrorLine(LOG_DEBUG) << static_cast<const void*>(m_usb) << ": sof then: " << m_sof_start;
}

// ---- streaming ----

// Client's thread, not streaming, no lock held.
void WREN_Device::configure(uint64_t rate)
{
    // Transfers a timed-out run left in flight are decoded and refilled with the packet
    // count and layout they were sized for: let them come back before either changes.
    m_run.drain();

    const double clock = wren_timer_clock(m_fw_version);
    bool too_slow = false;
    m_sam_per = period_value(clock, rate, &too_slow);
    if (too_slow)
        ErrorLine(LOG_WARNING)
            << "WREN_Device::configure: rate " << rate
            << " is below the slowest the instrument can run; using period value 65535";

    const double sample_time = m_sam_per / clock;
    m_sample_rate = clock / (2.0 * m_sam_per);
    m_packets_per_transfer =
        static_cast<uint32_t>(std::ceil(BUFFER_TIME / (sample_time * chunk_size) / transfer_count));
    m_layout = wren_layout(m_fw_version);

    BulkShape shape{};
    shape.transfers = transfer_count;
    shape.in_bytes = size_t(m_packets_per_transfer) * in_packet_size;
    shape.out_bytes = size_t(m_packets_per_transfer) * out_packet_size;
    shape.samples_per_transfer = uint64_t(m_packets_per_transfer) * chunk_size;
    shape.in_packet_bytes = in_packet_size;
    shape.in_packet_samples = chunk_size;
    shape.out_packet_bytes = out_packet_size;
    shape.out_packet_samples = chunk_size;
    shape.rate = m_sample_rate;
    shape.timeout_ms = bulk_timeout_ms;
    shape.in_endpoint = 0x81;
    shape.out_endpoint = 0x02;
    m_run.configure(m_usb, shape);
}

// Client's thread; m_run takes m_state while it resets the counters and submits, so that no
// completion of this device runs before both directions are in flight.
void WREN_Device::start_run(sample_t nsamples)
{
    // Transfers of an earlier run that outlived its end would otherwise be resubmitted while
    // libusb still holds them.
    m_run.drain();

    // A run of several devices starts each on the frame its sync just computed; a lone
    // device starts at once (frame 0), not on a frame a past run of several left behind.
    const uint16_t start_frame = m_synced ? m_sof_start : 0;
    m_synced = false;
    int r = vendor_out(m_usb, 0xC5, static_cast<unsigned>(m_sam_per) & 0xFFFF, start_frame);
    if (r < 0) {
        ErrorLine(LOG_ERROR) << "control transfer failed with code " << r;
        // Nothing will be in flight, so no completion would ever end this device's part of
        // the run.
        m_run.start_failed(r);
        return;
    }
    {
        MutexLock hold(m_switch_lock);
        for (unsigned c = 0; c < 2; ++c) {
            m_switch[c].armed = false;
            m_switch[c].taken = false;
            m_switch[c].target = m_mode[c].load(std::memory_order_relaxed);
        }
    }
    m_run.start(nsamples);
}

// m_state held: the fill that first encodes a pending mode fixes where it may begin.
void WREN_Device::filled(sample_t first)
{
    MutexLock hold(m_switch_lock);
    for (unsigned c = 0; c < 2; ++c) {
        Switch& s = m_switch[c];
        // Not while the request for it is already on its way.
        const bool asking = s.busy > 0 && s.asked == s.target;
        if (s.target != m_instrument_mode[c] && !asking && !s.armed && m_fill_mode[c] == s.target) {
            s.armed = true;
            s.from = first;
        }
    }
}

// m_state held: once the instrument has played every sample before the first one encoded for
// the new mode, it is asked for it.
void WREN_Device::stream_reached(sample_t measured)
{
    MutexLock hold(m_switch_lock);
    publish_taken();
    for (unsigned c = 0; c < 2; ++c) {
        Switch& s = m_switch[c];
        if (s.armed && s.target == m_instrument_mode[c])
            s.armed = false; // taken meanwhile
        if (s.armed && s.busy == 0 && measured >= s.from) {
            s.armed = false;
            request_mode(c, s.target);
        }
    }
}

// m_switch_lock held: the two requests of a mode change, asynchronously; their completion tells the
// index at which the instrument took the mode.
int WREN_Device::request_mode(unsigned chan, uint32_t mode)
{
    Switch& s = m_switch[chan];
    if (!s.requests[0] || !s.requests[1])
        return LIBUSB_ERROR_NO_MEM;
    int first = 0;
    s.result = 0;
    const unsigned pset = mode == SVMI ? 0x0000 : mode == SIMV ? 0x7F7F : 0x3000;
    const uint8_t requests[2] = {0x59, 0x53};
    const unsigned index[2] = {pset, mode};
    s.asked = mode;
    for (unsigned k = 0; k < 2; ++k) {
        libusb_transfer* t = s.requests[k];
        libusb_fill_control_setup(s.setup[k], 0x40, requests[k], uint16_t(chan), uint16_t(index[k]),
                                  0);
        libusb_fill_control_transfer(t, m_usb, s.setup[k], wren_mode_completion, this,
                                     ctrl_timeout_ms);
        const int r = libusb_submit_transfer(t);
        if (r == 0)
            ++s.busy;
        else if (first == 0)
            first = r;
    }
    return first;
}

// Event-handling thread; takes m_switch_lock only (not m_state, which a client setting a mode
// may hold). The index is the samples measured so far: this thread alone counts them, and
// every IN transfer the instrument measured before it took the mode came back before this one.
void WREN_Device::mode_completion(libusb_transfer* t)
{
    MutexLock hold_switch(m_switch_lock);
    for (unsigned c = 0; c < 2; ++c) {
        Switch& s = m_switch[c];
        if (t != s.requests[0] && t != s.requests[1])
            continue;
        if (s.busy > 0)
            --s.busy;
        if (t->status != LIBUSB_TRANSFER_COMPLETED && s.result == 0)
            s.result = t->status == LIBUSB_TRANSFER_STALL       ? LIBUSB_ERROR_PIPE
                       : t->status == LIBUSB_TRANSFER_TIMED_OUT ? LIBUSB_ERROR_TIMEOUT
                       : t->status == LIBUSB_TRANSFER_NO_DEVICE ? LIBUSB_ERROR_NO_DEVICE
                                                                : LIBUSB_ERROR_IO;
        if (t == s.requests[1] && t->status == LIBUSB_TRANSFER_COMPLETED) {
            m_instrument_mode[c] = s.asked;
            if (s.asked == s.target && m_run.state() == BulkRun::State::running) {
                s.taken = true;
                s.taken_mode = s.asked;
                s.taken_at = m_in_sampleno.load(std::memory_order_relaxed);
            }
        }
    }
    m_switched.notify_all();
}

// m_state and m_switch_lock held: the modes the instrument took go to the run's events.
void WREN_Device::publish_taken()
{
    for (unsigned c = 0; c < 2; ++c) {
        Switch& s = m_switch[c];
        if (s.taken)
            m_run.changed(OutputEvent::MODE, c, s.taken_mode, s.taken_at);
        s.taken = false;
    }
}

// m_state held (the caller's).
size_t WREN_Device::take_output_events(OutputEvent* out, size_t max)
{
    {
        MutexLock hold(m_switch_lock);
        publish_taken();
    }
    return m_run.take_events(out, max);
}

// m_switch_lock held: waits (at most a second) until the requests of `s` have come back.
void WREN_Device::wait_idle(UniqueLock& hold, Switch& s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (s.busy != 0 &&
           m_switched.wait_until(hold.native(), deadline) != std::cv_status::timeout) {
    }
}

// Client's thread, takes m_switch_lock (a caller may hold the device's m_state: the requests'
// completion then waits for it, and the wait here ends at its bound). False when no run
// streams (the caller asks at once).
bool WREN_Device::switch_while_running(unsigned chan, unsigned mode, int& result)
{
    UniqueLock hold(m_switch_lock);
    if (m_run.state() != BulkRun::State::running) {
        m_mode[chan].store(mode, std::memory_order_relaxed);
        m_instrument_mode[chan] = mode;
        return false;
    }
    Switch& s = m_switch[chan];
    m_mode[chan].store(mode, std::memory_order_relaxed);
    s.target = mode;
    s.armed = false; // the next fill encodes the new mode and arms it
    wait_idle(hold, s);
    if (m_instrument_mode[chan] != DISABLED) {
        result = request_mode(chan, DISABLED);
        wait_idle(hold, s);
        if (result == 0)
            result = s.busy == 0 ? s.result : LIBUSB_ERROR_TIMEOUT;
    }
    return true;
}

// Any thread, also inside a completion that holds m_state: takes no device lock and waits
// for nothing; the cancelled transfers come back through the completions.
void WREN_Device::cancel()
{
    int ret_in = 0, ret_out = 0;
    m_run.cancel(ret_in, ret_out);
    if (ret_in != 0 || ret_out != 0) {
        ErrorLine(LOG_WARNING) << "cancel error in: " << libusb_error_name(ret_in)
                               << " out: " << libusb_error_name(ret_out);
    }
}

} // namespace ivx
