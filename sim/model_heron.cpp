// The virtual HERON: 12-bit converters, 10-sample bulk packets with the nibble layout, version
// texts and descriptor, a calibration record in its memory, a settable current limit and a
// sampling timer on a 4 MHz clock. Measured codes are calibrated the way the host decodes them.
#include <libusb.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "device_heron.hpp"
#include "load.hpp"
#include "model_description.hpp"
#include "out_history.hpp"
#include "usb_ids.h"

namespace ivxsim {
namespace {

// Plays the instrument's side of the USB conversation. A start request through control() fixes the
// sampling rate and time origin and restarts the histories; consume_out() then unpacks host
// packets into m_history, and produce_in() plays those samples back, has channel() turn each code
// into a forced voltage or current for the load model, and packs the measurements. The reply built
// by calibration_reply() is also run through interpret() into m_cal, which scales both forced and
// measured currents and tells the current limits apart. Whatever changes the reply must therefore
// refresh m_cal, as the constructor and set() do.
constexpr unsigned packet_samples = 10;
constexpr unsigned in_packet_size = 64;
constexpr unsigned out_packet_size = 32;
constexpr double timer_clock = 4000000.0;
// Gains are stored as integers in units of 1/100000: 315000 means a factor of 3.15.
constexpr double gain_scale = 100000.0;
constexpr uint32_t default_gain = 315000;
// A stored gain with all bits set counts as not calibrated, and interpret() puts default_gain in
// its place.
constexpr uint32_t no_gain = 0xFFFFFFFF;
constexpr int16_t unset_dac = 1719; // the limit codes a host assumes without a record
// This is 5 V / 2048, so the top code 2047 stands for about 4.998 V.
constexpr float volts_per_count = 0.00244140625f;

// Channel modes as the OUT packets carry them.
constexpr uint8_t mode_svmi = 1;
// A mode byte other than these two leaves the channel in high_z.
constexpr uint8_t mode_simv = 2;

// What the calibration reply means to the host: the record when the reply carries a whole
// one with the magic, else its defaults (offsets 0, gains 315000, limit codes 1719).
struct Calibration {
    int8_t offset[2][2] = {{0, 0}, {0, 0}}; // [channel][voltage, current]
    uint32_t gain[2] = {default_gain, default_gain};
    int16_t dac200[2] = {unset_dac, unset_dac};
    int16_t dac400[2] = {unset_dac, unset_dac};
    float amps_per_count[2] = {0, 0};
};

uint32_t le32(const unsigned char* p)
{
    // The top byte is widened to uint32_t before its shift, because p[3] << 24 as an int could
    // reach the sign bit.
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
}
int16_t le16(const unsigned char* p)
{
    return int16_t(uint16_t(p[0] | p[1] << 8));
}
void put_le32(unsigned char* p, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        p[k] = uint8_t(v >> (8 * k));
}
void put_le16(unsigned char* p, int16_t v)
{
    p[0] = uint8_t(uint16_t(v));
    p[1] = uint8_t(uint16_t(v) >> 8);
}

// Reads a reply as the host would. The scale at the end is computed with or without a record, so
// amps_per_count is filled in either way; with gain 315000 it is 0.0012207 / 3.15 / 2, about
// 0.000194 A, which puts code 2047 near 0.397 A.
Calibration interpret(const std::vector<unsigned char>& reply)
{
    Calibration c;
    // A reply that starts with the magic but stops short of a whole record does not tell
    // the remaining fields; the host is then taken to use its defaults as for no record.
    if (reply.size() >= sizeof(ivx::EEPROM_cal) && le32(reply.data()) == ivx::HERON_cal_magic) {
        const unsigned char* r = reply.data();
        c.offset[0][0] = int8_t(r[4]);
        c.offset[0][1] = int8_t(r[5]);
        c.offset[1][0] = int8_t(r[6]);
        c.offset[1][1] = int8_t(r[7]);
        c.dac200[0] = le16(r + 8);
        c.dac200[1] = le16(r + 10);
        c.dac400[0] = le16(r + 12);
        c.dac400[1] = le16(r + 14);
        c.gain[0] = le32(r + 16) == no_gain ? default_gain : le32(r + 16);
        c.gain[1] = le32(r + 20) == no_gain ? default_gain : le32(r + 20);
    }
    for (int ch = 0; ch < 2; ++ch)
        c.amps_per_count[ch] = float(0.001220703125 / (c.gain[ch] / gain_scale) / 2.0);
    return c;
}

// Saturates to the signed 12-bit range. Callers pass numbers already rounded to whole counts, so
// the cast drops no fraction; the NaN test comes first because converting NaN to an integer is
// undefined.
int16_t clamp12(double x)
{
    if (std::isnan(x))
        return 0;
    if (x > 2047)
        return 2047;
    if (x < -2048)
        return -2048;
    return int16_t(x);
}

class HeronModel final : public Model {
public:
    // The calibration is built in the body, when the members that calibration_reply() reads have
    // their defaults.
    HeronModel() : m_serial(default_serial("HERON")) { m_cal = interpret(calibration_reply()); }

