// The HERON driver: 12-bit converters, 10-sample packets, a stored calibration record and a
// settable current limit. Control and calibration first, streaming after. The wire records
// are packed little-endian structs; the code conversions are free functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bulk_run.hpp"
#include "internal.hpp"
#include "libivx.hpp"

namespace ivx {

extern const sl_device_info heron_info;
extern const sl_channel_info heron_channel_info[2];
extern const sl_signal_info heron_signal_info[2];

// Written by the instrument's firmware at the start of a stored calibration record.
constexpr uint32_t HERON_cal_magic = 0x4c414349; // "ICAL" in little-endian bytes

#pragma pack(push, 1)
struct HERON_version_descriptor {
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t flags;
    uint8_t per_ns;
    uint8_t min_per;
};
static_assert(sizeof(HERON_version_descriptor) == 5, "version descriptor is 5 bytes");
static_assert(offsetof(HERON_version_descriptor, version_minor) == 1 &&
                  offsetof(HERON_version_descriptor, flags) == 2 &&
                  offsetof(HERON_version_descriptor, per_ns) == 3 &&
                  offsetof(HERON_version_descriptor, min_per) == 4,
              "version descriptor layout");

struct EEPROM_cal {
    uint32_t magic;
    int8_t offset_a_v;
    int8_t offset_a_i;
    int8_t offset_b_v;
    int8_t offset_b_i;
    int16_t dac200_a;
    int16_t dac200_b;
    int16_t dac400_a;
    int16_t dac400_b;
    uint32_t current_gain_a;
    uint32_t current_gain_b;
    uint8_t flags;
};
static_assert(sizeof(EEPROM_cal) == 25, "calibration record is 25 bytes");
static_assert(offsetof(EEPROM_cal, magic) == 0 && offsetof(EEPROM_cal, offset_a_v) == 4 &&
                  offsetof(EEPROM_cal, offset_a_i) == 5 && offsetof(EEPROM_cal, offset_b_v) == 6 &&
                  offsetof(EEPROM_cal, offset_b_i) == 7 && offsetof(EEPROM_cal, dac200_a) == 8 &&
                  offsetof(EEPROM_cal, dac200_b) == 10 && offsetof(EEPROM_cal, dac400_a) == 12 &&
                  offsetof(EEPROM_cal, dac400_b) == 14 &&
                  offsetof(EEPROM_cal, current_gain_a) == 16 &&
                  offsetof(EEPROM_cal, current_gain_b) == 20 && offsetof(EEPROM_cal, flags) == 24,
              "calibration record layout");

// v - 4096 for v above 0x7FF. Inline with the accessors below: they run four times per
// sample on the event thread.
inline int16_t signextend12(uint16_t v)
{
    return static_cast<int16_t>(v > 0x7FF ? v - 4096 : v);
}

// A 12-bit quantity whose high nibble (0..15) sits in bits 8-11, sign-extended there, and
// whose low byte is merged in after: signextend12(high_nibble << 8) | low. The low byte lies
// below the bits the sign extension changes, so that is the 12-bit two's complement number
// high_nibble << 8 | low (-2048..2047), formed here without a branch and as an int, which the
// decode, four times per sample on the event thread, goes on with at once.
inline int merge12(uint8_t high_nibble, uint8_t low)
{
    return static_cast<int>(((high_nibble << 8) | low) ^ 0x800) - 0x800;
}

struct IN_sample {
    uint8_t avl;
    uint8_t ail;
    uint8_t aih_avh;
    uint8_t bvl;
    uint8_t bil;
    uint8_t bih_bvh;
    int16_t av() const { return static_cast<int16_t>(merge12(aih_avh & 0x0F, avl)); }
    int16_t ai() const { return static_cast<int16_t>(merge12(aih_avh >> 4, ail)); }
    int16_t bv() const { return static_cast<int16_t>(merge12(bih_bvh & 0x0F, bvl)); }
    int16_t bi() const { return static_cast<int16_t>(merge12(bih_bvh >> 4, bil)); }
};
static_assert(sizeof(IN_sample) == 6, "IN sample is 6 bytes");
static_assert(offsetof(IN_sample, avl) == 0 && offsetof(IN_sample, ail) == 1 &&
                  offsetof(IN_sample, aih_avh) == 2 && offsetof(IN_sample, bvl) == 3 &&
                  offsetof(IN_sample, bil) == 4 && offsetof(IN_sample, bih_bvh) == 5,
              "IN sample layout");

struct IN_packet {
    uint8_t mode_a;
    uint8_t mode_b;
    uint8_t flags; // bit 0: the instrument dropped a packet
    uint8_t mode_seq;
    IN_sample data[10];
};
static_assert(sizeof(IN_packet) == 64, "IN packet is 64 bytes");
static_assert(offsetof(IN_packet, mode_a) == 0 && offsetof(IN_packet, mode_b) == 1 &&
                  offsetof(IN_packet, flags) == 2 && offsetof(IN_packet, mode_seq) == 3 &&
                  offsetof(IN_packet, data) == 4,
              "IN packet layout");

struct OUT_sample {
    uint8_t al;
    uint8_t bl;
    uint8_t bh_ah;
    void pack(uint16_t a, uint16_t b)
    {
        al = static_cast<uint8_t>(a & 0xFF);
        bl = static_cast<uint8_t>(b & 0xFF);
        bh_ah = static_cast<uint8_t>(((a >> 8) & 0x0F) | (((b >> 8) & 0x0F) << 4));
    }
};
static_assert(sizeof(OUT_sample) == 3, "OUT sample is 3 bytes");
static_assert(offsetof(OUT_sample, al) == 0 && offsetof(OUT_sample, bl) == 1 &&
                  offsetof(OUT_sample, bh_ah) == 2,
              "OUT sample layout");

struct OUT_packet {
    uint8_t mode_a;
    uint8_t mode_b;
    OUT_sample data[10];
};
static_assert(sizeof(OUT_packet) == 32, "OUT packet is 32 bytes");
static_assert(offsetof(OUT_packet, mode_a) == 0 && offsetof(OUT_packet, mode_b) == 1 &&
                  offsetof(OUT_packet, data) == 2,
              "OUT packet layout");
#pragma pack(pop)

// The stream's packets carry 10 samples of both channels.
constexpr unsigned HERON_samples_per_packet = 10;
// The calibration record's current gains are scaled by this: 315000 is a gain of 3.15.
constexpr double HERON_current_gain_scale = 100000.0;
inline double heron_gain_factor(uint32_t igain)
{
    return igain / HERON_current_gain_scale;
}

// Whole transfers, their packets back to back, as the completion path works them
// (heron_codec.cpp). What decoding applies, fixed for a transfer, per quantity (A voltage, A
// current, B voltage, B current): the calibration offset, the factor from counts to volts or
// amperes, and whether it is measured at all (the current of a disabled channel is exactly 0).
struct HERON_decoding {
    int offset[4];
    float factor[4];
    bool measured[4];
};
HERON_decoding heron_decoding(const EEPROM_cal& cal, uint32_t mode_a, uint32_t mode_b);
// The values of samples first .. first + count - 1 of one quantity, and those of all four
// quantities of the first `packets` packets, each quantity into its own array (which must
// not overlap).
void heron_decode(const unsigned char* transfer, const HERON_decoding& d, unsigned quantity,
                  size_t first, size_t count, value_t* out);
void heron_decode_packets(const unsigned char* transfer, const HERON_decoding& d, uint32_t packets,
                          value_t* const out[4]);
// The output codes of n values forced in `mode`: volts in SVMI; amperes in SIMV, limited to
// +-limit and scaled by the channel's current gain factor; 0 in any other mode.
void heron_encode(uint32_t mode, const value_t* values, size_t n, float limit, double gain,
                  uint16_t* codes);
// `packets` OUT packets of the two modes from 10 codes of each channel per packet.
void heron_put_packets(unsigned char* transfer, uint32_t packets, uint32_t mode_a, uint32_t mode_b,
                       const uint16_t* a, const uint16_t* b);

class HERON_Device : public Device, public BulkDriver {
public:
    HERON_Device(Session* session, libusb_device* device);
    ~HERON_Device() override;

