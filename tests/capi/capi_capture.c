/* The C interface's captures on virtual instruments: values into each device's own buffer,
 * several instruments together and on one start frame, waveforms and buffers as sources,
 * outputs switched off or held afterwards, and the codes of a time-out, a failed transfer
 * and a departure. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "ivx.h"
#include "ivxsim.h"

#define N 2000

static float wren_buf[4 * N], heron_buf[4 * N];

/* Channel A of the WREN forces 2.5 V into 1 kOhm, channel B stays at high impedance; the
 * HERON's channel A forces 1.0 V into 500 Ohm. Both run together, each in its own buffer. */
static void test_two_devices(ivx_context *ctx, ivx_device *wren, ivx_device *heron)
{
    ivx_device *devs[2];
    float *outs[2];
    size_t i;
    devs[0] = wren;
    devs[1] = heron;
    outs[0] = wren_buf;
    outs[1] = heron_buf;
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_B, IVX_MODE_HI_Z), IVX_SUCCESS);
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_A, 2.5), IVX_SUCCESS);
    CHECK_INT(ivx_set_mode(heron, IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_source_constant(heron, IVX_CHANNEL_A, 1.0), IVX_SUCCESS);
    for (i = 0; i < 4 * N; i++)
        wren_buf[i] = heron_buf[i] = -99.0f;

    CHECK_INT(ivx_capture(ctx, 20000, N, 0, devs, outs, 2), IVX_SUCCESS);
    /* The first transfers still carry the instant the outputs were switched. */
    for (i = N / 2; i < N; i += 97) {
        CHECK_NEAR(wren_buf[4 * i], 2.5, 0.01);
        CHECK_NEAR(wren_buf[4 * i + 1], 0.0025, 0.0002);
        CHECK_NEAR(heron_buf[4 * i], 1.0, 0.01);
        CHECK_NEAR(heron_buf[4 * i + 1], 0.002, 0.0003);
    }
    CHECK(wren_buf[4 * N - 1] != -99.0f && heron_buf[4 * N - 1] != -99.0f);
    /* Switched off afterwards. */
    CHECK_INT(ivx_get_mode(wren, IVX_CHANNEL_A), IVX_MODE_HI_Z);
}

/* Two WRENs of one capture are told one start frame ahead of the bus's counter (769 rounds
 * up to 1024) and take their sample 0 at the same instant, so the same square wave into the
 * same load gives the same values. Pacing is slowed so that both read the counter before it
 * reaches the start frame, also on a loaded machine. */
static void test_aligned_start(ivx_context *ctx, ivx_device *wrens[2], const int ids[2])
{
    static float first[4 * 1000], second[4 * 1000];
    float *outs[2];
    char log[8192];
    int k;
    outs[0] = first;
    outs[1] = second;
    for (k = 0; k < 2; k++) {
        CHECK_INT(ivx_set_mode(wrens[k], IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
        CHECK_INT(ivx_source_wave(wrens[k], IVX_CHANNEL_A, IVX_WAVE_SQUARE, 1.0, 3.0, 64, 0, 0.5),
                  IVX_SUCCESS);
        ivxsim_clear_log(ids[k]);
    }
    ivxsim_set_speedup(0.2);
    ivxsim_set_frame(769);
    CHECK_INT(ivx_capture(ctx, 100000, 1000, 0, wrens, outs, 2), IVX_SUCCESS);
    ivxsim_set_speedup(0);
    for (k = 0; k < 2; k++) {
        ivxsim_log(ids[k], log, sizeof log);
        /* The frame read, then the start at frame 1024 with the period of 100 kS/s. */
        CHECK(strstr(log, "ctrl c0 6f 0000 0000 2\nctrl 40 c5 00f0 0400 0") != NULL);
    }
    CHECK(ivxsim_stream_start_us(ids[0]) > 0);
    CHECK_NEAR(ivxsim_stream_start_us(ids[0]), ivxsim_stream_start_us(ids[1]), 0);
    CHECK(memcmp(first, second, sizeof first) == 0);
}

/* A capture with IVX_CAPTURE_HOLD leaves modes and output as they are, so the next capture
 * finds the bias from its first sample on. */
static void test_hold(ivx_context *ctx, ivx_device *wren)
{
    float *outs[1];
    outs[0] = wren_buf;
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_A, 3.0), IVX_SUCCESS);
    CHECK_INT(ivx_capture_ex(ctx, 20000, N, 0, &wren, outs, 1, IVX_CAPTURE_HOLD), IVX_SUCCESS);
    CHECK_INT(ivx_get_mode(wren, IVX_CHANNEL_A), IVX_MODE_SVMI);
    CHECK_INT(ivx_capture_ex(ctx, 20000, N, 0, &wren, outs, 1, IVX_CAPTURE_HOLD), IVX_SUCCESS);
    CHECK_NEAR(wren_buf[0], 3.0, 0.01);
    CHECK_NEAR(wren_buf[4 * (N - 1)], 3.0, 0.01);
    CHECK_INT(ivx_capture(ctx, 20000, N, 0, &wren, outs, 1), IVX_SUCCESS);
    CHECK_INT(ivx_get_mode(wren, IVX_CHANNEL_A), IVX_MODE_HI_Z);
}

