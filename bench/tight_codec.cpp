// The tight loops of tight_codec.hpp. Built with -O3 (bench/CMakeLists.txt) for the machine's
// baseline instruction set, as the library is: decoding runs as whole-array loops the compiler
// vectorises, each constant code is computed once per transfer and repeated as a byte
// pattern, and a wave costs its formula plus one compare-and-subtract per sample.
#include "tight_codec.hpp"

#include <cmath>
#include <cstring>

namespace tight {

namespace {

constexpr double pi = 3.141592653589793;

// A NaN fails both comparisons and comes back unchanged; wren_code and heron_code then turn it
// into code 0.
inline float clampf(float v, float lo, float hi)
{
    return v > hi ? hi : v < lo ? lo : v;
}

// The next value of a raised cosine or a triangle, and the position one sample on.
inline double wave_position(Wave& w)
{
    // The position as a fraction of the period. The correction below only matters for a negative
    // starting phase: -250 of 1000 gives -0.25, then 0.75.
    double norm = w.phase / w.period;
    if (norm < 0)
        norm += 1;
    // One subtraction is enough: with phase below period and period above 1, next is less than two
    // periods. For a period of 1000, phase 999 steps to 1000 and wraps to 0.
    double next = w.phase + 1;
    if (next >= w.period)
        next -= w.period;
    w.phase = next;
    return norm;
}

// Starts at v2, reaches v1 half a period later and returns. With v1 = 1 and v2 = 4, positions 0,
// 0.25 and 0.5 give 4, 2.5 and 1. Each call advances the wave by one sample.
inline float sine_value(Wave& w)
{
    const float pkpk = w.v2 - w.v1;
    const double norm = wave_position(w);
    return static_cast<float>(w.v1 + (std::cos((norm + norm) * pi) + 1) * pkpk / 2.0);
}

// Runs straight from v2 down to v1 at half the period and back up: with v1 = -0.1 and v2 = 0.1,
// positions 0, 0.25 and 0.5 give 0.1, 0 and -0.1.
inline float triangle_value(Wave& w)
{
    const float pkpk = w.v2 - w.v1;
    const double norm = wave_position(w);
    return static_cast<float>(w.v1 + std::fabs(1 - 2 * norm) * pkpk);
}

// ---- WREN ----

inline uint16_t wren_code(double x)
{
    // The negated test catches NaN as well as negatives, because converting either to an unsigned
    // integer could be undefined. Fractions are cut off, not rounded.
    return !(x >= 0.0) ? 0 : x >= 65535.0 ? 65535 : static_cast<uint16_t>(x);
}

// Full scale is 5 V * 13107 = 65535, and 1 V is code 13107.
inline uint16_t wren_volts(float v)
{
    return wren_code(double(clampf(v, 0.0f, 5.0f)) * 13107.0);
}

// Zero current sits at 0.4 of the range: 0 A gives 26214.4, cut to 26214, and 0.2 A gives 0.72 *
// 65536, cut to 47185.
inline uint16_t wren_amperes(float i)
{
    return wren_code((double(clampf(i, -0.2f, 0.2f)) * 1.6000000000000003 + 0.4) * 65536);
}

// Each destination array needs room for packets * 256 floats, and none may overlap another or the
// input, as the restrict pointers promise. The layout is a template parameter so that the strides
// are constants inside the loop.
template <bool interleaved>
void wren_decode(const unsigned char* __restrict in, unsigned packets, float* __restrict av,
                 float* __restrict ai, float* __restrict bv, float* __restrict bi)
{
    // Interleaved packets keep a sample's four values together in 8 bytes; otherwise each value
    // has its own 512-byte block. For sample 3, A's current is at bytes 26-27 in the first layout
    // and 518-519 in the second.
    constexpr unsigned is = interleaved ? 8 : 2;
    constexpr unsigned i1 = interleaved ? 2 : 512, i2 = interleaved ? 4 : 1024,
                       i3 = interleaved ? 6 : 1536;
    for (unsigned p = 0; p < packets; ++p) {
        const unsigned char* __restrict ip = in + p * 2048;
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned char* s = ip + is * i;
            av[i] = static_cast<float>(((s[0] << 8) | s[1]) * (5.0 / 65535));
            // Code 0 reads -0.24375 A and 65535 reads 0.25625 A; the zero crossing lies just above
            // code 31948.
            ai[i] = static_cast<float>((((s[i1] << 8) | s[i1 + 1]) * (0.4 / 65535) - 0.195) * 1.25);
            bv[i] = static_cast<float>(((s[i2] << 8) | s[i2 + 1]) * (5.0 / 65535));
            bi[i] = static_cast<float>((((s[i3] << 8) | s[i3 + 1]) * (0.4 / 65535) - 0.195) * 1.25);
        }
        av += 256;
        ai += 256;
        bv += 256;
        bi += 256;
    }
}

// Codes a and b of sample i of an OUT packet, most significant byte first.
template <bool interleaved>
inline void wren_put(unsigned char* __restrict op, unsigned i, uint16_t a, uint16_t b)
{
    // For sample 1, a goes to bytes 4-5 and b to 6-7 when interleaved, otherwise to 2-3 and
    // 514-515.
    constexpr unsigned os = interleaved ? 4 : 2, o1 = interleaved ? 2 : 512;
    op[os * i] = static_cast<unsigned char>(a >> 8);
    op[os * i + 1] = static_cast<unsigned char>(a);
    op[os * i + o1] = static_cast<unsigned char>(b >> 8);
    op[os * i + o1 + 1] = static_cast<unsigned char>(b);
}

template <bool interleaved>
void wren_constants_t(const unsigned char* __restrict in, unsigned char* __restrict out,
                      unsigned packets, float* const dst[4], float volts_a, float amperes_b)
{
    wren_decode<interleaved>(in, packets, dst[0], dst[1], dst[2], dst[3]);
    const uint16_t a = wren_volts(volts_a), b = wren_amperes(amperes_b);
    for (unsigned p = 0; p < packets; ++p)
        for (unsigned i = 0; i < 256; ++i)
            wren_put<interleaved>(out + p * 1024, i, a, b);
}

template <bool interleaved>
void wren_sine_t(const unsigned char* __restrict in, unsigned char* __restrict out,
                 unsigned packets, float* const dst[4], Wave& sine_a, float amperes_b)
{
    wren_decode<interleaved>(in, packets, dst[0], dst[1], dst[2], dst[3]);
    const uint16_t b = wren_amperes(amperes_b);
    // The loop advances a local copy, and the store after it carries the phase into the next
    // transfer; without that store every transfer would restart the wave at the same point.
    Wave w = sine_a;
    for (unsigned p = 0; p < packets; ++p)
        for (unsigned i = 0; i < 256; ++i)
            wren_put<interleaved>(out + p * 1024, i, wren_volts(sine_value(w)), b);
    sine_a = w;
}

// ---- HERON ----

// The 12-bit two's complement number whose bits 8-11 are the nibble and 0-7 the byte.
inline int s12(unsigned nibble, unsigned byte)
{
    // Flipping the sign bit and subtracting its weight extends the sign without a branch: 0xFFF
    // becomes 0x7FF - 0x800 = -1, and 0x7FF becomes 0xFFF - 0x800 = 2047.
    return static_cast<int>(((nibble << 8) | byte) ^ 0x800) - 0x800;
}

inline uint16_t heron_code(double x)
{
    return !(x >= 0.0) ? 0 : x >= 4096.0 ? 0xFFF : static_cast<uint16_t>(x);
}

// Scale factors derived from the calibration once per transfer, so that the sample loops do no
// gain division.
struct HeronFactors {
    float vf, fa, fb, limit;
    double gb;
};

HeronFactors factors(const HeronCal& cal)
{
    // A gain of 100000 gives 0.0006103515625 A per count, and 200000 halves that. Both gains must
    // be nonzero because they are divisors here.
    return {0.00244140625f, static_cast<float>(0.001220703125 / (cal.gain_a / 100000.0) / 2.0),
            static_cast<float>(0.001220703125 / (cal.gain_b / 100000.0) / 2.0),
            static_cast<float>(cal.limit_ma / 1000.0), cal.gain_b / 100000.0};
}

// Returns the packets flagged as dropped (the driver warns for each).
unsigned heron_decode(const unsigned char* __restrict in, unsigned packets, const HeronCal& cal,
                      const HeronFactors& f, float* __restrict av, float* __restrict ai,
                      float* __restrict bv, float* __restrict bi)
{
    const int oav = cal.av, oai = cal.ai, obv = cal.bv, obi = cal.bi;
    unsigned flagged = 0;
    for (unsigned p = 0; p < packets; ++p) {
        const unsigned char* __restrict ip = in + p * 64;
        // A flagged packet is only counted; its samples are still decoded, so the output arrays
        // stay aligned with the packets.
        flagged += ip[2] & 1;
        for (unsigned i = 0; i < 10; ++i) {
            // After a 4-byte header come ten 6-byte samples, three bytes per channel: voltage low
            // byte, current low byte, then both high nibbles, voltage in the lower one. With zero
            // offsets, s[0] = 0x00 and s[2] = 0x24 give voltage count 0x400 = 1024, or 2.5 V.
            const unsigned char* s = ip + 4 + 6 * i;
            av[i] = (oav + s12(s[2] & 0x0F, s[0])) * f.vf;
            ai[i] = (oai + s12(s[2] >> 4, s[1])) * f.fa;
            bv[i] = (obv + s12(s[5] & 0x0F, s[3])) * f.vf;
            bi[i] = (obi + s12(s[5] >> 4, s[4])) * f.fb;
        }
        av += 10;
        ai += 10;
        bv += 10;
        bi += 10;
    }
    return flagged;
}

inline uint16_t heron_volts(float v)
{
    return heron_code(clampf(v, 0.0f, 5.0f) * 4095 / 5.0);
}

inline uint16_t heron_amperes(float i, const HeronFactors& f)
{
    return heron_code((clampf(i, -f.limit, f.limit) * f.gb + 1.25) * 4095 / 2.5);
}

// Packs two 12-bit codes into three bytes, a's high nibble in the lower half of the last: a =
// 0x7FF and b = 0xABC give FF BC A7.
inline void heron_pack(unsigned char* __restrict d, uint16_t a, uint16_t b)
{
    d[0] = static_cast<unsigned char>(a);
    d[1] = static_cast<unsigned char>(b);
    d[2] = static_cast<unsigned char>(((a >> 8) & 0x0F) | ((b >> 8) & 0x0F) << 4);
}

} // namespace