    const sl_device_info* info() const override;
    const sl_channel_info* channel_info(unsigned channel) const override;
    Signal* signal(unsigned channel, unsigned signal) override;
    int set_mode(unsigned chan, unsigned mode) override;
    int get_default_rate() override;

    RateRange rate_range() const override;
    double actual_rate(uint64_t rate) const override;
    bool value_range(unsigned channel, unsigned mode, ValueRange& range) const override;
    LimitChoices current_limit_choices() const override;
    unsigned current_limit() const override;
    int select_current_limit(unsigned milliamperes) override;
    size_t samples_per_transfer() const override;
    unsigned mode(unsigned channel) const override;

    void read_calibration();
    void set_current_limit(unsigned mode);

    // Streaming internals, public so that tests and benchmarks can drive one transfer.
    // All run with m_state held; the run itself is m_run's. The per-transfer work
    // (encode_out, fill_out_transfer, handle_in_transfer) is in heron_codec.cpp.
    void in_completion(libusb_transfer* t) { m_run.in_completion(t); }
    void out_completion(libusb_transfer* t) { m_run.out_completion(t); }
    bool submit_out_transfer(libusb_transfer* t) { return m_run.submit_out(t); }
    bool submit_in_transfer(libusb_transfer* t) { return m_run.submit_in(t); }
    void handle_in_transfer(libusb_transfer* t) override;
    uint16_t encode_out(unsigned chan, uint32_t igain);
    // Fills a whole OUT transfer from the sources (what submit_out_transfer sends).
    void fill_out_transfer(libusb_transfer* t) override;
    void submission_refused(bool in, int code) override;
    void filled(sample_t first) override;
    size_t take_output_events(OutputEvent* out, size_t max) override
    {
        return m_run.take_events(out, max);
    }
    uint64_t output_underruns() const override { return m_run.underruns(); }