/* A repeated buffer of four levels and a square wave come back as those levels. */
static void test_sources(ivx_context *ctx, ivx_device *wren)
{
    static const float levels[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    int seen[4] = {0, 0, 0, 0}, other = 0, low = 0, high = 0, k;
    float *outs[1];
    size_t i;
    outs[0] = wren_buf;
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_source_buffer(wren, IVX_CHANNEL_A, levels, 4, 1), IVX_SUCCESS);
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_B, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_source_wave(wren, IVX_CHANNEL_B, IVX_WAVE_SQUARE, 0.5, 4.5, 100, 0, 0.5),
              IVX_SUCCESS);
    CHECK_INT(ivx_capture(ctx, 20000, N, 0, &wren, outs, 1), IVX_SUCCESS);
    for (i = N / 2; i < N; i++) {
        int matched = 0;
        for (k = 0; k < 4; k++)
            if (fabs(wren_buf[4 * i] - levels[k]) < 0.01) {
                seen[k]++;
                matched = 1;
            }
        other += !matched;
        low += fabs(wren_buf[4 * i + 2] - 0.5) < 0.01;
        high += fabs(wren_buf[4 * i + 2] - 4.5) < 0.01;
    }
    CHECK_INT(other, 0);
    for (k = 0; k < 4; k++)
        CHECK_NEAR(seen[k], N / 8, 2);
    CHECK_NEAR(low, N / 4, 60);
    CHECK_NEAR(high, N / 4, 60);
}

/* Each periodic waveform between 0.5 V and 4.5 V with a period of 100 instants, told apart by
 * its shape over ten periods: the steps of more than half the span up and down, the number of
 * distinct levels, and the share of instants within 0.2 V of either end (for a raised cosine
 * 29 %, for a triangle 10 %). */
static void test_wave_shapes(ivx_context *ctx, ivx_device *wren)
{
    static const struct {
        int wave;
        int ups, downs; /* per ten periods */
        int levels;     /* distinct levels; 0: more than 20 */
        double near_lo, near_hi;
    } cases[] = {
        {IVX_WAVE_SQUARE, 10, 10, 2, 0.99, 1.0},
        {IVX_WAVE_SAWTOOTH, 10, 0, 0, 0.05, 0.15},   /* falls from v2 to v1 */
        {IVX_WAVE_STAIRSTEP, 10, 0, 10, 0.05, 0.15}, /* ten steps down from v2 */
        {IVX_WAVE_SINE, 0, 0, 0, 0.22, 0.35},
        {IVX_WAVE_TRIANGLE, 0, 0, 0, 0.05, 0.15},
    };
    float *outs[1];
    size_t c, i;
    outs[0] = wren_buf;
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        float seen[64];
        int ups = 0, downs = 0, levels = 0, near = 0, k, failures_before;
        double lo = 10, hi = -10;
        /* Each capture switches the channels off afterwards. */
        CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
        CHECK_INT(ivx_source_wave(wren, IVX_CHANNEL_A, cases[c].wave, 0.5, 4.5, 100, 0, 0.5),
                  IVX_SUCCESS);
        CHECK_INT(ivx_capture(ctx, 20000, N, 0, &wren, outs, 1), IVX_SUCCESS);
        for (i = N / 2; i < N / 2 + 1000; i++) {
            const float v = wren_buf[4 * i], step = v - wren_buf[4 * (i - 1)];
            ups += step > 2;
            downs += step < -2;
            near += fabs(v - 0.5) < 0.2 || fabs(v - 4.5) < 0.2;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            for (k = 0; k < levels && fabs(seen[k] - v) > 0.01; k++)
                ;
            if (k == levels && levels < 64)
                seen[levels++] = v;
        }
        failures_before = check_failures;
        CHECK_NEAR(ups, cases[c].ups, 1);
        CHECK_NEAR(downs, cases[c].downs, 1);
        if (cases[c].levels)
            CHECK_INT(levels, cases[c].levels);
        else
            CHECK(levels > 20);
        CHECK(near / 1000.0 >= cases[c].near_lo && near / 1000.0 <= cases[c].near_hi);
        CHECK_NEAR(hi, 4.5, 0.01);
        /* The stairstep's lowest step is v1 plus a tenth of the span. */
        CHECK_NEAR(lo, cases[c].wave == IVX_WAVE_STAIRSTEP ? 0.9 : 0.5, 0.05);
        if (check_failures != failures_before)
            fprintf(stderr, "wave %d: ups %d downs %d levels %d near %.3f range %.3f..%.3f\n",
                    cases[c].wave, ups, downs, levels, near / 1000.0, lo, hi);
    }
}