    // Returns the number of bytes written to data, or 0 for a request without a reply. A wrong
    // direction, unknown request or refused value breaks out of the switch to the pipe error,
    // which is how libusb reports a stalled request.
    int control(const ControlRequest& req, unsigned char* data, const BusTime& now) override
    {
        // Both are vendor requests to the device; the top bit marks device-to-host.
        const bool in = req.bmRequestType == 0xC0;
        const bool out = req.bmRequestType == 0x40;
        switch (req.bRequest) {
        case 0x00:
            if (!in)
                break;
            if (req.wIndex == 0)
                return reply_text(req, data, m_hw);
            if (req.wIndex == 1)
                return reply_text(req, data, m_fw);
            if (req.wIndex == 2)
                return reply_text(req, data, m_git);
            // With the defaults the five bytes are 1, 2, 0, 250, 50. With descriptor=0 this index
            // stalls like an unknown one.
            if (req.wIndex == 0xFF && m_descriptor) {
                const unsigned char d[5] = {version_part(0), version_part(1), 0, m_per_ns,
                                            m_min_per};
                return reply_bytes(req, data, d, sizeof d);
            }
            break;
        case 0xE0: {
            if (!in)
                break;
            std::vector<unsigned char> reply = calibration_reply();
            return reply_bytes(req, data, reply.data(), reply.size());
        }
        // This setting arrives as a device-to-host request that returns no bytes; the two limit
        // codes travel in wValue and wIndex.
        case 0x15:
            if (!in)
                break;
            set_current_limit(int16_t(req.wValue), int16_t(req.wIndex));
            return 0;
        case 0x80:
            if (!out)
                break;
            if (req.wIndex == 0) {
                // Stopping only clears the flag; rate, origin and history stay until the next
                // start replaces them.
                m_stream.running = false;
                return 0;
            }
            // A period of 0 ticks has no rate; the timer refuses it.
            if (req.wIndex == 1 && req.wValue != 0) {
                // A period of 40 ticks gives 4000000 / 40 = 100000 samples per second. Sample 0 of
                // the new stream falls at now.t, and both histories restart because sample indexes
                // count from there again.
                m_stream.running = true;
                m_stream.rate = timer_clock / req.wValue;
                m_stream.t0 = now.t;
                ++m_stream.generation;
                m_history.restart();
                driven.restart();
                return 0;
            }
            break;
        case 0x65: // set-up settings: accepted, no effect on the model
            if (!out)
                break;
            return 0;
        default: break;
        }
        return LIBUSB_ERROR_PIPE;
    }

    void set_alt_setting(int, int, const BusTime&) override {}
    StreamState stream(const BusTime&) const override { return m_stream; }
    // No alternate setting has to be selected before bulk transfers, so set_alt_setting() has
    // nothing to store.
    bool bulk_ready() const override { return true; }

    // The sizes follow from the layouts: 4 header bytes plus 10 samples of 6 bytes make 64 in, and
    // 2 mode bytes plus 10 samples of 3 bytes make 32 out. Change them together with the offsets
    // in consume_out() and produce_in().
    unsigned in_packet_bytes() const override { return in_packet_size; }
    unsigned in_packet_samples() const override { return packet_samples; }
    unsigned out_packet_bytes() const override { return out_packet_size; }
    unsigned out_packet_samples() const override { return packet_samples; }

    void consume_out(const unsigned char* buf, size_t len, uint64_t first_sample) override
    {
        // Only whole packets are decoded; a shorter tail is ignored.
        for (size_t p = 0; p < len / out_packet_size; ++p) {
            const unsigned char* packet = buf + p * out_packet_size;
            for (unsigned i = 0; i < packet_samples; ++i) {
                const unsigned char* s = packet + 2 + 3 * i; // al, bl, bh_ah
                OutSample o;
                o.valid = true;
                // A packet has one mode byte per channel, copied to each of its ten samples so
                // that a mode change takes effect exactly where the packet's samples are played.
                o.mode[0] = packet[0];
                o.mode[1] = packet[1];
                // The third byte holds both high nibbles, channel A's in the low half: bytes 34 78
                // 52 (hex) give A = 0x234 and B = 0x578.
                o.code[0] = uint16_t(s[0] | (s[2] & 0x0F) << 8);
                o.code[1] = uint16_t(s[1] | (s[2] >> 4) << 8);
                m_history.put(first_sample + p * packet_samples + i, o);
            }
        }
    }

