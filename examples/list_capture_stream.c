/* C example of the ivx.h interface: lists the instruments, captures 1000 sample instants from
 * all of them together with channel A forcing 2.5 V, then streams half a second from the first
 * one and reports what it got and what it missed. Build: cc prog.c $(pkg-config --cflags
 * --libs libivx). Usage: prog [RATE [SECONDS]] (100000 samples per second, at most what every
 * instrument accepts, and 0.5 s of streaming by default). */
#include <stdio.h>
#include <stdlib.h>

#include <ivx.h>

#define CAPTURE 1000
#define BLOCK 8192

static int fail(const char *what, int code)
{
    fprintf(stderr, "%s: %s\n", what, ivx_strerror(code));
    return 1;
}

int main(int argc, char **argv)
{
    ivx_context *ctx;
    ivx_device *devs[16];
    float *bufs[16];
    double rate = argc > 1 ? atof(argv[1]) : 100000, seconds = argc > 2 ? atof(argv[2]) : 0.5;
    double lo, hi;
    int n, i, r;

    if (!(rate > 0) || !(seconds > 0)) {
        fprintf(stderr, "usage: %s [RATE [SECONDS]]\n", argv[0]);
        return 2;
    }

    r = ivx_init(&ctx);
    if (r != IVX_SUCCESS)
        return fail("ivx_init", r);
    n = ivx_device_count(ctx);
    if (n > 16)
        n = 16;
    if (n <= 0) {
        printf("no instruments\n");
        ivx_exit(ctx);
        return 1;
    }

    /* List, open, and force 2.5 V on channel A; the run's rate must suit every instrument. */
    for (i = 0; i < n; i++) {
        devs[i] = ivx_device_at(ctx, i);
        printf("%s %s firmware %s hardware %s\n", ivx_model(devs[i]), ivx_serial(devs[i]),
               ivx_firmware(devs[i]), ivx_hardware(devs[i]));
        ivx_rate_range(devs[i], &lo, &hi);
        if (hi < rate)
            rate = hi;
        if ((r = ivx_open(devs[i])) != IVX_SUCCESS ||
            (r = ivx_set_mode(devs[i], IVX_CHANNEL_A, IVX_MODE_SVMI)) != IVX_SUCCESS ||
            (r = ivx_source_constant(devs[i], IVX_CHANNEL_A, 2.5)) != IVX_SUCCESS)
            return fail(ivx_serial(devs[i]), r);
        bufs[i] = malloc(4 * CAPTURE * sizeof(float));
        if (!bufs[i])
            return fail("malloc", IVX_ERROR_NO_MEM);
    }

    /* Capture: every instrument together, each into its own buffer of 4 floats an instant. */
    r = ivx_capture(ctx, rate, CAPTURE, 0, devs, bufs, n);
    if (r != IVX_SUCCESS)
        return fail("ivx_capture", r);
    for (i = 0; i < n; i++) {
        const float *last = bufs[i] + 4 * (CAPTURE - 1);
        printf("%s channel A: %.3f V %.3f mA\n", ivx_serial(devs[i]), last[0], last[1] * 1000);
        free(bufs[i]);
    }

    /* Stream for the time asked, reading blocks as they come. */
    {
        static float block[4 * BLOCK];
        const unsigned long long want = (unsigned long long)(rate * seconds);
        unsigned long long got = 0, missed = 0;
        uint64_t first, dropped;
        long m;
        ivx_set_mode(devs[0], IVX_CHANNEL_A, IVX_MODE_SVMI);
        if ((r = ivx_stream_start(ctx, rate)) != IVX_SUCCESS)
            return fail("ivx_stream_start", r);
        while (got < want) {
            /* Instruments started together may wait up to two seconds for their frame. */
            m = ivx_stream_read(devs[0], block, BLOCK, &first, &dropped, 3000);
            if (m < 0)
                return fail("ivx_stream_read", (int)m);
            got += (unsigned long long)m;
            missed += dropped;
        }
        ivx_stream_stop(ctx);
        printf("streamed %llu instants from %s, %llu dropped\n", want, ivx_serial(devs[0]), missed);
    }
    ivx_exit(ctx);
    return 0;
}