    // The driver's own identity strings; they hide the base's fixed fields inside the
    // driver and serve only the start-up report and the firmware test.
    std::string m_hw_version;
    std::string m_fw_version;
    std::string m_git_version;
    uint32_t m_packets_per_transfer = 0;
    BulkRun m_run;
    Transfers& m_in_transfers; // m_run's pools
    Transfers& m_out_transfers;
    EEPROM_cal m_cal{};
    uint32_t m_current_limit = 0;
    int32_t m_min_per = 100;
    int32_t m_xmega_per = 0;
    Signal m_signals[2][2];
    std::atomic<uint32_t> m_mode[2];
    // The modes of the last filled transfer, and of the one before (~0u: none yet this run).
    uint32_t m_fill_mode[2] = {0, 0};
    uint32_t m_filled_mode[2] = {~0u, ~0u};

protected:
    int init() override;
    int added() override;
    int removed() override;
    void configure(uint64_t rate) override;
    int on() override;
    int off() override;
    void start_run(sample_t nsamples) override;
    void cancel() override;

private:
    // set_current_limit with the request's result: 0, its negative libusb code, or
    // LIBUSB_ERROR_INVALID_PARAM for a limit the instrument does not offer.
    int send_current_limit(unsigned mode);
    // The timer period in clock ticks that configure sets for `rate`; *too_slow: the rate
    // lies below the longest period the timer request carries.
    int32_t period_for(uint64_t rate, bool* too_slow = nullptr) const;
};

} // namespace ivx
