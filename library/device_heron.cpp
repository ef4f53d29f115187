// The HERON driver: version report and calibration at start-up, current limit, channel modes
// and the sampling timer, then the streaming side (rate set-up and the requests around the
// run core; the 12-bit packet codec is in heron_codec.cpp). Everything specific to the HERON
// lives in these two; the session and the run core are shared with the WREN driver.
#include "device_heron.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include <libusb.h>

namespace ivx {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the calibration and version records are copied byte for byte from the wire");

namespace {

constexpr int32_t HERON_timer_clock = 4000000;
constexpr uint32_t HERON_default_current_gain = 315000;
constexpr int32_t default_current_limit = 200;
constexpr double BUFFER_TIME = 0.05;

constexpr int32_t HERON_max_per = 65535; // the longest period the timer request carries
// The fastest rate the streaming keeps up with, whatever shorter period the timer allows.
constexpr double HERON_max_rate = 80000;
// The current limits the instrument offers, in milliamperes.
constexpr unsigned HERON_current_limits[] = {200, 400, 2000};
// The SIMV code spans +-1.25 (in amperes times the current gain) around its midpoint.
constexpr double HERON_current_code_span = 1.25;
constexpr unsigned HERON_transfer_count = 4;
constexpr uint8_t HERON_in_endpoint = 0x81;
constexpr uint8_t HERON_out_endpoint = 0x02;
constexpr unsigned HERON_transfer_timeout_ms = 1000;
constexpr unsigned HERON_ctrl_timeout_ms = 100;
constexpr size_t HERON_text_reply = 64;

constexpr uint8_t vendor_in = 0xC0;
constexpr uint8_t vendor_out = 0x40;
constexpr uint8_t req_info = 0x00;
constexpr uint8_t req_calibration = 0xE0;
constexpr uint8_t req_current_limit = 0x15;
constexpr uint8_t req_timer = 0x80;
constexpr uint8_t req_setup = 0x65;
constexpr int16_t default_limit_code = 1719;

const BulkTags heron_tags = {
    "HERON_Device::start_run",           "HERON_Device::submit_in_transfer",
    "HERON_Device::submit_out_transfer", "HERON_Device::in_completion",
    "HERON_Device::out_completion",
};

} // namespace

const sl_device_info heron_info = {DEVICE_HERON_1, "HERON", 2};

const sl_channel_info heron_channel_info[2] = {
    {CHANNEL_IVX, "A", 3, 2},
    {CHANNEL_IVX, "B", 3, 2},
};

// Resolutions divide the span by 4095 steps, as the converters do.
const sl_signal_info heron_signal_info[2] = {
    {SIGNAL, "Voltage", 0x7, 0x2, unit_V, 0.0, 5.0, 0.001221001221001221},
    {SIGNAL, "Current", 0x6, 0x4, unit_A, -0.2, 0.2, 9.768009768009768e-05},
};

// ---------------------------------------------------------------------------------------
// Control and calibration

HERON_Device::HERON_Device(Session* session, libusb_device* device)
    : Device(session, device), m_run(*this, heron_tags, session, m_state, m_requested_sampleno,
                                     m_in_sampleno, m_out_sampleno, m_signals),
      m_in_transfers(m_run.m_in),
      m_out_transfers(m_run.m_out), m_signals{{Signal(&heron_signal_info[0]),
                                               Signal(&heron_signal_info[1])},
                                              {Signal(&heron_signal_info[0]),
                                               Signal(&heron_signal_info[1])}}
{
    m_mode[0].store(0, std::memory_order_relaxed);
    m_mode[1].store(0, std::memory_order_relaxed);
}

// Transfers still held by libusb must come back before the pools and the signals go.
HERON_Device::~HERON_Device()
{
    m_run.drain();
}

const sl_device_info* HERON_Device::info() const
{
    return &heron_info;
}

const sl_channel_info* HERON_Device::channel_info(unsigned channel) const
{
    return channel < 2 ? &heron_channel_info[channel] : nullptr;
}

Signal* HERON_Device::signal(unsigned channel, unsigned signal)
{
    return (channel < 2 && signal < 2) ? &m_signals[channel][signal] : nullptr;
}

// No request: the mode travels to the instrument in every OUT packet.
int HERON_Device::set_mode(unsigned chan, unsigned mode)
{
    if (chan < 2)
        m_mode[chan].store(mode, std::memory_order_relaxed);
    return 0;
}

int HERON_Device::get_default_rate()
{
    return 80000;
}

// The timer request carries the period in 16 bits; a rate of 0 gives an infinite one, which
// ends up at the longest.
int32_t HERON_Device::period_for(uint64_t rate, bool* too_slow) const
{
    double ticks = std::round(HERON_timer_clock / static_cast<double>(rate));
    if (ticks > HERON_max_per) {
        if (too_slow)
            *too_slow = true;
        ticks = HERON_max_per;
    }
    int32_t period = static_cast<int32_t>(ticks);
    if (period < m_min_per)
        period = m_min_per;
    // A descriptor may announce a minimum period of 0; a zero period would size transfers
    // without bound.
    return period < 1 ? 1 : period;
}

// configure rounds the period to whole ticks of the 4 MHz clock, within m_min_per..65535.
RateRange HERON_Device::rate_range() const
{
    const double min_per = m_min_per > 0 ? m_min_per : 1;
    return {std::floor(HERON_timer_clock / (HERON_max_per + 0.5)) + 1,
            std::min(HERON_timer_clock / min_per, HERON_max_rate)};
}

double HERON_Device::actual_rate(uint64_t rate) const
{
    return rate == 0 ? 0 : static_cast<double>(HERON_timer_clock) / period_for(rate);
}

// What fill_out_transfer can make: SIMV currents are limited to the current limit, and the
// 12-bit code reaches only HERON_current_code_span / gain amperes either side of zero.
bool HERON_Device::value_range(unsigned channel, unsigned mode, ValueRange& range) const
{
    if (channel >= 2)
        return false;
    switch (mode) {
    case SVMI: range = {heron_signal_info[0].min, heron_signal_info[0].max}; return true;
    case SIMV: {
        // Before added() has read the calibration, the limit is not known yet.
        double bound = m_current_limit != 0 ? m_current_limit / 1000.0 : heron_signal_info[1].max;
        const double gain =
            heron_gain_factor(channel == 0 ? m_cal.current_gain_a : m_cal.current_gain_b);
        if (gain > 0)
            bound = std::min(bound, HERON_current_code_span / gain);
        range = {-bound, bound};
        return true;
    }
    default: return false;
    }
}

LimitChoices HERON_Device::current_limit_choices() const
{
    return {HERON_current_limits, sizeof HERON_current_limits / sizeof HERON_current_limits[0]};
}

unsigned HERON_Device::current_limit() const
{
    return m_current_limit;
}

int HERON_Device::select_current_limit(unsigned milliamperes)
{
    const LimitChoices choices = current_limit_choices();
    if (std::find(choices.values, choices.values + choices.count, milliamperes) ==
        choices.values + choices.count)
        return LIBUSB_ERROR_INVALID_PARAM;
    return send_current_limit(milliamperes);
}

size_t HERON_Device::samples_per_transfer() const
{
    return size_t(m_packets_per_transfer) * HERON_samples_per_packet;
}

unsigned HERON_Device::mode(unsigned channel) const
{
    return channel < 2 ? m_mode[channel].load(std::memory_order_relaxed) : DISABLED;
}

// A text reply never contributes bytes beyond the count the request returned; a failed
// request leaves the string as it was.
static void read_text(Device& dev, unsigned index, std::string& out)
{
    unsigned char buf[HERON_text_reply];
    int r =
        dev.ctrl_transfer(vendor_in, req_info, 0, index, buf, sizeof buf, HERON_ctrl_timeout_ms);
    if (r < 0)
        return;
    const char* text = reinterpret_cast<const char*>(buf);
    size_t n = std::min<size_t>(static_cast<size_t>(r), sizeof buf);
    out.assign(text, strnlen(text, n));
}

int HERON_Device::init()
{
    int r = Device::init();
    if (r != 0)
        return r;

    read_text(*this, 0, m_hw_version);
    read_text(*this, 1, m_fw_version);

    bool have_descriptor = false;
    HERON_version_descriptor desc{};
    // Byte-wise comparison on purpose: the firmware numbers its releases so that it holds.
    if (m_fw_version >= "1.2") {
        int d = ctrl_transfer(vendor_in, req_info, 0, 0xFF, reinterpret_cast<unsigned char*>(&desc),
                              sizeof desc, HERON_ctrl_timeout_ms);
        // A short reply would leave fields the instrument never sent: treat it as absent.
        have_descriptor = d >= static_cast<int>(sizeof desc);
        read_text(*this, 2, m_git_version);
    }

    if (have_descriptor) {
        m_min_per = desc.min_per;
        if (desc.per_ns != 250) {
            std::ostringstream line;
            line << "    Error: alternate timer clock " << unsigned(desc.per_ns)
                 << " is not supported in this release.";
            say(line.str(), LOG_WARNING);
        }
    } else {
        m_min_per = 100;
    }

    {
        std::ostringstream line;
        line << "    Hardware: " << m_hw_version;
        say(line.str(), LOG_INFO);
    }
    {
        std::ostringstream line;
        line << "    Firmware version: " << m_fw_version << " (" << m_git_version << ")";
        say(line.str(), LOG_INFO);
    }
    {
        std::ostringstream line;
        line << "    Supported sample rate: "
             << static_cast<double>(HERON_timer_clock) / m_min_per / 1000 << "ksps";
        say(line.str(), LOG_INFO);
    }
    return 0;
}

int HERON_Device::added()
{
    libusb_claim_interface(m_usb, 0);
    ctrl_transfer(vendor_out, req_timer, 0, 0, nullptr, 0, HERON_ctrl_timeout_ms);
    static const unsigned setup[4][2] = {{4, 0}, {0, 1}, {0, 2}, {4, 3}};
    for (const auto& s : setup)
        ctrl_transfer(vendor_out, req_setup, s[0], s[1], nullptr, 0, HERON_ctrl_timeout_ms);
    read_calibration();
    return 0;
}

int HERON_Device::removed()
{
    libusb_release_interface(m_usb, 0);
    return 0;
}

void HERON_Device::read_calibration()
{
    unsigned char buf[64];
    int r = ctrl_transfer(vendor_in, req_calibration, 0, 0, buf, sizeof buf, HERON_ctrl_timeout_ms);

    // A reply too short for the whole record counts as absent, so that no field is taken
    // from bytes the instrument did not send.
    bool stored = false;
    if (r >= static_cast<int>(sizeof(EEPROM_cal))) {
        uint32_t magic = uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 |
                         uint32_t(buf[3]) << 24;
        stored = magic == HERON_cal_magic;
    }

    if (stored) {
        std::memcpy(&m_cal, buf, sizeof m_cal);
    } else {
        std::ostringstream line;
        line << "    Reading calibration data failed " << r;
        say(line.str(), LOG_WARNING);
        std::memset(&m_cal, 0xFF, sizeof m_cal);
        m_cal.offset_a_v = m_cal.offset_a_i = m_cal.offset_b_v = m_cal.offset_b_i = 0;
        m_cal.dac200_a = m_cal.dac200_b = m_cal.dac400_a = m_cal.dac400_b = default_limit_code;
    }

    set_current_limit((m_cal.flags & 1) ? default_current_limit : 2000);

    // All ones is an unprogrammed gain. A gain of 0 cannot be right and would turn every
    // measured current into an infinity: the default stands in for it, with a line.
    // (By value: the record is packed, so its fields may be unaligned.)
    auto usable = [](uint32_t gain) {
        if (gain == 0) {
            std::ostringstream line;
            line << "    Calibration record holds a current gain of 0; using "
                 << HERON_default_current_gain;
            say(line.str(), LOG_WARNING);
        }
        return gain == 0xFFFFFFFF || gain == 0 ? HERON_default_current_gain : gain;
    };
    m_cal.current_gain_a = usable(m_cal.current_gain_a);
    m_cal.current_gain_b = usable(m_cal.current_gain_b);

    std::ostringstream line;
    line << "    Current gain " << m_cal.current_gain_a << " " << m_cal.current_gain_b;
    say(line.str(), LOG_INFO);
}

void HERON_Device::set_current_limit(unsigned mode)
{
    send_current_limit(mode);
}

int HERON_Device::send_current_limit(unsigned mode)
{
    int16_t a, b;
    switch (mode) {
    case 200:
        a = m_cal.dac200_a;
        b = m_cal.dac200_b;
        break;
    case 400:
        a = m_cal.dac400_a;
        b = m_cal.dac400_b;
        break;
    case 2000:
        a = 0;
        b = 0;
        break;
    default: {
        std::ostringstream line;
        line << "Invalid current limit " << mode;
        say(line.str(), LOG_WARNING);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    }
    // A device-to-host request: libusb copies the (empty) reply into data, so give it one.
    unsigned char none[1];
    const int r = ctrl_transfer(vendor_in, req_current_limit, static_cast<uint16_t>(a),
                                static_cast<uint16_t>(b), none, 0, HERON_ctrl_timeout_ms);
    m_current_limit = mode;
    return r < 0 ? r : 0;
}

// The request carries only the low 16 bits of the period.
int HERON_Device::on()
{
    const int r = ctrl_transfer(vendor_out, req_timer, static_cast<unsigned>(m_xmega_per), 1,
                                nullptr, 0, HERON_ctrl_timeout_ms);
    return r < 0 ? r : 0;
}

int HERON_Device::off()
{
    const int r = ctrl_transfer(vendor_out, req_timer, 0, 0, nullptr, 0, HERON_ctrl_timeout_ms);
    return r < 0 ? r : 0;
}

// ---------------------------------------------------------------------------------------
// Streaming

// Transfers of an earlier run (one whose end timed out) come back before their batch is
// refilled, resized or freed. Draining needs the event loop, so it runs without m_state; but
// a completion lowers its pool's count as it begins and may still be decoding, refilling or
// resubmitting its transfer, so the pools count as idle only when seen under m_state.
// Client's thread, no transfer of this device in flight except leftovers of a run whose
// end timed out: those come back before anything they use changes size.
void HERON_Device::configure(uint64_t rate)
{
    m_run.drain();

    bool too_slow = false;
    m_xmega_per = period_for(rate, &too_slow);
    if (too_slow) {
        std::ostringstream line;
        line << "HERON_Device::configure: rate " << rate
             << " is below the slowest the instrument can run; using period " << HERON_max_per;
        say(line.str(), LOG_WARNING);
    }
    const double sample_time = static_cast<double>(m_xmega_per) / HERON_timer_clock;
    m_sample_rate = 1.0 / sample_time;

    m_packets_per_transfer = static_cast<uint32_t>(
        std::ceil(BUFFER_TIME / (sample_time * HERON_samples_per_packet) / HERON_transfer_count));

    BulkShape shape{};
    shape.transfers = HERON_transfer_count;
    shape.in_bytes = size_t(m_packets_per_transfer) * sizeof(IN_packet);
    shape.out_bytes = size_t(m_packets_per_transfer) * sizeof(OUT_packet);
    shape.samples_per_transfer = uint64_t(m_packets_per_transfer) * HERON_samples_per_packet;
    shape.in_packet_bytes = sizeof(IN_packet);
    shape.in_packet_samples = HERON_samples_per_packet;
    shape.out_packet_bytes = sizeof(OUT_packet);
    shape.out_packet_samples = HERON_samples_per_packet;
    shape.rate = m_sample_rate;
    shape.timeout_ms = HERON_transfer_timeout_ms;
    shape.in_endpoint = HERON_in_endpoint;
    shape.out_endpoint = HERON_out_endpoint;
    m_run.configure(m_usb, shape);

    std::ostringstream line;
    line << "HERON prepare " << m_xmega_per << " " << HERON_transfer_count << " "
         << m_packets_per_transfer;
    say(line.str(), LOG_DEBUG);
}

void HERON_Device::start_run(sample_t nsamples)
{
    // Leftovers of a run whose end timed out would otherwise be refilled and submitted again
    // while libusb still holds them.
    m_run.drain();
    m_filled_mode[0] = m_filled_mode[1] = ~0u; // the first fill gives the run's modes
    m_run.start(nsamples);
}

// m_state held. The mode travels in every OUT packet, so a change takes effect at the first
// sample encoded for it.
void HERON_Device::filled(sample_t first)
{
    for (unsigned c = 0; c < 2; ++c) {
        if (m_fill_mode[c] == m_filled_mode[c])
            continue;
        if (m_filled_mode[c] != ~0u)
            m_run.note_change(OutputEvent::MODE, c, m_fill_mode[c], first);
        m_filled_mode[c] = m_fill_mode[c];
    }
}

// A refused transfer stays in its pool, uncounted. Its samples are lost, and every later
// measurement would pair with the wrong output, so the run has failed (the core reports it).
void HERON_Device::submission_refused(bool in, int code)
{
    std::ostringstream line;
    line << (in ? "libusb_submit_transfer in " : "libusb_submit_transfer out ") << code;
    say(line.str(), LOG_ERROR);
}

// Neither waits nor locks: the session may call it from inside a completion that holds
// m_state. The cancelled transfers come back through the completions.
void HERON_Device::cancel()
{
    int in_result = 0, out_result = 0;
    m_run.cancel(in_result, out_result);
}

} // namespace ivx