    // Expects first_sample on a packet boundary, a multiple of 10, since the packet number is
    // found by division.
    void produce_in(unsigned char* buf, size_t len, uint64_t first_sample) override
    {
        for (size_t p = 0; p < len / in_packet_size; ++p) {
            unsigned char* packet = buf + p * in_packet_size;
            const uint64_t index = first_sample / packet_samples + p;
            const uint64_t first = first_sample + p * packet_samples;
            // The ten samples are played once, in order, and kept, because the header needs the
            // first one's modes before the measurements are packed.
            OutSample played[packet_samples];
            for (unsigned i = 0; i < packet_samples; ++i)
                played[i] = m_history.play(first + i);
            packet[0] = played[0].mode[0];
            packet[1] = played[0].mode[1];
            // A drop is only reported: the flag is set, yet the packet is still sent with its
            // samples, and the numbering goes on.
            packet[2] = dropped(index) ? 1 : 0;
            // The counter byte wraps, so packet 256 carries 0 again.
            packet[3] = uint8_t(index);
            for (unsigned i = 0; i < packet_samples; ++i) {
                const OutSample& o = played[i];
                int16_t raw[2][2];
                for (unsigned ch = 0; ch < 2; ++ch) {
                    Measured m = channel(ch, o, first + i);
                    // Undoes the host's decoding, which adds the offset back: 2.5 V is 1024
                    // counts, and with an offset of 3 the code sent is 1021. Clamping comes last,
                    // so the offset cannot push a code out of 12 bits.
                    raw[ch][0] = clamp12(std::round(m.v / volts_per_count) - m_cal.offset[ch][0]);
                    raw[ch][1] =
                        clamp12(std::round(m.i / m_cal.amps_per_count[ch]) - m_cal.offset[ch][1]);
                }
                unsigned char* s = packet + 4 + 6 * i;
                for (unsigned ch = 0; ch < 2; ++ch, s += 3) {
                    // Masking keeps the 12-bit two's complement form: -2 becomes 0xFFE, sent as
                    // low byte 0xFE and high nibble 0xF.
                    const unsigned v = uint16_t(raw[ch][0]) & 0xFFF,
                                   c = uint16_t(raw[ch][1]) & 0xFFF;
                    s[0] = uint8_t(v);                      // avl / bvl
                    s[1] = uint8_t(c);                      // ail / bil
                    s[2] = uint8_t(v >> 8 | (c >> 8) << 4); // aih_avh / bih_bvh
                }
            }
        }
    }

    bool set(const std::string& key, const std::string& value) override
    {
        // Load and record settings return early, as they do not touch the calibration reply.
        if (Loads::knows(key))
            return m_loads.set(key, value);
        if (key == "record")
            return driven.set(value);
        // Each helper returns false both for a key it does not know and for a bad value. A bad
        // value is then offered to the other helpers, which do not know the key, so the result is
        // still false.
        if (!set_identity(key, value) && !set_record(key, value) && !set_fault(key, value))
            return false;
        m_cal = interpret(calibration_reply());
        return true;
    }

    uint64_t out_shift() const override { return m_history.shift(); }
    uint64_t out_held() const override { return m_history.held(); }

    uint16_t vendor_id() const override { return m_vid; }
    uint16_t product_id() const override { return m_pid; }
    const std::string& serial() const override { return m_serial; }

private:
    bool set_identity(const std::string& key, const std::string& value)
    {
        if (key == "serial") {
            if (value.empty() || value.size() > 40)
                return false;
            m_serial = value;
            return true;
        }
        if (key == "hw" || key == "fw" || key == "git") {
            (key == "hw" ? m_hw : key == "fw" ? m_fw : m_git) = value;
            return true;
        }
        uint64_t n = 0;
        if (key == "vid" || key == "pid") {
            if (!parse_uint(value, 0xFFFF, &n))
                return false;
            (key == "vid" ? m_vid : m_pid) = uint16_t(n);
            return true;
        }
        // These two values are only reported in the descriptor; the start request does not check
        // periods against them.
        if (key == "min_per" || key == "per_ns") {
            if (!parse_uint(value, 0xFF, &n))
                return false;
            (key == "min_per" ? m_min_per : m_per_ns) = uint8_t(n);
            return true;
        }
        if (key == "descriptor") {
            if (value != "0" && value != "1")
                return false;
            m_descriptor = value == "1";
            return true;
        }
        return false;
    }

