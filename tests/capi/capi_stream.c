/* The C interface's streaming on virtual instruments: a reader that keeps up sees every
 * instant in order; a late reader is told exactly how many instants it missed; a stream ends
 * for its readers with 0 after a stop and with the code of a departure; sources change while
 * streaming, also from another thread than the readers'; what may not run beside a stream
 * says so. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "check.h"
#include "ivx.h"
#include "ivxsim.h"

#define BLOCK 4096

static float block[4 * BLOCK];

static void sleep_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Real-time pacing: 0.3 s at 100 kS/s through a reader that keeps up. Indices run on without
 * a gap, nothing is dropped, and the forced voltage comes back. */
static void test_keeps_up(ivx_context *ctx, ivx_device *wren)
{
    uint64_t next = 0, first = 1, dropped = 1;
    long n;
    ivxsim_set_speedup(1);
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_A, 2.0), IVX_SUCCESS);
    CHECK_INT(ivx_stream_start(ctx, 100000), IVX_SUCCESS);
    CHECK_INT(ivx_stream_start(ctx, 100000), IVX_ERROR_BUSY);
    while (next < 30000) {
        n = ivx_stream_read(wren, block, BLOCK, &first, &dropped, 1000);
        CHECK(n > 0);
        if (n <= 0)
            break;
        CHECK_INT(first, next);
        CHECK_INT(dropped, 0);
        next = first + (uint64_t)n;
    }
    CHECK_NEAR(block[0], 2.0, 0.01);
    /* The source changes while the stream runs: once the output already queued (a tenth of
     * a second) has gone, the new voltage comes back, well within ten seconds of stream. */
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_A, 4.0), IVX_SUCCESS);
    do {
        n = ivx_stream_read(wren, block, BLOCK, &first, &dropped, 1000);
        CHECK(n > 0);
    } while (n > 0 && first + (uint64_t)n < next + 1000000 &&
             fabsf(block[4 * (n - 1)] - 4.0f) > 0.01f);
    CHECK(n > 0);
    if (n > 0)
        CHECK_NEAR(block[4 * (n - 1)], 4.0, 0.01);
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
    /* What is left, then 0. */
    while ((n = ivx_stream_read(wren, block, BLOCK, &first, &dropped, 100)) > 0)
        ;
    CHECK_INT(n, 0);
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
}

/* No pacing and a ring of 1000 instants: a reader that waits each time until the instrument
 * has streamed twice the ring past what it read misses instants, and the indices and drop
 * counts account for every one of them. */
static void test_late_reader(ivx_context *ctx, ivx_device *wren, int wren_id)
{
    uint64_t next = 0, first, dropped, total_dropped = 0;
    long n;
    int reads = 0;
    ivxsim_set_speedup(0);
    CHECK_INT(ivx_set_stream_buffer(ctx, 1000), IVX_SUCCESS);
    CHECK_INT(ivx_stream_start(ctx, 100000), IVX_SUCCESS);
    CHECK_INT(ivx_set_stream_buffer(ctx, 1000), IVX_ERROR_BUSY);
    while (reads < 20) {
        int i;
        for (i = 0; i < 10000 && ivxsim_counter(wren_id, "in_samples") < (long)next + 2000; i++)
            sleep_ms(1);
        n = ivx_stream_read(wren, block, 300, &first, &dropped, 1000);
        CHECK(n > 0 && n <= 300);
        if (n <= 0)
            break;
        CHECK_INT(first, next + dropped);
        total_dropped += dropped;
        next = first + (uint64_t)n;
        reads++;
    }
    CHECK(total_dropped > 0);
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
    CHECK_INT(ivx_set_stream_buffer(ctx, 0), IVX_SUCCESS);
}

/* Captures, opening and the current limit wait for the stream's end. */
static void test_busy(ivx_context *ctx, ivx_device *wren, ivx_device *heron)
{
    float *outs[1];
    outs[0] = block;
    ivxsim_set_speedup(1);
    CHECK_INT(ivx_stream_start(ctx, 10000), IVX_SUCCESS);
    CHECK_INT(ivx_capture(ctx, 10000, 10, 0, &wren, outs, 1), IVX_ERROR_BUSY);
    CHECK_INT(ivx_open(heron), IVX_ERROR_BUSY);
    CHECK_INT(ivx_close(wren), IVX_ERROR_BUSY);
    CHECK_INT(ivx_set_current_limit(heron, 400), IVX_ERROR_BUSY);
    CHECK_INT(ivx_stream_read(heron, block, BLOCK, NULL, NULL, 0), IVX_ERROR_STATE);
    CHECK(ivx_stream_read(wren, block, BLOCK, NULL, NULL, 1000) > 0);
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
}

