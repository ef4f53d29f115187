/* The C interface's captures on virtual instruments: values into each device's own buffer,
 * several instruments together, waveforms and buffers as sources, outputs switched off or
 * held afterwards, and the codes of a time-out, a failed transfer and a departure. */
#include <stdlib.h>
#include <string.h>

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

int main(void)
{
    ivx_context *ctx = NULL;
    ivx_device *wren, *heron;
    int wren_id;
    ivxsim_set_speedup(0);
    wren_id = ivxsim_add("wren serial=CAP-WREN load_a=1000");
    ivxsim_add("heron serial=CAP-HERON load_a=500");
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
        test_hold(ctx, wren);
        test_sources(ctx, wren);
        test_failures(ctx, wren, wren_id);
    }
    ivx_exit(ctx);
    return check_failures;
}
