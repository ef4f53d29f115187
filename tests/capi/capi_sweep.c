/* The C interface's readings and sweeps on virtual instruments: the levels of each kind of
 * sweep, a staircase measured level by level with its compliance flags, the stop at a limit
 * (a HERON's current limit chosen to cover it), bad setups refused before anything is driven,
 * and a reading's means and spread. */
#include <string.h>

#include "check.h"
#include "ivx.h"
#include "ivxsim.h"

struct levels_case {
    double start, stop;
    size_t points;
    double step;
    unsigned flags;
    long count;
    double expected[9];
};

static void test_levels(void)
{
    static const struct levels_case cases[] = {
        {0, 1, 5, 0, 0, 5, {0, 0.25, 0.5, 0.75, 1}},
        {1, 0, 3, 0, 0, 3, {1, 0.5, 0}},
        {2, 9, 1, 0, 0, 1, {2}},
        {0, 1, 0, 0.4, 0, 3, {0, 0.4, 0.8}},
        {0, 0.3, 0, 0.1, 0, 4, {0, 0.1, 0.2, 0.3}}, /* 0.3 reached within rounding */
        {5, 0, 0, -2.5, 0, 3, {5, 2.5, 0}},
        {0.001, 1, 4, 0, IVX_SWEEP_LOG, 4, {0.001, 0.01, 0.1, 1}},
        {-1, -0.01, 3, 0, IVX_SWEEP_LOG, 3, {-1, -0.1, -0.01}},
        {0, 2, 3, 0, IVX_SWEEP_DUAL, 5, {0, 1, 2, 1, 0}},
        {0, 1, 0, 1, IVX_SWEEP_DUAL, 3, {0, 1, 0}},
        /* refused */
        {0, 1, 0, 0, 0, IVX_ERROR_INVALID_PARAM, {0}},
        {0, 1, 3, 0.5, 0, IVX_ERROR_INVALID_PARAM, {0}},
        {0, 1, 0, -0.5, 0, IVX_ERROR_INVALID_PARAM, {0}},
        {0, 1, 3, 0, IVX_SWEEP_LOG, IVX_ERROR_INVALID_PARAM, {0}},
        {-1, 1, 3, 0, IVX_SWEEP_LOG, IVX_ERROR_INVALID_PARAM, {0}},
        {0.1, 1, 0, 0.1, IVX_SWEEP_LOG, IVX_ERROR_INVALID_PARAM, {0}},
        {0, 1e12, 0, 1e-3, 0, IVX_ERROR_INVALID_PARAM, {0}},
        {0, 1, 3, 0, 8, IVX_ERROR_INVALID_PARAM, {0}},
    };
    size_t c;
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        const struct levels_case *k = &cases[c];
        double out[9];
        long n = ivx_sweep_levels(k->start, k->stop, k->points, k->step, k->flags, out, 9);
        long i;
        CHECK_INT(n, k->count);
        for (i = 0; i < n && i < 9; i++)
            CHECK_NEAR(out[i], k->expected[i], 1e-12);
        if (n > 0)
            CHECK_INT(ivx_sweep_levels(k->start, k->stop, k->points, k->step, k->flags, NULL, 0),
                      n);
    }
}

static ivx_sweep_setup setup_of(const double *values, size_t points)
{
    ivx_sweep_setup s;
    memset(&s, 0, sizeof s);
    s.channel = IVX_CHANNEL_A;
    s.mode = IVX_MODE_SVMI;
    s.values = values;
    s.points = points;
    s.settle = 1e-3;
    s.aperture = 1e-3;
    s.rate = 50000;
    return s;
}

/* Channel A of the WREN into 10 Ohm, B held at 1.5 V into 1 kOhm: each level's means, the
 * samples of the whole run, and the levels the 0.2 A range cannot reach in compliance. */
static void test_sweep(ivx_context *ctx, ivx_device *wren)
{
    static const double values[] = {0, 1, 2, 5, 3};
    static float means[4 * 5], samples[4 * 500];
    unsigned char compliance[5];
    float *mp = means, *sp = samples;
    size_t settle = 0, aperture = 0, total = 0, done = 99;
    ivx_sweep_setup s = setup_of(values, 5);
    size_t p;
    CHECK_INT(ivx_sweep_timing(&s, &settle, &aperture, &total), IVX_SUCCESS);
    CHECK_INT(settle, 50);
    CHECK_INT(aperture, 50);
    CHECK_INT(total, 500);
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_B, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_B, 1.5), IVX_SUCCESS);

    CHECK_INT(ivx_sweep(ctx, &s, &wren, 1, &mp, &sp, compliance, &done), 5);
    CHECK_INT(done, 5);
    for (p = 0; p < 5; p++) {
        const double i = values[p] / 10 > 0.2 ? 0.2 : values[p] / 10;
        CHECK_NEAR(means[4 * p], i * 10, 0.01);
        CHECK_NEAR(means[4 * p + 1], i, 0.001);
        CHECK_NEAR(means[4 * p + 2], 1.5, 0.001);
        CHECK_NEAR(means[4 * p + 3], 0.0015, 0.0001);
        CHECK_INT(compliance[p], values[p] > 2);
    }
    CHECK_NEAR(samples[4 * 499 + 1], 0.2, 0.001); /* the last level's last sample */
    /* The swept channel rests, the other holds. */
    CHECK_INT(ivx_get_mode(wren, IVX_CHANNEL_A), IVX_MODE_HI_Z);
    CHECK_INT(ivx_get_mode(wren, IVX_CHANNEL_B), IVX_MODE_SVMI);

    /* A limit of 150 mA: the sweep ends after 2 V (200 mA), the swept channel at rest. */
    s.limit = 0.15;
    CHECK_INT(ivx_sweep(ctx, &s, &wren, 1, &mp, NULL, NULL, &done), 3);
    CHECK_INT(done, 3);
    CHECK_NEAR(means[4 * 2 + 1], 0.2, 0.001);
    CHECK_INT(ivx_get_mode(wren, IVX_CHANNEL_A), IVX_MODE_HI_Z);
}