struct counted_reader {
    ivx_device *dev;
    pthread_mutex_t lock;
    long total;     /* instants read, under lock */
    long end;       /* what the last read returned */
    long unmatched; /* blocks whose index did not follow from the last one and the drops */
};

static void *read_counting(void *arg)
{
    struct counted_reader *r = arg;
    float *buf = malloc(4 * BLOCK * sizeof(float));
    uint64_t next = 0, first, dropped;
    long n;
    if (!buf)
        return NULL;
    /* Long enough for a start that waits for its frame (up to two seconds). */
    while ((n = ivx_stream_read(r->dev, buf, BLOCK, &first, &dropped, 5000)) > 0) {
        if (first != next + dropped)
            r->unmatched++;
        next = first + (uint64_t)n;
        pthread_mutex_lock(&r->lock);
        r->total += n;
        pthread_mutex_unlock(&r->lock);
    }
    r->end = n;
    free(buf);
    return NULL;
}

static long total_of(struct counted_reader *r)
{
    long n;
    pthread_mutex_lock(&r->lock);
    n = r->total;
    pthread_mutex_unlock(&r->lock);
    return n;
}

/* A WREN and a HERON stream together, each read on its own thread, while this thread changes
 * both instruments' modes and sources and looks them up: every block's index follows from the
 * one before and its drops, and both readers end with 0 after the stop. */
static void test_two_readers(ivx_context *ctx, ivx_device *wren, ivx_device *heron)
{
    struct counted_reader r[2];
    pthread_t threads[2];
    int k, i;
    ivxsim_set_speedup(1);
    CHECK_INT(ivx_open(heron), IVX_SUCCESS);
    CHECK_INT(ivx_stream_start(ctx, 50000), IVX_SUCCESS);
    for (k = 0; k < 2; k++) {
        r[k].dev = k == 0 ? wren : heron;
        pthread_mutex_init(&r[k].lock, NULL);
        r[k].total = r[k].unmatched = 0;
        r[k].end = 1;
        pthread_create(&threads[k], NULL, read_counting, &r[k]);
    }
    for (i = 0; i < 1000 && (total_of(&r[0]) < 20000 || total_of(&r[1]) < 20000); i++) {
        ivx_device *dev = i % 2 ? heron : wren;
        CHECK_INT(ivx_set_mode(dev, IVX_CHANNEL_B, i % 4 < 2 ? IVX_MODE_SVMI : IVX_MODE_HI_Z),
                  IVX_SUCCESS);
        CHECK_INT(ivx_source_constant(dev, IVX_CHANNEL_B, 0.5 * (i % 8)), IVX_SUCCESS);
        CHECK_INT(ivx_source_wave(dev, IVX_CHANNEL_A, IVX_WAVE_SINE, 2.5, 1.0, 100, 0, 0),
                  IVX_SUCCESS);
        CHECK(ivx_get_mode(dev, IVX_CHANNEL_B) >= 0);
        CHECK(ivx_find(ctx, ivx_serial(dev)) == dev);
        CHECK_INT(ivx_device_count(ctx), 2);
        sleep_ms(10);
    }
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
    for (k = 0; k < 2; k++) {
        pthread_join(threads[k], NULL);
        CHECK(r[k].total >= 20000);
        CHECK_INT(r[k].unmatched, 0);
        CHECK_INT(r[k].end, 0);
        pthread_mutex_destroy(&r[k].lock);
    }
    CHECK_INT(ivx_close(heron), IVX_SUCCESS);
}

/* A reader on its own thread, blocked in its read, learns of the departure from the code
 * that ends its stream, after the instants that came before it. */
