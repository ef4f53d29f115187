// The virtual WREN: 16-bit converters, 256-sample bulk packets in the block or interleaved
// layout of its firmware family, a streaming control that starts at a chosen USB frame, and
// per-channel modes set by vendor request. Each channel's load model gives the measured codes.
#include <libusb.h>

#include <cmath>
#include <cstring>

#include "load.hpp"
#include "model_description.hpp"
#include "out_history.hpp"
#include "usb_ids.h"

namespace ivxsim {
namespace {

constexpr unsigned chunk_size = 256;
constexpr unsigned in_packet_size = 2048;
constexpr unsigned out_packet_size = 1024;
constexpr double current_range = 0.2;        // amperes either way
constexpr double frames_per_second = 8000.0; // 125 us microframes
constexpr unsigned frame_mask = 0x3FFF;      // the counter has 14 bits

// Channel modes as request 0x53 sets them.
constexpr uint16_t mode_svmi = 1;
constexpr uint16_t mode_simv = 2;

uint16_t clamp_code(double x)
{
    if (!(x > 0))
        return 0;
    if (x >= 65535)
        return 65535;
    return uint16_t(std::lround(x));
}

// The exact inverses of the host's decoding: code / 65535 * 5 volts and
// (code / 65535 * 0.4 - 0.195) * 1.25 amperes.
uint16_t voltage_code(double v)
{
    return clamp_code(v / 5.0 * 65535.0);
}
uint16_t current_code(double i)
{
    return clamp_code((i / 1.25 + 0.195) / 0.4 * 65535.0);
}

uint16_t get16(const unsigned char* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
void put16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

class WrenModel final : public Model {
public:
    WrenModel() : m_serial(default_serial("WREN")) {}

    int control(const ControlRequest& req, unsigned char* data, const BusTime& now) override
    {
        const bool in = req.bmRequestType == 0xC0;
        const bool out = req.bmRequestType == 0x40;
        switch (req.bRequest) {
        case 0x00: // identity texts
            if (in && req.wIndex == 0)
                return reply_text(req, data, m_hw);
            if (in && req.wIndex == 1)
                return reply_text(req, data, m_fw);
            break;
        case 0x6F: { // frame counter, least significant byte first
            if (!in)
                break;
            unsigned frame = now.frame & frame_mask;
            const unsigned char bytes[2] = {uint8_t(frame), uint8_t(frame >> 8)};
            return reply_bytes(req, data, bytes, sizeof bytes);
        }
        case 0x53: // mode of a channel
            if (!out)
                break;
            if (req.wValue < 2)
                m_mode[req.wValue] = req.wIndex;
            return 0;
        case 0x59: // pset of a channel: accepted, no effect on the model
            if (!out)
                break;
            return 0;
        case 0xC5:
            if (!out)
                break;
            streaming_control(req.wValue, req.wIndex, now);
            return 0;
        case 0xCC:
            if (!out)
                break;
            return 0;
        default: break;
        }
        return LIBUSB_ERROR_PIPE;
    }

    void set_alt_setting(int interface, int alt, const BusTime&) override
    {
        if (interface == 0)
            m_alt = alt;
    }

    StreamState stream(const BusTime&) const override { return m_stream; }
    bool bulk_ready() const override { return m_alt == 1; }
    unsigned alt_settings() const override { return 2; }

    unsigned in_packet_bytes() const override { return in_packet_size; }
    unsigned in_packet_samples() const override { return chunk_size; }
    unsigned out_packet_bytes() const override { return out_packet_size; }
    unsigned out_packet_samples() const override { return chunk_size; }

    void consume_out(const unsigned char* buf, size_t len, uint64_t first_sample) override
    {
        const bool inter = interleaved();
        for (size_t p = 0; p < len / out_packet_size; ++p) {
            const unsigned char* packet = buf + p * out_packet_size;
            for (unsigned i = 0; i < chunk_size; ++i) {
                OutSample s;
                s.valid = true;
                s.code[0] = get16(packet + (inter ? 4 * i : 2 * i));
                s.code[1] = get16(packet + (inter ? 4 * i + 2 : 512 + 2 * i));
                m_history.put(first_sample + p * chunk_size + i, s);
            }
        }
    }

    void produce_in(unsigned char* buf, size_t len, uint64_t first_sample) override
    {
        const bool inter = interleaved();
        for (size_t p = 0; p < len / in_packet_size; ++p) {
            unsigned char* packet = buf + p * in_packet_size;
            for (unsigned i = 0; i < chunk_size; ++i) {
                const uint64_t index = first_sample + p * chunk_size + i;
                OutSample s = m_history.play(index);
                Measured a = channel(0, s, index);
                Measured b = channel(1, s, index);
                const uint16_t codes[4] = {voltage_code(a.v), current_code(a.i), voltage_code(b.v),
                                           current_code(b.i)};
                for (unsigned k = 0; k < 4; ++k)
                    put16(packet + (inter ? 8 * i + 2 * k : 512 * k + 2 * i), codes[k]);
            }
        }
    }

    bool set(const std::string& key, const std::string& value) override
    {
        if (Loads::knows(key))
            return m_loads.set(key, value);
        if (key == "record")
            return driven.set(value);
        if (key == "serial") {
            if (value.empty() || value.size() > 40)
                return false;
            m_serial = value;
            return true;
        }
        if (key == "hw" || key == "fw") {
            (key == "hw" ? m_hw : m_fw) = value;
            return true;
        }
        if (key == "vid" || key == "pid") {
            uint64_t id = 0;
            if (!parse_uint(value, 0xFFFF, &id))
                return false;
            (key == "vid" ? m_vid : m_pid) = uint16_t(id);
            return true;
        }
        return false;
    }

    uint64_t out_shift() const override { return m_history.shift(); }
    uint64_t out_held() const override { return m_history.held(); }

    uint16_t vendor_id() const override { return m_vid; }
    uint16_t product_id() const override { return m_pid; }
    const std::string& serial() const override { return m_serial; }

private:
    bool interleaved() const { return m_fw.size() >= 2 && m_fw[0] == '2' && m_fw[1] == '.'; }
    double timer_clock() const { return m_fw == "023314a*" ? 3e6 : 48e6; }

    // wValue 0 idles the instrument; otherwise a new stream at timer clock / (2 * period)
    // starts when the frame counter reaches `start_frame` (at once for 0). Instruments
    // given the same start frame share their sample instants.
    void streaming_control(uint16_t period, uint16_t start_frame, const BusTime& now)
    {
        if (period == 0) {
            m_stream.running = false;
            return;
        }
        m_stream.running = true;
        m_stream.rate = timer_clock() / (2.0 * period);
        ++m_stream.generation;
        m_history.restart();
        driven.restart();
        // The counter has 14 bits; a start frame is compared in those bits, so the wait
        // is never longer than one wrap.
        unsigned wait = (start_frame - now.frame) & frame_mask;
        if (start_frame == 0 || wait == 0) {
            m_stream.t0 = now.t;
        } else {
            // The counter ticks on whole microframes of paced time: the start is the tick
            // `wait` frames after the one that began the current frame.
            m_stream.t0 = (std::floor(now.t * frames_per_second) + wait) / frames_per_second;
        }
    }

    // The channel's mode is the one last requested: it applies from the first instant the
    // instrument has not measured yet.
    Measured channel(unsigned chan, const OutSample& s, uint64_t index)
    {
        uint16_t code = s.code[chan];
        const double period = 1.0 / m_stream.rate;
        const double t = m_stream.t0 + double(index) * period;
        Mode mode = Mode::high_z;
        double forced = 0.0;
        if (s.valid && m_mode[chan] == mode_svmi) {
            mode = Mode::svmi;
            forced = code * 5.0 / 65535.0;
        } else if (s.valid && m_mode[chan] == mode_simv) {
            mode = Mode::simv;
            forced = (code / 65536.0 - 0.4) / 1.6;
        }
        driven.put(index, chan, mode, forced);
        return m_loads.measure(chan, mode, forced, current_range, t, period);
    }

    std::string m_serial;
    std::string m_hw = "F";
    std::string m_fw = "2.06";
    uint16_t m_vid = WREN_VENDOR_ID;
    uint16_t m_pid = WREN_PRODUCT_ID;
    Loads m_loads;
    uint16_t m_mode[2] = {0, 0};
    int m_alt = 0;
    StreamState m_stream;
    OutHistory m_history;
};

} // namespace

std::unique_ptr<Model> make_wren_model()
{
    return std::make_unique<WrenModel>();
}

} // namespace ivxsim
