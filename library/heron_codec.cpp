// The HERON's sample codec: 12-bit output codes from the channels' sources and calibrated
// values from the 12-bit input codes, for whole transfers between the bulk buffers and the
// signals (the fill of an OUT transfer, the decode of an IN transfer), which the run core
// calls with the device's m_state held. Built for speed (library/CMakeLists.txt).
#include <algorithm>
#include <cstring>

#include "device_heron.hpp"

namespace ivx {

namespace {

constexpr unsigned per_packet = HERON_samples_per_packet;
// Packets whose values a fill takes from the sources at a time.
constexpr unsigned chunk_packets = 25;

// Truncation toward zero, limited to 0..4095. Clamping before the conversion gives the same
// codes as truncating and then clamping, and keeps a NaN from a source from reaching an
// undefined conversion.
inline uint16_t code12(double code)
{
    if (!(code >= 0.0))
        return 0;
    if (code >= 4096.0)
        return 0xFFF;
    return static_cast<uint16_t>(static_cast<int32_t>(code));
}

// SVMI: v * 4095 / 5.0, the product v * 4095 taken in single precision. Its fifth is a whole
// number or lies at least 2^-12 / 5 away from one (a float below 20476 is a multiple of 2^-12
// at least), far more than the last-bit difference between dividing by 5.0 and multiplying
// by 0.2, so both truncate to the same code; a check over every float of 0..5 agrees.
inline uint16_t voltage_code(float volts)
{
    const float v = constrain(volts, 0.0f, 5.0f);
    return code12(v * 4095 * 0.2);
}

// SIMV: (i * gain + 1.25) * 4095 / 2.5 with i limited to +-limit amperes; the limit and the
// gain factor stay the same for a whole transfer.
inline uint16_t current_code(float amperes, float limit, double gain)
{
    const float i = constrain(amperes, -limit, limit);
    return code12((i * gain + 1.25) * 4095 / 2.5);
}

inline float current_bound(uint32_t limit_ma)
{
    return static_cast<float>(limit_ma / 1000.0);
}

// encode_out's body for a channel (its two signals) in `mode`: asks the source only in the
// mode that forces it, so a disabled channel's waveform does not advance.
inline uint16_t encode(Signal (&channel)[2], uint32_t mode, float limit, double gain)
{
    switch (mode) {
    case SVMI: return voltage_code(channel[0].get_sample());
    case SIMV: return current_code(channel[1].get_sample(), limit, gain);
    default: return 0;
    }
}

inline const IN_packet* in_packet(const unsigned char* transfer, size_t p)
{
    return reinterpret_cast<const IN_packet*>(transfer + p * sizeof(IN_packet));
}

// Quantity k of one sample, as its 12-bit count.
inline int16_t raw(const IN_sample& s, unsigned k)
{
    switch (k) {
    case 0: return s.av();
    case 1: return s.ai();
    case 2: return s.bv();
    default: return s.bi();
    }
}

// The value of a count: the sum of offset and count formed as an integer, the product rounded
// to value_t.
inline value_t calibrated(int offset, int count, float factor)
{
    return (offset + count) * factor;
}

// All four quantities of every sample of `packets` packets; whether each channel measures its
// current is a template argument, so that the loop holds no test.
template <bool a_current, bool b_current>
void decode_packets(const unsigned char* __restrict buf, uint32_t packets, const HERON_decoding& d,
                    value_t* __restrict av, value_t* __restrict ai, value_t* __restrict bv,
                    value_t* __restrict bi)
{
    const int oav = d.offset[0], oai = d.offset[1], obv = d.offset[2], obi = d.offset[3];
    const float fav = d.factor[0], fai = d.factor[1], fbv = d.factor[2], fbi = d.factor[3];
    for (uint32_t p = 0; p < packets; ++p) {
        const IN_packet* __restrict pkt = in_packet(buf, p);
        // Unrolled, the samples of a packet convert four at a time.
#pragma GCC unroll 10
        for (unsigned i = 0; i < per_packet; ++i) {
            const IN_sample& s = pkt->data[i];
            // The accessors' counts, kept as ints: their int16_t would cost a conversion each.
            av[i] = calibrated(oav, merge12(s.aih_avh & 0x0F, s.avl), fav);
            ai[i] = a_current ? calibrated(oai, merge12(s.aih_avh >> 4, s.ail), fai) : 0.0f;
            bv[i] = calibrated(obv, merge12(s.bih_bvh & 0x0F, s.bvl), fbv);
            bi[i] = b_current ? calibrated(obi, merge12(s.bih_bvh >> 4, s.bil), fbi) : 0.0f;
        }
        av += per_packet;
        ai += per_packet;
        bv += per_packet;
        bi += per_packet;
    }
}

} // namespace

// ---- whole transfers (pure) ----

HERON_decoding heron_decoding(const EEPROM_cal& cal, uint32_t mode_a, uint32_t mode_b)
{
    const float v_factor = 0.00244140625f; // 10 / 4096
    return {
        {cal.offset_a_v, cal.offset_a_i, cal.offset_b_v, cal.offset_b_i},
        {v_factor, static_cast<float>(0.001220703125 / heron_gain_factor(cal.current_gain_a) / 2.0),
         v_factor,
         static_cast<float>(0.001220703125 / heron_gain_factor(cal.current_gain_b) / 2.0)},
        {true, mode_a != 0, true, mode_b != 0},
    };
}

void heron_decode(const unsigned char* transfer, const HERON_decoding& d, unsigned quantity,
                  size_t first, size_t count, value_t* out)
{
    if (!d.measured[quantity]) {
        std::fill(out, out + count, 0.0f);
        return;
    }
    const int offset = d.offset[quantity];
    const float factor = d.factor[quantity];
    while (count != 0) {
        const IN_packet* pkt = in_packet(transfer, first / per_packet);
        const size_t i = first % per_packet;
        const size_t run = std::min(count, per_packet - i);
        for (size_t j = 0; j < run; ++j)
            out[j] = calibrated(offset, raw(pkt->data[i + j], quantity), factor);
        first += run;
        count -= run;
        out += run;
    }
}

void heron_decode_packets(const unsigned char* transfer, const HERON_decoding& d, uint32_t packets,
                          value_t* const out[4])
{
    const bool a = d.measured[1], b = d.measured[3];
    auto decode = a ? (b ? decode_packets<true, true> : decode_packets<true, false>)
                    : (b ? decode_packets<false, true> : decode_packets<false, false>);
    decode(transfer, packets, d, out[0], out[1], out[2], out[3]);
}

void heron_encode(uint32_t mode, const value_t* values, size_t n, float limit, double gain,
                  uint16_t* codes)
{
    switch (mode) {
    case SVMI: encode_values(values, n, codes, voltage_code); return;
    case SIMV:
        encode_values(values, n, codes,
                      [limit, gain](value_t v) { return current_code(v, limit, gain); });
        return;
    default: std::fill(codes, codes + n, uint16_t(0));
    }
}

void heron_put_packets(unsigned char* transfer, uint32_t packets, uint32_t mode_a, uint32_t mode_b,
                       const uint16_t* a, const uint16_t* b)
{
    for (uint32_t p = 0; p < packets; ++p) {
        auto* pkt = reinterpret_cast<OUT_packet*>(transfer + p * sizeof(OUT_packet));
        pkt->mode_a = static_cast<uint8_t>(mode_a);
        pkt->mode_b = static_cast<uint8_t>(mode_b);
        for (unsigned i = 0; i < per_packet; ++i)
            pkt->data[i].pack(a[i], b[i]);
        a += per_packet;
        b += per_packet;
    }
}

// ---- whole transfers between the buffers and the signals (m_state held) ----

uint16_t HERON_Device::encode_out(unsigned chan, uint32_t igain)
{
    return encode(m_signals[chan], m_mode[chan].load(std::memory_order_relaxed),
                  current_bound(m_current_limit), heron_gain_factor(igain));
}

// The whole buffer is filled, also past the requested sample count. The modes are read once,
// so that a whole transfer follows one mode per channel. Each channel's values come from its
// source some packets at a time, its codes are computed once when they cannot change within
// the transfer, and a transfer of fixed codes is one packet repeated.
void HERON_Device::fill_out_transfer(libusb_transfer* t)
{
    const uint32_t mode[2] = {m_mode[0].load(std::memory_order_relaxed),
                              m_mode[1].load(std::memory_order_relaxed)};
    const float limit = current_bound(m_current_limit);
    const double gain[2] = {heron_gain_factor(m_cal.current_gain_a),
                            heron_gain_factor(m_cal.current_gain_b)};
    Signal* src[2];
    for (unsigned c = 0; c < 2; ++c)
        src[c] = mode[c] == SVMI ? &m_signals[c][0] : mode[c] == SIMV ? &m_signals[c][1] : nullptr;
    m_fill_mode[0] = mode[0];
    m_fill_mode[1] = mode[1];
    // The transfer's length says how many packets it carries this time.
    const uint32_t packets =
        std::min<uint32_t>(m_packets_per_transfer, static_cast<uint32_t>(std::max(t->length, 0)) /
                                                       uint32_t(sizeof(OUT_packet)));
    m_out_sampleno += uint64_t(packets) * per_packet;

    if (src[0] && src[1] && src[0]->source_is_callback() && src[1]->source_is_callback()) {
        // Two callables see the order of the packet: B, then A, sample by sample.
        for (uint32_t p = 0; p < packets; p++) {
            auto* pkt = reinterpret_cast<OUT_packet*>(t->buffer + p * sizeof(OUT_packet));
            pkt->mode_a = static_cast<uint8_t>(mode[0]);
            pkt->mode_b = static_cast<uint8_t>(mode[1]);
            for (OUT_sample& s : pkt->data) {
                const uint16_t b = encode(m_signals[1], mode[1], limit, gain[1]);
                s.pack(encode(m_signals[0], mode[0], limit, gain[0]), b);
            }
        }
        return;
    }
    constexpr size_t chunk = chunk_packets * per_packet;
    uint16_t codes[2][chunk];
    value_t values[chunk];
    bool fixed[2];
    for (unsigned c = 0; c < 2; ++c) {
        fixed[c] = !src[c] || src[c]->source_is_constant();
        if (fixed[c])
            std::fill(codes[c], codes[c] + chunk, encode(m_signals[c], mode[c], limit, gain[c]));
    }
    if (fixed[0] && fixed[1]) {
        if (packets == 0)
            return;
        heron_put_packets(t->buffer, 1, mode[0], mode[1], codes[0], codes[1]);
        for (uint32_t p = 1; p < packets; ++p)
            std::memcpy(t->buffer + p * sizeof(OUT_packet), t->buffer, sizeof(OUT_packet));
        return;
    }
    for (uint32_t p = 0; p < packets; p += chunk_packets) {
        const uint32_t q = std::min<uint32_t>(chunk_packets, packets - p);
        for (unsigned c : {1u, 0u}) {
            if (fixed[c])
                continue;
            src[c]->get_samples(values, size_t(q) * per_packet);
            heron_encode(mode[c], values, size_t(q) * per_packet, limit, gain[c], codes[c]);
        }
        heron_put_packets(t->buffer + p * sizeof(OUT_packet), q, mode[0], mode[1], codes[0],
                          codes[1]);
    }
}

void HERON_Device::handle_in_transfer(libusb_transfer* t)
{
    const HERON_decoding d = heron_decoding(m_cal, m_mode[0].load(std::memory_order_relaxed),
                                            m_mode[1].load(std::memory_order_relaxed));
    const sample_t before = m_in_sampleno.load(std::memory_order_relaxed);
    // Only the whole packets that arrived: the rest of the buffer holds an earlier
    // transfer's samples, or nothing initialised at all, and a run that lacks samples is
    // better reported short than filled with stale ones.
    const uint32_t arrived = std::min<uint32_t>(
        m_packets_per_transfer,
        static_cast<uint32_t>(std::max(t->actual_length, 0) / sizeof(IN_packet)));
    const size_t n = size_t(arrived) * per_packet;
    const unsigned char* buf = t->buffer;
    // The first packet of a run never warns.
    for (uint32_t p = 0; p < arrived; ++p)
        if ((in_packet(buf, p)->flags & 1) && (before != 0 || p != 0))
            say("Warning: dropped packet", LOG_WARNING);
    const bool blocks = deliver_blocks(
        m_signals, n, [&](value_t* const dst[4]) { heron_decode_packets(buf, d, arrived, dst); },
        [&](unsigned k, size_t first, size_t count, value_t* out) {
            heron_decode(buf, d, k, first, count, out);
        });
    if (blocks) {
        m_in_sampleno.store(before + n, std::memory_order_relaxed);
    } else {
        for (size_t s = 0; s < n; ++s) {
            const IN_sample& smp = in_packet(buf, s / per_packet)->data[s % per_packet];
            for (unsigned k = 0; k < 4; ++k)
                m_signals[k / 2][k % 2].put_sample(
                    d.measured[k] ? calibrated(d.offset[k], raw(smp, k), d.factor[k]) : 0.0f);
            m_in_sampleno.store(before + s + 1, std::memory_order_relaxed);
        }
    }
    in_block_done();
    m_session->progress();
}

} // namespace ivx
