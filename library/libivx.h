/* Flat descriptor records of libivx: plain C records that describe instrument models,
 * channels and signals, with the sample types. No operations and no ownership: every
 * record lives in a driver's static tables for the whole program. */
#ifndef LIBIVX_H
#define LIBIVX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Upper 16 bits: the kind (1 device type, 2 channel type, 4 mode, 8 signal);
 * lower 16 bits: the member within the kind. */
typedef enum sl_type {
    DEVICE_HERON_1 = 0x10000,
    DEVICE_WREN = 0x10001,
    CHANNEL_IVX = 0x20000,
    MODE_HIGH_Z = 0x40000,
    MODE_SVMI = 0x40001,
    MODE_SIMV = 0x40002,
    SIGNAL = 0x80000
} sl_type;

/* Exponents of the SI base units. */
typedef struct sl_unit {
    int8_t m;
    int8_t kg;
    int8_t s;
    int8_t A;
    int8_t K;
    int8_t mol;
    int8_t cd;
} sl_unit;

static const sl_unit unit_V = {2, 1, -3, -1, 0, 0, 0};
static const sl_unit unit_A = {0, 0, 0, 1, 0, 0, 0};

typedef struct sl_signal_info {
    sl_type type;         /* always SIGNAL */
    const char* label;    /* "Voltage" or "Current" */
    uint32_t inputModes;  /* bit n: measured in the mode whose Modes value is n */
    uint32_t outputModes; /* bit n: sourced in the mode whose Modes value is n */
    sl_unit unit;
    double min;
    double max;
    double resolution;
} sl_signal_info;

typedef struct sl_channel_info {
    sl_type type; /* always CHANNEL_IVX */
    const char* label;
    size_t mode_count;
    size_t signal_count;
} sl_channel_info;

typedef struct sl_device_info {
    sl_type type; /* a device type */
    const char* label;
    size_t channel_count;
} sl_device_info;

/* A sample value in volts or amperes. */
typedef float value_t;
/* A sample index or count. */
typedef uint64_t sample_t;

#ifdef __cplusplus
}
#endif

#endif /* LIBIVX_H */