/* A phase outside one period counts modulo the period: the first sample lies within the
 * wave's levels and is the one the reduced phase gives. Held captures, so that sample 0 is
 * the source's first sample and not the switch from high impedance. */
static void test_wave_phases(ivx_context *ctx, ivx_device *wren)
{
    static const struct {
        int wave;
        double phase, reduced;
    } cases[] = {
        {IVX_WAVE_TRIANGLE, -250, 50}, {IVX_WAVE_SAWTOOTH, 150, 50}, {IVX_WAVE_SINE, -30, 70},
        {IVX_WAVE_SQUARE, 1010, 10},   {IVX_WAVE_STAIRSTEP, -1, 99}, {IVX_WAVE_TRIANGLE, -1e-18, 0},
    };
    static float reduced[4 * 8], given[4 * 8];
    float *outs[1];
    size_t c;
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        CHECK_INT(ivx_source_wave(wren, IVX_CHANNEL_A, cases[c].wave, 1.0, 2.0, 100,
                                  cases[c].reduced, 0.5),
                  IVX_SUCCESS);
        outs[0] = reduced;
        CHECK_INT(ivx_capture_ex(ctx, 20000, 8, 0, &wren, outs, 1, IVX_CAPTURE_HOLD), IVX_SUCCESS);
        CHECK_INT(
            ivx_source_wave(wren, IVX_CHANNEL_A, cases[c].wave, 1.0, 2.0, 100, cases[c].phase, 0.5),
            IVX_SUCCESS);
        outs[0] = given;
        CHECK_INT(ivx_capture_ex(ctx, 20000, 8, 0, &wren, outs, 1, IVX_CAPTURE_HOLD), IVX_SUCCESS);
        CHECK(given[0] >= 1.0 - 0.001 && given[0] <= 2.0 + 0.001);
        CHECK_NEAR(given[0], reduced[0], 0.0005);
        if (!(given[0] >= 1.0 - 0.001 && given[0] <= 2.0 + 0.001))
            fprintf(stderr, "wave %d phase %g: first sample %.4f\n", cases[c].wave, cases[c].phase,
                    given[0]);
    }
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_HI_Z), IVX_SUCCESS);
}

/* The codes of what goes wrong: an instrument that stops answering, a failed transfer, a
 * departure; the context stays usable after each. */
static void test_failures(ivx_context *ctx, ivx_device *wren, int wren_id)
{
    float *outs[1];
    outs[0] = wren_buf;
    ivxsim_fault(wren_id, "silent");
    CHECK_INT(ivx_capture(ctx, 20000, N, 300, &wren, outs, 1), IVX_ERROR_TIMEOUT);
    ivxsim_fault(wren_id, "clear");
    CHECK_INT(ivx_capture(ctx, 20000, N, 0, &wren, outs, 1), IVX_SUCCESS);

    ivxsim_fault(wren_id, "status=2,LIBUSB_TRANSFER_STALL");
    CHECK_INT(ivx_capture(ctx, 20000, N, 0, &wren, outs, 1), IVX_ERROR_PIPE);
    ivxsim_fault(wren_id, "clear");
    CHECK_INT(ivx_capture(ctx, 20000, N, 0, &wren, outs, 1), IVX_SUCCESS);

    ivxsim_fault(wren_id, "depart_after=2");
    CHECK_INT(ivx_capture(ctx, 20000, 20 * N, 0, &wren, outs, 1), IVX_ERROR_NO_DEVICE);
}

/* With no time-out given the wait follows the capture's own length: a capture paced in real
 * time for longer than the library's margin of a few seconds completes. */