static void test_departure(ivx_context *ctx, ivx_device *wren, int wren_id)
{
    struct counted_reader r;
    pthread_t thread;
    int i;
    r.dev = wren;
    pthread_mutex_init(&r.lock, NULL);
    r.total = r.unmatched = 0;
    r.end = 1;
    ivxsim_set_speedup(1);
    CHECK_INT(ivx_stream_start(ctx, 100000), IVX_SUCCESS);
    pthread_create(&thread, NULL, read_counting, &r);
    /* A single WREN starts on the frame of the last run with several, up to 2 s away. */
    for (i = 0; i < 1000 && total_of(&r) == 0; i++)
        sleep_ms(10);
    ivxsim_remove(wren_id);
    pthread_join(thread, NULL);
    CHECK(r.total > 0);
    CHECK_INT(r.unmatched, 0);
    CHECK_INT(r.end, IVX_ERROR_NO_DEVICE);
    pthread_mutex_destroy(&r.lock);
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
    /* Once the departure is announced, the device no longer takes part in runs. */
    for (i = 0; i < 1000 && ivx_is_open(wren) != IVX_ERROR_NO_DEVICE; i++)
        sleep_ms(10);
    CHECK_INT(ivx_is_open(wren), IVX_ERROR_NO_DEVICE);
    CHECK_INT(ivx_stream_start(ctx, 100000), IVX_ERROR_NOT_OPEN);
}

/* Changes while the stream runs are reported with the index of the first sample that carries
 * them: the measured voltage into 1 kOhm steps exactly there (a source), and the measured
 * current falls to 0 exactly there (a switch to high impedance). */
static float kept[4 * 60000];

static uint64_t change_at(ivx_device *wren, int kind, uint64_t *next)
{
    ivx_output_event ev[8];
    uint64_t first = 0, at = UINT64_MAX;
    long n, k, got;
    while (*next < 60000 - BLOCK && at == UINT64_MAX) {
        n = ivx_stream_read(wren, kept + 4 * *next, BLOCK, &first, NULL, 1000);
        CHECK(n > 0);
        if (n <= 0)
            break;
        *next = first + (uint64_t)n;
        got = ivx_output_events(wren, ev, 8);
        CHECK(got >= 0);
        for (k = 0; k < got; ++k)
            if (ev[k].kind == kind && ev[k].channel == IVX_CHANNEL_A)
                at = ev[k].index;
    }
    return at;
}

static void test_change_index(ivx_context *ctx, ivx_device *wren)
{
    uint64_t next = 0, first = 0, at;
    long n;
    ivx_output_event none;
    ivxsim_set_speedup(1);
    CHECK_INT(ivx_output_events(NULL, &none, 1), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_A, 2.0), IVX_SUCCESS);
    CHECK_INT(ivx_stream_start(ctx, 100000), IVX_SUCCESS);
    while (next < 5000) {
        n = ivx_stream_read(wren, kept + 4 * next, BLOCK, &first, NULL, 1000);
        CHECK(n > 0);
        if (n <= 0)
            break;
        next = first + (uint64_t)n;
    }
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_A, 4.0), IVX_SUCCESS);
    at = change_at(wren, IVX_EVENT_SOURCE, &next);
    CHECK(at > 5000 && at < next);
    if (at > 5000 && at < next) {
        CHECK_NEAR(kept[4 * (at - 1)], 2.0, 0.01);
        CHECK_NEAR(kept[4 * at], 4.0, 0.01);
    }
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_HI_Z), IVX_SUCCESS);
    at = change_at(wren, IVX_EVENT_MODE, &next);
    CHECK(at > 5000 && at < next);
    if (at > 5000 && at < next) {
        CHECK_NEAR(kept[4 * (at - 1) + 1], 0.004, 0.0002);
        CHECK_NEAR(kept[4 * at + 1], 0.0, 0.0002);
    }
    CHECK_INT(ivx_output_underruns(wren), 0);
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
    while (ivx_stream_read(wren, block, BLOCK, NULL, NULL, 100) > 0)
        ;
}

int main(void)
{
    ivx_context *ctx = NULL;
    ivx_device *wren, *heron;
    int wren_id;
    wren_id = ivxsim_add("wren serial=STREAM-WREN load_a=1000");
    ivxsim_add("heron serial=STREAM-HERON");
    CHECK_INT(ivx_init(&ctx), IVX_SUCCESS);
    if (!ctx)
        return 1;
    wren = ivx_find(ctx, "STREAM-WREN");
    heron = ivx_find(ctx, "STREAM-HERON");
    CHECK(wren && heron);
    if (wren && heron) {
        CHECK_INT(ivx_open(wren), IVX_SUCCESS);
        test_keeps_up(ctx, wren);
        test_change_index(ctx, wren);
        test_late_reader(ctx, wren, wren_id);
        test_busy(ctx, wren, heron);
        test_two_readers(ctx, wren, heron);
        test_departure(ctx, wren, wren_id);
    }
    ivx_exit(ctx);
    return check_failures;
}
