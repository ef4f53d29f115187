// The WREN driver: 16-bit converters, 256-sample packets, three firmware families. Control
// (identity, modes, switching, start-frame sync) comes first, streaming after. The packet
// layouts and code conversions are free functions with no state, so tests and benchmarks
// call them directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "bulk_run.hpp"
#include "internal.hpp"
#include "libivx.hpp"
#include "thread_safety.hpp"

namespace ivx {

extern const sl_device_info wren_info;
extern const sl_channel_info wren_channel_info[2];
extern const sl_signal_info wren_signal_info[2];

// Packet layout of a firmware family: interleaved for versions starting with "2.",
// block for every other.
enum class WrenLayout { block, interleaved };

WrenLayout wren_layout(const char* fw_version);
// 3 MHz for exactly "023314a*", else 48 MHz.
double wren_timer_clock(const char* fw_version);

// The stream's packets: 256 samples of both channels, 1024 bytes out and 2048 in.
constexpr uint32_t wren_chunk_size = 256;
constexpr uint32_t wren_out_packet_size = 1024;
constexpr uint32_t wren_in_packet_size = 2048;

// Code conversions (wren_codec.cpp).
uint16_t wren_voltage_code(float volts);   // SVMI output code, clamped to 0..5 V
uint16_t wren_current_code(float amperes); // SIMV output code, clamped to +-0.2 A
float wren_decode_voltage(uint16_t code);
float wren_decode_current(uint16_t code);

// Sample i (0..255) of one packet; codes travel most significant byte first.
void wren_put_out(unsigned char* packet, WrenLayout layout, unsigned i, uint16_t a, uint16_t b);
// The four codes of sample i: A voltage, A current, B voltage, B current.
void wren_get_in(const unsigned char* packet, WrenLayout layout, unsigned i, uint16_t codes[4]);

// Whole transfers, their packets back to back, as the completion path works them. The values
// of samples first .. first + count - 1 of one quantity (0 A voltage, 1 A current, 2 B
// voltage, 3 B current), and those of all four quantities of the first `packets` packets,
// each quantity into its own array (which must not overlap).
void wren_decode(const unsigned char* transfer, WrenLayout layout, unsigned quantity, size_t first,
                 size_t count, value_t* out);
void wren_decode_packets(const unsigned char* transfer, WrenLayout layout, uint32_t packets,
                         value_t* const out[4]);
// The output codes of n values forced in `mode`: volts in SVMI, amperes in SIMV; a mode that
// forces nothing gives its fixed code.
void wren_encode(uint32_t mode, const value_t* values, size_t n, uint16_t* codes);
// One OUT packet from the 256 codes of each channel.
void wren_put_packet(unsigned char* packet, WrenLayout layout, const uint16_t* a,
                     const uint16_t* b);

// The driver-wide start frame, one for every WREN of the process (written by sync, sent by
// start_run). A read-only view for tests.
uint16_t wren_sof_start();

class WREN_Device : public Device, public BulkDriver {
public:
    WREN_Device(Session* session, libusb_device* device);
    ~WREN_Device() override;

    const sl_device_info* info() const override;
    const sl_channel_info* channel_info(unsigned channel) const override;
    Signal* signal(unsigned channel, unsigned signal) override;
    int set_mode(unsigned chan, unsigned mode) override;
    int get_default_rate() override;
    void sync() override;

    RateRange rate_range() const override;
    double actual_rate(uint64_t rate) const override;
    bool value_range(unsigned channel, unsigned mode, ValueRange& range) const override;
    size_t samples_per_transfer() const override;
    unsigned mode(unsigned channel) const override;

    // Streaming internals, public so that tests and benchmarks can drive one transfer.
    // All run with m_state held; the run itself is m_run's. The per-transfer work
    // (encode_out, fill_out_transfer, handle_in_transfer) is in wren_codec.cpp.
    void in_completion(libusb_transfer* t) { m_run.in_completion(t); }
    void out_completion(libusb_transfer* t) { m_run.out_completion(t); }
    bool submit_out_transfer(libusb_transfer* t) { return m_run.submit_out(t); }
    bool submit_in_transfer(libusb_transfer* t) { return m_run.submit_in(t); }
    void handle_in_transfer(libusb_transfer* t) override;
    uint16_t encode_out(unsigned chan);
    // Fills a whole OUT transfer from the sources (what submit_out_transfer sends).
    void fill_out_transfer(libusb_transfer* t) override;
    void filled(sample_t first) override;
    void stream_reached(sample_t measured) override;
    // Event-handling thread: a mode request of a run came back.
    void mode_completion(libusb_transfer* t);
    size_t take_output_events(OutputEvent* out, size_t max) override;
    uint64_t output_underruns() const override { return m_run.underruns(); }

    uint32_t m_packets_per_transfer = 0;
    // Period value (half the timer-clock ticks of one sample period) of this device's own
    // clock: written by configure, sent by start_run.
    int32_t m_sam_per = 0;
    BulkRun m_run;
    Transfers& m_in_transfers; // m_run's pools
    Transfers& m_out_transfers;
    Signal m_signals[2][2];
    std::atomic<uint32_t> m_mode[2];
    // A mode change while a run streams (under m_switch_lock, taken after m_state): the mode
    // the fills encode is m_mode; the instrument's is m_instrument_mode, asked for by the two
    // requests.
    struct Switch {
        uint32_t target = DISABLED; // the mode the client chose last
        bool armed = false;         // `from` is known: the first sample encoded for target
        sample_t from = 0;
        uint32_t asked = DISABLED; // the mode of the requests in flight
        unsigned busy = 0;         // requests in flight
        int result = 0;            // the first failure of the requests last sent
        bool taken = false;        // the instrument took taken_mode at taken_at, not yet published
        uint32_t taken_mode = DISABLED;
        sample_t taken_at = 0;
        libusb_transfer* requests[2] = {nullptr, nullptr};
        unsigned char setup[2][LIBUSB_CONTROL_SETUP_SIZE] = {};
    };
    Mutex m_switch_lock;
    Switch m_switch[2] GUARDED_BY(m_switch_lock);
    uint32_t m_instrument_mode[2] GUARDED_BY(m_switch_lock) = {DISABLED, DISABLED};
    uint32_t m_fill_mode[2] = {DISABLED, DISABLED}; // of the last filled transfer (m_state)
    std::condition_variable m_switched;             // a Switch's requests came back
    // Set by sync for the start_run that follows it, which takes it back: only a device
    // synchronised with others waits for the shared start frame. Client's thread.
    bool m_synced = false;
    // Packet layout of this device's firmware family; set by configure.
    WrenLayout m_layout = WrenLayout::block;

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
    bool switch_while_running(unsigned chan, unsigned mode, int& result) EXCLUDES(m_switch_lock);
    int request_mode(unsigned chan, uint32_t mode) REQUIRES(m_switch_lock);
    void wait_idle(UniqueLock& hold, Switch& s) REQUIRES(m_switch_lock);
    void publish_taken() REQUIRES(m_switch_lock);
    uint16_t encode(unsigned chan, uint32_t mode); // encode_out's body (wren_codec.cpp)
};

} // namespace ivx