/* Refused on its numbers, its levels or its devices, and then nothing has changed. */
static void test_refused(ivx_context *ctx, ivx_device *wren, ivx_device *heron)
{
    static const double good[] = {1}, high[] = {1, 5.5}, amps[] = {0.3};
    static float means[8];
    float *mp[2] = {means, means + 4};
    ivx_device *twice[2];
    ivx_sweep_setup s;
    size_t done = 7;
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SIMV), IVX_SUCCESS);
    s = setup_of(high, 2);
    CHECK_INT(ivx_sweep(ctx, &s, &wren, 1, mp, NULL, NULL, &done), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(done, 0);
    s = setup_of(amps, 1);
    s.mode = IVX_MODE_SIMV;
    CHECK_INT(ivx_sweep(ctx, &s, &wren, 1, mp, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    s = setup_of(good, 1);
    s.aperture = 1e-6; /* no sample at 50000 per second */
    CHECK_INT(ivx_sweep(ctx, &s, &wren, 1, mp, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_sweep_timing(&s, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    s = setup_of(good, 1);
    s.settle = -1;
    CHECK_INT(ivx_sweep(ctx, &s, &wren, 1, mp, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    s = setup_of(good, 1);
    s.channel = 2;
    CHECK_INT(ivx_sweep(ctx, &s, &wren, 1, mp, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    s = setup_of(good, 1);
    s.mode = IVX_MODE_HI_Z;
    CHECK_INT(ivx_sweep(ctx, &s, &wren, 1, mp, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    s = setup_of(good, 1);
    s.rate = 5e6;
    CHECK_INT(ivx_sweep(ctx, &s, &wren, 1, mp, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    twice[0] = twice[1] = wren;
    s = setup_of(good, 1);
    CHECK_INT(ivx_sweep(ctx, &s, twice, 2, mp, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    s.limit = 2.5; /* beyond the HERON's largest current limit */
    CHECK_INT(ivx_sweep(ctx, &s, &heron, 1, mp, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_get_current_limit(heron), 200);
    CHECK_INT(ivx_sweep(ctx, NULL, &wren, 1, mp, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_get_mode(wren, IVX_CHANNEL_A), IVX_MODE_SIMV);
}

/* A HERON given a limit of 0.3 A runs at its 400 mA current limit. */
static void test_heron_limit(ivx_context *ctx, ivx_device *heron)
{
    static const double values[] = {0.5};
    static float means[4];
    float *mp = means;
    ivx_sweep_setup s = setup_of(values, 1);
    s.limit = 0.3;
    s.rate = 40000;
    CHECK_INT(ivx_sweep(ctx, &s, &heron, 1, &mp, NULL, NULL, NULL), 1);
    CHECK_INT(ivx_get_current_limit(heron), 400);
    CHECK_NEAR(means[0], 0.5, 0.01);
}

static void test_measure(ivx_context *ctx, ivx_device *wren)
{
    double mean[4], sdev[4];
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_A, 2.0), IVX_SUCCESS);
    CHECK_INT(ivx_measure(ctx, wren, 100000, 0.01, mean, sdev), IVX_SUCCESS);
    CHECK_NEAR(mean[0], 2.0, 0.005);
    CHECK_NEAR(mean[1], 0.2, 0.001);
    CHECK_NEAR(sdev[1], 0.0, 1e-4);
    CHECK_NEAR(mean[2], 1.5, 0.005);
    CHECK(sdev[0] > 0.005 && sdev[0] < 0.02);                    /* the noise of 0.01 V */
    CHECK_INT(ivx_get_mode(wren, IVX_CHANNEL_A), IVX_MODE_SVMI); /* held */
    CHECK_INT(ivx_measure(ctx, wren, 100000, 1e-7, mean, NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_measure(ctx, NULL, 100000, 0.01, mean, sdev), IVX_ERROR_INVALID_PARAM);
}

int main(void)
{
    ivx_context *ctx = NULL;
    ivx_device *wren, *heron;
    ivxsim_set_speedup(0);
    ivxsim_add("wren serial=SWEEP-WREN load_a=10 load_b=1000");
    ivxsim_add("heron serial=SWEEP-HERON load_a=1000");
    test_levels();
    CHECK_INT(ivx_init(&ctx), IVX_SUCCESS);
    if (!ctx)
        return 1;
    wren = ivx_find(ctx, "SWEEP-WREN");
    heron = ivx_find(ctx, "SWEEP-HERON");
    CHECK(wren && heron);
    if (wren && heron) {
        CHECK_INT(ivx_open(wren), IVX_SUCCESS);
        test_sweep(ctx, wren);
        CHECK_INT(ivx_open(heron), IVX_SUCCESS);
        test_refused(ctx, wren, heron);
        CHECK_INT(ivx_close(wren), IVX_SUCCESS);
        test_heron_limit(ctx, heron);
        CHECK_INT(ivx_close(heron), IVX_SUCCESS);
        CHECK_INT(ivx_open(wren), IVX_SUCCESS);
        ivxsim_set(1, "noise=0.01");
        test_measure(ctx, wren);
    }
    ivx_exit(ctx);
    return check_failures;
}
