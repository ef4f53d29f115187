/* The C interface's streaming on virtual instruments: a reader that keeps up sees every
 * instant in order; a late reader is told exactly how many instants it missed; a stream ends
 * for its readers with 0 after a stop and with the code of a departure; sources change while
 * streaming; what may not run beside a stream says so. */
#define _POSIX_C_SOURCE 200809L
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
    /* The source changes while the stream runs; the output already queued (a tenth of a
     * second) goes first. */
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_A, 4.0), IVX_SUCCESS);
    sleep_ms(400);
    while ((n = ivx_stream_read(wren, block, BLOCK, &first, &dropped, 0)) > 0)
        ;
    n = ivx_stream_read(wren, block, BLOCK, &first, &dropped, 1000);
    CHECK(n > 0);
    CHECK_NEAR(block[4 * (n - 1)], 4.0, 0.01);
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
    /* What is left, then 0. */
    while ((n = ivx_stream_read(wren, block, BLOCK, &first, &dropped, 100)) > 0)
        ;
    CHECK_INT(n, 0);
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
}

/* No pacing and a ring of 1000 instants: a reader that sleeps misses instants, and the
 * indices and drop counts account for every one of them. */
static void test_late_reader(ivx_context *ctx, ivx_device *wren)
{
    uint64_t next = 0, first, dropped, total_dropped = 0;
    long n;
    int reads = 0;
    ivxsim_set_speedup(0);
    CHECK_INT(ivx_set_stream_buffer(ctx, 1000), IVX_SUCCESS);
    CHECK_INT(ivx_stream_start(ctx, 100000), IVX_SUCCESS);
    CHECK_INT(ivx_set_stream_buffer(ctx, 1000), IVX_ERROR_BUSY);
    while (reads < 20) {
        sleep_ms(5);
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

struct reader {
    ivx_device *dev;
    long total;
    long end;
};

static void *read_until_end(void *arg)
{
    struct reader *r = arg;
    static float buf[4 * BLOCK];
    long n;
    while ((n = ivx_stream_read(r->dev, buf, BLOCK, NULL, NULL, 2000)) > 0)
        r->total += n;
    r->end = n;
    return NULL;
}

/* A reader on its own thread, blocked in its read, learns of the departure from the code
 * that ends its stream, after the instants that came before it. */
static void test_departure(ivx_context *ctx, ivx_device *wren, int wren_id)
{
    struct reader r = {NULL, 0, 1};
    pthread_t thread;
    int i;
    r.dev = wren;
    ivxsim_set_speedup(1);
    CHECK_INT(ivx_stream_start(ctx, 100000), IVX_SUCCESS);
    pthread_create(&thread, NULL, read_until_end, &r);
    sleep_ms(100);
    ivxsim_remove(wren_id);
    pthread_join(thread, NULL);
    CHECK(r.total > 0);
    CHECK_INT(r.end, IVX_ERROR_NO_DEVICE);
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
    /* Once the departure is announced, the device no longer takes part in runs. */
    for (i = 0; i < 200 && ivx_is_open(wren) != IVX_ERROR_NO_DEVICE; i++)
        sleep_ms(10);
    CHECK_INT(ivx_is_open(wren), IVX_ERROR_NO_DEVICE);
    CHECK_INT(ivx_stream_start(ctx, 100000), IVX_ERROR_NOT_OPEN);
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
        test_late_reader(ctx, wren);
        test_busy(ctx, wren, heron);
        test_departure(ctx, wren, wren_id);
    }
    ivx_exit(ctx);
    return check_failures;
}
