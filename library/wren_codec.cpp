// The WREN's sample codec: the code conversions both ways, the two packet layouts, and whole
// transfers between the bulk buffers and the channels' signals (the fill of an OUT transfer,
// the decode of an IN transfer), which the run core calls with the device's m_state held.
// Built for speed (library/CMakeLists.txt): the loops over whole packets vectorise.
#include <algorithm>
#include <cstring>

#include "device_wren.hpp"

namespace ivx {

namespace {

const uint32_t chunk_size = wren_chunk_size;
const uint32_t out_packet_size = wren_out_packet_size;
const uint32_t in_packet_size = wren_in_packet_size;
const float current_limit = 0.2f;     // largest current magnitude a channel is asked to source
const uint16_t disabled_code = 26214; // high impedance: the code of 0 A

// Offsets of the codes of sample i within a packet: base[k] + stride * i.
struct Offsets {
    unsigned stride;
    unsigned base[4];
};
constexpr Offsets out_offsets[2] = {
    {2, {0, 512, 0, 0}}, // block: channel A in bytes 0..511, channel B in 512..1023
    {4, {0, 2, 0, 0}},   // interleaved: A, B per sample
};
constexpr Offsets in_offsets[2] = {
    {2, {0, 512, 1024, 1536}}, // block: AV, AI, BV, BI in four 512-byte runs
    {8, {0, 2, 4, 6}},         // interleaved: AV, AI, BV, BI per sample
};

inline const Offsets& offsets_of(const Offsets* table, WrenLayout layout)
{
    return table[layout == WrenLayout::interleaved ? 1 : 0];
}

inline void put_be16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline uint16_t get_be16(const unsigned char* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Truncation toward zero, limited to 0..65535; a NaN gives 0 rather than an undefined cast.
inline uint16_t code_from(double x)
{
    if (!(x >= 0.0))
        return 0;
    if (x >= 65535.0)
        return 65535;
    return static_cast<uint16_t>(x);
}

// The conversions themselves, file-local so that the loops inline them (the exported wren_*
// functions below could be interposed, and are called through the PLT).
//
// v * 65535 / 5 without the division: a float times 65535 is exact in double, and so is its
// fifth, v * 13107.
inline uint16_t voltage_code(float volts)
{
    double v = constrain(volts, 0, 5);
    return code_from(v * 13107.0);
}

inline uint16_t current_code(float amperes)
{
    double i = constrain(amperes, -current_limit, current_limit);
    return code_from((i * 1.6000000000000003 + 0.4) * 65536);
}

// code / 65535 * 5 and (code / 65535 * 0.4 - 0.195) * 1.25, with the divisions folded into
// constants: for every one of the 65536 codes the float result is the same (the codec tests
// check all of them), and the hot path decodes four codes per sample.
inline float decode_voltage(uint16_t code)
{
    return static_cast<float>(code * (5.0 / 65535));
}

inline float decode_current(uint16_t code)
{
    return static_cast<float>((code * (0.4 / 65535) - 0.195) * 1.25);
}

// All four quantities of every sample of `packets` packets, each into its own array. The
// layout is a template argument, so that the strides are constants of the loop.
template <WrenLayout layout>
void decode_packets(const unsigned char* __restrict buf, uint32_t packets, value_t* __restrict av,
                    value_t* __restrict ai, value_t* __restrict bv, value_t* __restrict bi)
{
    constexpr Offsets o = in_offsets[layout == WrenLayout::interleaved ? 1 : 0];
    for (uint32_t p = 0; p < packets; ++p) {
        const unsigned char* __restrict packet = buf + p * in_packet_size;
        for (unsigned i = 0; i < chunk_size; ++i) {
            const unsigned char* c = packet + o.stride * i;
            av[i] = decode_voltage(get_be16(c + o.base[0]));
            ai[i] = decode_current(get_be16(c + o.base[1]));
            bv[i] = decode_voltage(get_be16(c + o.base[2]));
            bi[i] = decode_current(get_be16(c + o.base[3]));
        }
        av += chunk_size;
        ai += chunk_size;
        bv += chunk_size;
        bi += chunk_size;
    }
}

// count codes of one quantity, `stride` bytes apart from c on.
template <unsigned stride, bool current>
void decode_run(const unsigned char* __restrict c, size_t count, value_t* __restrict out)
{
    for (size_t i = 0; i < count; ++i) {
        const uint16_t code = get_be16(c + stride * i);
        out[i] = current ? decode_current(code) : decode_voltage(code);
    }
}

template <WrenLayout layout>
void put_packet(unsigned char* __restrict packet, const uint16_t* __restrict a,
                const uint16_t* __restrict b)
{
    constexpr Offsets o = out_offsets[layout == WrenLayout::interleaved ? 1 : 0];
    for (unsigned i = 0; i < chunk_size; ++i) {
        put_be16(packet + o.base[0] + o.stride * i, a[i]);
        put_be16(packet + o.base[1] + o.stride * i, b[i]);
    }
}

} // namespace

// ---- conversions and packet layouts (pure) ----

uint16_t wren_voltage_code(float volts)
{
    return voltage_code(volts);
}

uint16_t wren_current_code(float amperes)
{
    return current_code(amperes);
}

float wren_decode_voltage(uint16_t code)
{
    return decode_voltage(code);
}

float wren_decode_current(uint16_t code)
{
    return decode_current(code);
}

void wren_put_out(unsigned char* packet, WrenLayout layout, unsigned i, uint16_t a, uint16_t b)
{
    const Offsets& o = offsets_of(out_offsets, layout);
    put_be16(packet + o.base[0] + o.stride * i, a);
    put_be16(packet + o.base[1] + o.stride * i, b);
}

void wren_get_in(const unsigned char* packet, WrenLayout layout, unsigned i, uint16_t codes[4])
{
    const Offsets& o = offsets_of(in_offsets, layout);
    for (unsigned k = 0; k < 4; ++k)
        codes[k] = get_be16(packet + o.base[k] + o.stride * i);
}

void wren_decode(const unsigned char* transfer, WrenLayout layout, unsigned quantity, size_t first,
                 size_t count, value_t* out)
{
    const Offsets& o = offsets_of(in_offsets, layout);
    const bool current = (quantity & 1) != 0;
    while (count != 0) {
        const size_t i = first % chunk_size;
        const size_t run = std::min(count, size_t(chunk_size) - i);
        const unsigned char* c =
            transfer + (first / chunk_size) * in_packet_size + o.base[quantity] + o.stride * i;
        if (layout == WrenLayout::interleaved)
            current ? decode_run<8, true>(c, run, out) : decode_run<8, false>(c, run, out);
        else
            current ? decode_run<2, true>(c, run, out) : decode_run<2, false>(c, run, out);
        first += run;
        count -= run;
        out += run;
    }
}

void wren_decode_packets(const unsigned char* transfer, WrenLayout layout, uint32_t packets,
                         value_t* const out[4])
{
    if (layout == WrenLayout::interleaved)
        decode_packets<WrenLayout::interleaved>(transfer, packets, out[0], out[1], out[2], out[3]);
    else
        decode_packets<WrenLayout::block>(transfer, packets, out[0], out[1], out[2], out[3]);
}

void wren_encode(uint32_t mode, const value_t* values, size_t n, uint16_t* codes)
{
    switch (mode) {
    case SVMI: encode_values(values, n, codes, voltage_code); return;
    case SIMV: encode_values(values, n, codes, current_code); return;
    default: std::fill(codes, codes + n, mode == DISABLED ? disabled_code : uint16_t(0));
    }
}

void wren_put_packet(unsigned char* packet, WrenLayout layout, const uint16_t* a, const uint16_t* b)
{
    if (layout == WrenLayout::interleaved)
        put_packet<WrenLayout::interleaved>(packet, a, b);
    else
        put_packet<WrenLayout::block>(packet, a, b);
}

// ---- whole transfers between the buffers and the signals (m_state held) ----

// The body of encode_out for a channel in `mode`. Asks the source only in the mode that
// forces it, so a disabled channel's waveform does not advance.
inline uint16_t WREN_Device::encode(unsigned chan, uint32_t mode)
{
    switch (mode) {
    case SVMI: return voltage_code(m_signals[chan][0].get_sample());
    case SIMV: return current_code(m_signals[chan][1].get_sample());
    case DISABLED: return disabled_code;
    default: return 0;
    }
}

uint16_t WREN_Device::encode_out(unsigned chan)
{
    return encode(chan, m_mode[chan].load(std::memory_order_relaxed));
}

// The whole buffer is filled, also past the requested sample count. The modes are read once,
// so that a whole transfer follows one mode per channel. Each channel's values come packet by
// packet from its source, its codes are computed once when they cannot change within the
// transfer, and a transfer of fixed codes is one packet repeated.
void WREN_Device::fill_out_transfer(libusb_transfer* t)
{
    const uint32_t mode[2] = {m_mode[0].load(std::memory_order_relaxed),
                              m_mode[1].load(std::memory_order_relaxed)};
    Signal* src[2];
    for (unsigned c = 0; c < 2; ++c)
        src[c] = mode[c] == SVMI ? &m_signals[c][0] : mode[c] == SIMV ? &m_signals[c][1] : nullptr;
    m_fill_mode[0] = mode[0];
    m_fill_mode[1] = mode[1];
    // The transfer's length says how many packets it carries this time.
    const uint32_t packets = std::min<uint32_t>(
        m_packets_per_transfer, static_cast<uint32_t>(std::max(t->length, 0)) / out_packet_size);
    m_out_sampleno += static_cast<uint64_t>(packets) * chunk_size;

    if (src[0] && src[1] && src[0]->source_is_callback() && src[1]->source_is_callback()) {
        // Two callables see the order of the packet: A, then B, sample by sample.
        for (uint32_t p = 0; p < packets; ++p)
            for (unsigned i = 0; i < chunk_size; ++i) {
                const uint16_t a = encode(0, mode[0]);
                wren_put_out(t->buffer + p * out_packet_size, m_layout, i, a, encode(1, mode[1]));
            }
        return;
    }
    uint16_t codes[2][chunk_size];
    value_t values[chunk_size];
    bool fixed[2];
    for (unsigned c = 0; c < 2; ++c) {
        fixed[c] = !src[c] || src[c]->source_is_constant();
        if (fixed[c])
            std::fill(codes[c], codes[c] + chunk_size, encode(c, mode[c]));
    }
    for (uint32_t p = 0; p < packets; ++p) {
        unsigned char* packet = t->buffer + p * out_packet_size;
        if (fixed[0] && fixed[1] && p != 0) {
            std::memcpy(packet, t->buffer, out_packet_size);
            continue;
        }
        for (unsigned c = 0; c < 2; ++c) {
            if (fixed[c])
                continue;
            src[c]->get_samples(values, chunk_size);
            wren_encode(mode[c], values, chunk_size, codes[c]);
        }
        wren_put_packet(packet, m_layout, codes[0], codes[1]);
    }
}

void WREN_Device::handle_in_transfer(libusb_transfer* t)
{
    // Only the whole packets that arrived: the rest of the buffer holds an earlier transfer's
    // samples, or nothing initialised at all, and a run that lacks samples is better reported
    // short than filled with stale ones.
    const uint32_t arrived =
        std::min<uint32_t>(m_packets_per_transfer,
                           static_cast<uint32_t>(std::max(t->actual_length, 0)) / in_packet_size);
    const size_t n = size_t(arrived) * chunk_size;
    const unsigned char* buf = t->buffer;
    const WrenLayout layout = m_layout;
    const bool blocks = deliver_blocks(
        m_signals, n,
        [&](value_t* const dst[4]) { wren_decode_packets(buf, layout, arrived, dst); },
        [&](unsigned k, size_t first, size_t count, value_t* out) {
            wren_decode(buf, layout, k, first, count, out);
        });
    if (blocks) {
        // Only this thread writes it; progress reads it whole.
        m_in_sampleno.store(m_in_sampleno.load(std::memory_order_relaxed) + n,
                            std::memory_order_relaxed);
    } else {
        for (size_t s = 0; s < n; ++s) {
            uint16_t codes[4];
            wren_get_in(buf + (s / chunk_size) * in_packet_size, layout, unsigned(s % chunk_size),
                        codes);
            m_signals[0][0].put_sample(decode_voltage(codes[0]));
            m_signals[0][1].put_sample(decode_current(codes[1]));
            m_signals[1][0].put_sample(decode_voltage(codes[2]));
            m_signals[1][1].put_sample(decode_current(codes[3]));
            m_in_sampleno.store(m_in_sampleno.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
        }
    }
    in_block_done();
    m_session->progress();
}

} // namespace ivx
