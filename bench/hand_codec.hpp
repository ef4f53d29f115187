// Hand-written decode+encode loops of the WREN and HERON formulas, the yardstick the
// instruction-count benchmark (instr_codec.cpp) holds the drivers against: one transfer in,
// four float arrays out, one transfer of output codes from two sources, nothing else. They
// share no code with the library, so the benchmark can also check that both agree.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace hand {

// ---- sources the loops call inline ----

struct Constant {
    float v;
    float operator()() const { return v; }
};

// The raised-cosine waveform, with its position kept in locals as a hand-written loop would.
struct Sine {
    float center, amplitude;
    double period, phase;
    float operator()()
    {
        const float pkpk = amplitude - center;
        double norm = phase / period;
        if (norm < 0)
            norm += 1;
        phase = std::fmod(phase + 1, period);
        return static_cast<float>(center +
                                  (std::cos((norm + norm) * 3.141592653589793) + 1) * pkpk / 2.0);
    }
};

struct Triangle {
    float v1, v2;
    double period, phase;
    float operator()()
    {
        const float pkpk = v2 - v1;
        double norm = phase / period;
        if (norm < 0)
            norm += 1;
        phase = std::fmod(phase + 1, period);
        return static_cast<float>(v1 + std::fabs(1 - 2 * norm) * pkpk);
    }
};

inline float clampf(float v, float lo, float hi)
{
    return v > hi ? hi : v < lo ? lo : v;
}

// ---- WREN: 256-sample packets of 16-bit big-endian codes; A forces a voltage, B a current ----

inline uint16_t wren_code(double x)
{
    return !(x >= 0.0) ? 0 : x >= 65535.0 ? 65535 : static_cast<uint16_t>(x);
}

// Interleaved: A, B codes per output sample and AV, AI, BV, BI per input sample; block: each
// quantity in its own run of the packet. Compile-time layout, so the strides are constants.
template <bool interleaved, class SrcA, class SrcB>
void wren_transfer(const unsigned char* in, unsigned char* out, unsigned packets, float* av,
                   float* ai, float* bv, float* bi, SrcA& src_a, SrcB& src_b)
{
    constexpr unsigned is = interleaved ? 8 : 2, os = interleaved ? 4 : 2;
    constexpr unsigned i1 = interleaved ? 2 : 512, i2 = interleaved ? 4 : 1024,
                       i3 = interleaved ? 6 : 1536, o1 = interleaved ? 2 : 512;
    // Sources in locals, so that the compiler knows no store of the loop touches them.
    SrcA a = src_a;
    SrcB b = src_b;
    for (unsigned p = 0; p < packets; ++p) {
        const unsigned char* ip = in + p * 2048;
        unsigned char* op = out + p * 1024;
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned char* s = ip + is * i;
            *av++ = static_cast<float>(((s[0] << 8) | s[1]) * (5.0 / 65535));
            *ai++ = static_cast<float>((((s[i1] << 8) | s[i1 + 1]) * (0.4 / 65535) - 0.195) * 1.25);
            *bv++ = static_cast<float>(((s[i2] << 8) | s[i2 + 1]) * (5.0 / 65535));
            *bi++ = static_cast<float>((((s[i3] << 8) | s[i3 + 1]) * (0.4 / 65535) - 0.195) * 1.25);
            const uint16_t ca = wren_code(double(clampf(a(), 0, 5)) * 13107.0);
            const uint16_t cb =
                wren_code((double(clampf(b(), -0.2f, 0.2f)) * 1.6000000000000003 + 0.4) * 65536);
            unsigned char* d = op + os * i;
            d[0] = static_cast<unsigned char>(ca >> 8);
            d[1] = static_cast<unsigned char>(ca);
            d[o1] = static_cast<unsigned char>(cb >> 8);
            d[o1 + 1] = static_cast<unsigned char>(cb);
        }
    }
    src_a = a;
    src_b = b;
}

// ---- HERON: 10-sample packets of 12-bit codes; A forces a voltage, B a current ----

struct HeronCal {
    int8_t av, ai, bv, bi;   // offsets
    uint32_t gain_a, gain_b; // current gains, 100000 = 1
    uint32_t limit_ma;
};

inline int16_t s12(unsigned high_nibble, unsigned low)
{
    const unsigned v = high_nibble << 8;
    return static_cast<int16_t>((v > 0x7FF ? int(v) - 4096 : int(v)) | int(low));
}

inline uint16_t heron_code(double x)
{
    return !(x >= 0.0) ? 0 : x >= 4096.0 ? 0xFFF : static_cast<uint16_t>(x);
}

// Returns the number of packets flagged as dropped (the driver prints a warning for each).
template <class SrcA, class SrcB>
unsigned heron_transfer(const unsigned char* in, unsigned char* out, unsigned packets,
                        const HeronCal& cal_in, float* av, float* ai, float* bv, float* bi,
                        SrcA& src_a, SrcB& src_b)
{
    SrcA a = src_a;
    SrcB b = src_b;
    const HeronCal cal = cal_in;
    const float vf = 0.00244140625f;
    const float fa = static_cast<float>(0.001220703125 / (cal.gain_a / 100000.0) / 2.0);
    const float fb = static_cast<float>(0.001220703125 / (cal.gain_b / 100000.0) / 2.0);
    const float limit = static_cast<float>(cal.limit_ma / 1000.0);
    const double gb = cal.gain_b / 100000.0;
    unsigned flagged = 0;
    for (unsigned p = 0; p < packets; ++p) {
        const unsigned char* ip = in + p * 64;
        unsigned char* op = out + p * 32;
        flagged += ip[2] & 1;
        op[0] = 1; // SVMI
        op[1] = 2; // SIMV
        for (unsigned i = 0; i < 10; ++i) {
            const unsigned char* s = ip + 4 + 6 * i;
            *av++ = (cal.av + s12(s[2] & 0x0F, s[0])) * vf;
            *ai++ = (cal.ai + s12(s[2] >> 4, s[1])) * fa;
            *bv++ = (cal.bv + s12(s[5] & 0x0F, s[3])) * vf;
            *bi++ = (cal.bi + s12(s[5] >> 4, s[4])) * fb;
            const float ib = clampf(b(), -limit, limit);
            const uint16_t cb = heron_code((ib * gb + 1.25) * 4095 / 2.5);
            const float va = clampf(a(), 0.0f, 5.0f);
            const uint16_t ca = heron_code(va * 4095 / 5.0);
            unsigned char* d = op + 2 + 3 * i;
            d[0] = static_cast<unsigned char>(ca);
            d[1] = static_cast<unsigned char>(cb);
            d[2] = static_cast<unsigned char>(((ca >> 8) & 0x0F) | ((cb >> 8) & 0x0F) << 4);
        }
    }
    src_a = a;
    src_b = b;
    return flagged;
}

} // namespace hand
