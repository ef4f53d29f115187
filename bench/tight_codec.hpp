// The tightest plain loops of the WREN and HERON formulas that the instruction-count benchmark
// (instr_codec.cpp) holds the drivers against: a constant's code computed once per transfer, a
// wave's position advanced by compare-and-subtract, restrict pointers, built with -O3
// (tight_codec.cpp). They share no code with the library, and their outputs are the drivers'.
#pragma once

#include <cstdint>

namespace tight {

// A raised cosine (center, amplitude) or a triangle (v1, v2) as the drivers' sources make it,
// its position kept in [0, period) by one compare-and-subtract (exact there: the remainder of
// the next position is that position, or it less one period). Needs period > 1.
struct Wave {
    float v1, v2;
    double period, phase;
};

// One WREN transfer of `packets` 256-sample packets: the IN transfer decoded into the four
// arrays, the OUT transfer of A forcing a voltage and B a current. Constant sources, or a sine
// on A.
void wren_constants(bool interleaved, const unsigned char* in, unsigned char* out, unsigned packets,
                    float* const dst[4], float volts_a, float amperes_b);
void wren_sine(bool interleaved, const unsigned char* in, unsigned char* out, unsigned packets,
               float* const dst[4], Wave& sine_a, float amperes_b);

// The calibration the HERON formulas use.
struct HeronCal {
    int8_t av, ai, bv, bi;   // offsets
    uint32_t gain_a, gain_b; // current gains, 100000 = 1
    uint32_t limit_ma;
};

// One HERON transfer of `packets` 10-sample packets, A forcing a voltage (SVMI) and B a current
// (SIMV): constant sources, or a sine on A and a triangle on B. Both return the packets
// flagged as dropped (the driver warns for each).
unsigned heron_constants(const unsigned char* in, unsigned char* out, unsigned packets,
                         const HeronCal& cal, float* const dst[4], float volts_a, float amperes_b);
unsigned heron_waves(const unsigned char* in, unsigned char* out, unsigned packets,
                     const HeronCal& cal, float* const dst[4], Wave& sine_a, Wave& triangle_b);

} // namespace tight