void wren_constants(bool interleaved, const unsigned char* in, unsigned char* out, unsigned packets,
                    float* const dst[4], float volts_a, float amperes_b)
{
    // The layout is tested once per transfer here, which keeps the test out of the sample loops.
    if (interleaved)
        wren_constants_t<true>(in, out, packets, dst, volts_a, amperes_b);
    else
        wren_constants_t<false>(in, out, packets, dst, volts_a, amperes_b);
}

void wren_sine(bool interleaved, const unsigned char* in, unsigned char* out, unsigned packets,
               float* const dst[4], Wave& sine_a, float amperes_b)
{
    if (interleaved)
        wren_sine_t<true>(in, out, packets, dst, sine_a, amperes_b);
    else
        wren_sine_t<false>(in, out, packets, dst, sine_a, amperes_b);
}

unsigned heron_constants(const unsigned char* in, unsigned char* out, unsigned packets,
                         const HeronCal& cal, float* const dst[4], float volts_a, float amperes_b)
{
    const HeronFactors f = factors(cal);
    const unsigned flagged = heron_decode(in, packets, cal, f, dst[0], dst[1], dst[2], dst[3]);
    // One packet of the two fixed codes, then a copy of it per packet.
    unsigned char packet[32];
    packet[0] = 1; // SVMI
    packet[1] = 2; // SIMV
    const uint16_t a = heron_volts(volts_a), b = heron_amperes(amperes_b, f);
    // Two mode bytes plus ten 3-byte code pairs fill the 32 bytes exactly.
    for (unsigned i = 0; i < 10; ++i)
        heron_pack(packet + 2 + 3 * i, a, b);
    for (unsigned p = 0; p < packets; ++p)
        std::memcpy(out + p * 32, packet, 32);
    return flagged;
}

unsigned heron_waves(const unsigned char* in, unsigned char* out, unsigned packets,
                     const HeronCal& cal, float* const dst[4], Wave& sine_a, Wave& triangle_b)
{
    const HeronFactors f = factors(cal);
    const unsigned flagged = heron_decode(in, packets, cal, f, dst[0], dst[1], dst[2], dst[3]);
    // Both waves advance in local copies and are stored back after the last packet, so their
    // phases continue across transfers.
    Wave wa = sine_a, wb = triangle_b;
    for (unsigned p = 0; p < packets; ++p) {
        unsigned char* __restrict op = out + p * 32;
        op[0] = 1;
        op[1] = 2;
        for (unsigned i = 0; i < 10; ++i) {
            const uint16_t b = heron_amperes(triangle_value(wb), f);
            const uint16_t a = heron_volts(sine_value(wa));
            heron_pack(op + 2 + 3 * i, a, b);
        }
    }
    sine_a = wa;
    triangle_b = wb;
    return flagged;
}

} // namespace tight