    // The calibration reply and the fields of the built-in record.
    bool set_record(const std::string& key, const std::string& value)
    {
        uint64_t n = 0;
        // The kind selects what calibration_reply() sends. The magic, gain, flags and offsets
        // settings go into the built-in record only, so they have no effect while the kind is none
        // or bytes, but are kept for a return to default.
        if (key == "cal") {
            if (value == "default" || value == "none") {
                m_cal_kind = value == "default" ? CalKind::builtin : CalKind::none;
                return true;
            }
            if (!parse_hex(value, &m_cal_bytes))
                return false;
            m_cal_kind = CalKind::bytes;
            return true;
        }
        if (key == "magic") {
            if (!parse_uint(value, 0xFFFFFFFF, &n))
                return false;
            m_magic = uint32_t(n);
            return true;
        }
        if (key == "gain_a" || key == "gain_b") {
            // A gain of 0 would make every current infinite.
            if (!parse_uint(value, 0xFFFFFFFF, &n) || n == 0)
                return false;
            m_gain[key == "gain_a" ? 0 : 1] = uint32_t(n);
            return true;
        }
        if (key == "flags") {
            if (!parse_uint(value, 0xFF, &n))
                return false;
            m_flags = uint8_t(n);
            return true;
        }
        if (key == "offsets") {
            // Collected locally first, so a list refused halfway leaves the earlier offsets in
            // place.
            int8_t offsets[4];
            size_t start = 0;
            for (int k = 0; k < 4; ++k) {
                size_t comma = value.find(',', start);
                // The first three numbers must be followed by a comma and the fourth must not,
                // which admits exactly four: "1,-2,0,5" passes, while "1,2,3" fails at k = 2.
                if ((k < 3) != (comma != std::string::npos))
                    return false;
                int64_t v = 0;
                // For the last number comma is npos, so the length is huge and substr() takes the
                // rest of the text.
                if (!parse_int(value.substr(start, comma - start), -128, 127, &v))
                    return false;
                offsets[k] = int8_t(v);
                start = comma + 1;
            }
            std::memcpy(m_offsets, offsets, sizeof offsets);
            return true;
        }
        return false;
    }

    // drop=N flags the Nth IN packet of each stream (0 = the first), drop_every=K every Kth;
    // "off" (or -1, 0 for drop_every) ends either.
    bool set_fault(const std::string& key, const std::string& value)
    {
        const bool off = value == "off" || value == "none";
        uint64_t n = 0;
        if (key == "drop") {
            if (off || value == "-1")
                m_drop = -1;
            else if (parse_uint(value, INT64_MAX, &n))
                m_drop = int64_t(n);
            else
                return false;
            return true;
        }
        if (key == "drop_every") {
            if (off)
                m_drop_every = 0;
            else if (parse_uint(value, UINT64_MAX, &n))
                m_drop_every = n;
            else
                return false;
            return true;
        }
        return false;
    }

    bool dropped(uint64_t index) const
    {
        // The sign is tested before the cast, which would turn -1 into a huge index. Every Kth
        // counts from one: drop_every=4 flags indexes 3, 7, 11.
        return (m_drop >= 0 && index == uint64_t(m_drop)) ||
               (m_drop_every > 0 && (index + 1) % m_drop_every == 0);
    }

    // The one source of the record, used for the host's request and for m_cal, so the two agree.
    // The offsets written here must match those read in interpret().
    std::vector<unsigned char> calibration_reply() const
    {
        if (m_cal_kind == CalKind::none)
            return {};
        if (m_cal_kind == CalKind::bytes)
            return m_cal_bytes;
        // The vector starts zeroed, so bytes not set below go out as 0. The record type must be at
        // least 25 bytes long for the flags at offset 24.
        std::vector<unsigned char> r(sizeof(ivx::EEPROM_cal));
        put_le32(&r[0], m_magic);
        for (int k = 0; k < 4; ++k)
            r[4 + k] = uint8_t(m_offsets[k]);
        put_le16(&r[8], builtin_dac200);
        put_le16(&r[10], builtin_dac200);
        put_le16(&r[12], builtin_dac400);
        put_le16(&r[14], builtin_dac400);
        put_le32(&r[16], m_gain[0]);
        put_le32(&r[20], m_gain[1]);
        r[24] = m_flags;
        return r;
    }