static void test_long_capture(ivx_context *ctx, ivx_device *wren)
{
    enum { rate = 1000, samples = rate * 6 + rate / 2 };
    static float six_seconds[4 * samples];
    float *outs[1];
    size_t i;
    outs[0] = six_seconds;
    for (i = 0; i < 4 * (size_t)samples; i++)
        six_seconds[i] = -1;
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_A, 2.5), IVX_SUCCESS);
    ivxsim_set_speedup(1);
    CHECK_INT(ivx_capture(ctx, rate, samples, 0, &wren, outs, 1), IVX_SUCCESS);
    ivxsim_set_speedup(0);
    CHECK_NEAR(six_seconds[4 * (samples - 1)], 2.5, 0.01); /* the last instant's voltage A */
}

struct canceller {
    ivx_context *ctx;
    int wren_id;
};

/* Cancels once the capture streams: a cancel that came before its start would not touch it. */
static void *cancel_once_streaming(void *arg)
{
    struct canceller *c = arg;
    struct timespec t = {0, 1000000L};
    long before = ivxsim_counter(c->wren_id, "in_transfers");
    int i;
    for (i = 0; i < 10000 && ivxsim_counter(c->wren_id, "in_transfers") <= before; i++)
        nanosleep(&t, NULL);
    CHECK_INT(ivx_cancel(c->ctx), IVX_SUCCESS);
    return NULL;
}

/* Another thread stops a capture of a minute, paced in real time, that has just begun. */
static void test_cancel(ivx_context *ctx, ivx_device *wren, int wren_id)
{
    static float minute[4 * 20000 * 60];
    float *outs[1];
    pthread_t thread;
    struct canceller c;
    c.ctx = ctx;
    c.wren_id = wren_id;
    outs[0] = minute;
    CHECK_INT(ivx_cancel(NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_cancel(ctx), IVX_SUCCESS);
    ivxsim_set_speedup(1);
    pthread_create(&thread, NULL, cancel_once_streaming, &c);
    CHECK_INT(ivx_capture(ctx, 20000, 20000 * 60, 0, &wren, outs, 1), IVX_ERROR_CANCELLED);
    pthread_join(thread, NULL);
    ivxsim_set_speedup(0);
    CHECK_INT(ivx_capture(ctx, 20000, N, 0, &wren, outs, 1), IVX_SUCCESS);
}

int main(void)
{
    ivx_context *ctx = NULL;
    ivx_device *wren, *heron, *wrens[2];
    int wren_id, ids[2];
    ivxsim_set_speedup(0);
    wren_id = ivxsim_add("wren serial=CAP-WREN load_a=1000");
    ivxsim_add("heron serial=CAP-HERON load_a=500");
    ids[0] = ivxsim_add("wren serial=CAP-FIRST load_a=1000@0");
    ids[1] = ivxsim_add("wren serial=CAP-SECOND load_a=1000@0");
    CHECK_INT(ivx_init(&ctx), IVX_SUCCESS);
    if (!ctx)
        return 1;
    wren = ivx_find(ctx, "CAP-WREN");
    heron = ivx_find(ctx, "CAP-HERON");
    CHECK(wren && heron);
    if (wren && heron) {
        CHECK_INT(ivx_open(wren), IVX_SUCCESS);
        CHECK_INT(ivx_open(heron), IVX_SUCCESS);
        test_two_devices(ctx, wren, heron);
        CHECK_INT(ivx_close(heron), IVX_SUCCESS);
        CHECK_INT(ivx_close(wren), IVX_SUCCESS);
        wrens[0] = ivx_find(ctx, "CAP-FIRST");
        wrens[1] = ivx_find(ctx, "CAP-SECOND");
        CHECK(wrens[0] && wrens[1]);
        if (wrens[0] && wrens[1]) {
            CHECK_INT(ivx_open(wrens[0]), IVX_SUCCESS);
            CHECK_INT(ivx_open(wrens[1]), IVX_SUCCESS);
            test_aligned_start(ctx, wrens, ids);
            CHECK_INT(ivx_close(wrens[0]), IVX_SUCCESS);
            CHECK_INT(ivx_close(wrens[1]), IVX_SUCCESS);
        }
        CHECK_INT(ivx_open(wren), IVX_SUCCESS);
        test_hold(ctx, wren);
        test_sources(ctx, wren);
        test_wave_shapes(ctx, wren);
        test_wave_phases(ctx, wren);
        test_cancel(ctx, wren, wren_id);
        test_long_capture(ctx, wren);
        test_failures(ctx, wren, wren_id);
    }
    ivx_exit(ctx);
    return check_failures;
}