    // 0,0 lifts the limit to 2 A; the record's 400 mA codes select 400 mA; any other codes
    // give 200 mA (without a record the host sends the same codes for 200 and 400 mA).
    void set_current_limit(int16_t a, int16_t b)
    {
        // With the built-in record, 1297,1297 selects 0.4 A and 1719,1719 selects 0.2 A. Without a
        // record both code pairs are 1719,1719, and the inequality test makes that 0.2 A.
        if (a == 0 && b == 0)
            m_i_limit = 2.0;
        else if (a == m_cal.dac400[0] && b == m_cal.dac400[1] &&
                 (a != m_cal.dac200[0] || b != m_cal.dac200[1]))
            m_i_limit = 0.4;
        else
            m_i_limit = 0.2;
    }

    // Measures one channel at one sample instant. Time is computed from the index and not
    // accumulated, so rounding errors do not build up over a long stream; rate and t0 must come
    // from a start request.
    Measured channel(unsigned ch, const OutSample& o, uint64_t index)
    {
        uint16_t code = o.code[ch];
        const double period = 1.0 / m_stream.rate;
        const double t = m_stream.t0 + double(index) * period;
        Mode mode = Mode::high_z;
        double forced = 0.0;
        if (o.mode[ch] == mode_svmi) {
            mode = Mode::svmi;
            // Code 0 forces 0 V and code 4095 forces 5 V.
            forced = code * 5.0 / 4095.0;
        } else if (o.mode[ch] == mode_simv) {
            mode = Mode::simv;
            // The code spans -1.25 to +1.25 before the gain divides it, so gain 315000 gives about
            // -0.397 A at code 0 and +0.397 A at code 4095.
            forced = (code * 2.5 / 4095.0 - 1.25) / (m_cal.gain[ch] / gain_scale);
        }
        // High-impedance samples are recorded too, with a forced value of 0.
        driven.put(index, ch, mode, forced);
        return m_loads.measure(ch, mode, forced, m_i_limit, t, period);
    }

    // Leading numbers of "MAJOR.MINOR" of the firmware text, 0 where there is none.
    unsigned char version_part(int part) const
    {
        // For "1.2" part 0 reads 1 and part 1 reads 2; reading stops at the first non-digit, so
        // "1.2.3" gives the same. The v < 256 test ends long digit runs before v could overflow.
        size_t pos = 0;
        if (part == 1) {
            pos = m_fw.find('.');
            if (pos == std::string::npos)
                return 0;
            ++pos;
        }
        unsigned v = 0;
        for (; pos < m_fw.size() && std::isdigit(static_cast<unsigned char>(m_fw[pos])) && v < 256;
             ++pos)
            v = v * 10 + unsigned(m_fw[pos] - '0');
        return uint8_t(v);
    }

    enum class CalKind { builtin, none, bytes };
    // These differ from each other so that a host reading the built-in record can ask for 400 mA
    // distinctly.
    static constexpr int16_t builtin_dac200 = 1719;
    static constexpr int16_t builtin_dac400 = 1297;

    std::string m_serial;
    std::string m_hw = "1";
    std::string m_fw = "1.2";
    std::string m_git = "0123abc";
    uint16_t m_vid = HERON_VENDOR_ID;
    uint16_t m_pid = HERON_PRODUCT_ID;
    bool m_descriptor = true;
    uint8_t m_min_per = 50;
    uint8_t m_per_ns = 250;

    CalKind m_cal_kind = CalKind::builtin;
    std::vector<unsigned char> m_cal_bytes;
    uint32_t m_magic = ivx::HERON_cal_magic;
    uint32_t m_gain[2] = {default_gain, default_gain};
    int8_t m_offsets[4] = {0, 0, 0, 0}; // AV, AI, BV, BI
    // Only passed on in the record; the model's own limit is m_i_limit, which set_current_limit()
    // changes.
    uint8_t m_flags = 1;                // start with the 200 mA limit
    Calibration m_cal;                  // what the host makes of the reply above

    double m_i_limit = 0.2;
    // Negative means no single packet is flagged; 0 would flag the first.
    int64_t m_drop = -1;
    uint64_t m_drop_every = 0;
    Loads m_loads;
    StreamState m_stream;
    OutHistory m_history;
};

} // namespace

// The class is local to this source, so callers reach it only through the Model interface.
std::unique_ptr<Model> make_heron_model()
{
    return std::make_unique<HeronModel>();
}

} // namespace ivxsim
