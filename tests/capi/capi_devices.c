/* The C interface's listing, identity, open state, modes, sources, current limit, control
 * requests, departures and arrivals, errors and bad arguments, on virtual instruments. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "ivx.h"
#include "ivxsim.h"
#include "usb_ids.h"

/* Splits milliseconds into whole seconds and a nanosecond rest, because nanosleep refuses a
   tv_nsec of a billion or more: 1500 becomes 1 s and 500000000 ns. */
static void sleep_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Written by the hotplug callback on the event thread, read by the test under the lock. */
static pthread_mutex_t hotplug_lock = PTHREAD_MUTEX_INITIALIZER;
/* The address of hotplug_arrived doubles as the user pointer handed over at registration, by which
   on_hotplug knows its own events. */
static int hotplug_arrived, hotplug_left;
static char hotplug_serial[64];

/* Counts an event only when the user pointer is the registered one, so a library that passed on a
   wrong pointer would leave both counters at 0 and fail the checks in
   test_stall_departure_arrival. */
static void on_hotplug(ivx_device *dev, int arrived, void *user)
{
    pthread_mutex_lock(&hotplug_lock);
    if (user == &hotplug_arrived) {
        if (arrived) {
            hotplug_arrived++;
            /* Copies at most 63 characters. The array is static and starts zeroed, so its last
               byte stays a terminator even for a longer serial. */
            strncpy(hotplug_serial, ivx_serial(dev), sizeof hotplug_serial - 1);
        } else {
            hotplug_left++;
        }
    }
    pthread_mutex_unlock(&hotplug_lock);
}

/* Each code needs a text of its own that is not the fallback text. A code added to the library is
   covered only once it is added to this table. */
static void test_errors(void)
{
    static const int codes[] = {
        IVX_SUCCESS,         IVX_ERROR_INVALID_PARAM, IVX_ERROR_ACCESS,
        IVX_ERROR_NO_DEVICE, IVX_ERROR_NOT_FOUND,     IVX_ERROR_BUSY,
        IVX_ERROR_TIMEOUT,   IVX_ERROR_OVERFLOW,      IVX_ERROR_PIPE,
        IVX_ERROR_IO,        IVX_ERROR_NO_MEM,        IVX_ERROR_NOT_SUPPORTED,
        IVX_ERROR_NOT_OPEN,  IVX_ERROR_CANCELLED,     IVX_ERROR_STATE,
        IVX_ERROR_OTHER};
    size_t n = sizeof codes / sizeof codes[0], i, j;
    for (i = 0; i < n; i++) {
        CHECK(ivx_strerror(codes[i]) != NULL);
        CHECK(strcmp(ivx_strerror(codes[i]), "unknown error") != 0);
        /* Comparing with the earlier entries alone meets each pair once and never a code with
           itself: 16 codes make 120 comparisons. */
        for (j = 0; j < i; j++)
            CHECK(strcmp(ivx_strerror(codes[i]), ivx_strerror(codes[j])) != 0);
    }
    /* The loop above recognises a missing text by this fallback string, so the two have to change
       together. */
    CHECK(strcmp(ivx_strerror(-12345), "unknown error") == 0);
    CHECK(strcmp(ivx_strerror(IVX_ERROR_ACCESS), "permission denied") == 0);
    CHECK(strcmp(ivx_strerror(IVX_ERROR_NO_DEVICE), "device gone") == 0);
    CHECK(strcmp(ivx_version(), "0.1.0") == 0);
}

/* Reset at the start of test_bad_arguments and compared with 0 at its end. */
static int log_lines;

static void count_line(int level, const char *line, void *user)
{
    (void)level;
    (void)line;
    (void)user;
    log_lines++;
}

/* Every entry point with a null or out-of-range argument returns its error, prints nothing
 * (not even a debug line) and crashes nothing. */
static void test_bad_arguments(ivx_context *ctx, ivx_device *wren, ivx_device *heron)
{
    /* The four floats hold one instant, the most that the one-sample captures and reads below ask
       for. The NaN is a float variable because ivx_source_buffer takes its values by pointer. */
    float buf[4], nan = (float)NAN;
    float *outs[1] = {buf};
    uint64_t first, dropped;
    double rate;
    unsigned char data[8];

    log_lines = 0;
    /* Installed at debug level, the most talkative one used here, and after the counter is
       cleared, so that a line printed by any refused call below is counted. */
    ivx_set_log_callback(ctx, IVX_LOG_DEBUG, count_line, NULL);

    CHECK_INT(ivx_init(NULL), IVX_ERROR_INVALID_PARAM);
    ivx_exit(NULL);
    CHECK_INT(ivx_device_count(NULL), IVX_ERROR_INVALID_PARAM);
    CHECK(ivx_device_at(NULL, 0) == NULL);
    CHECK(ivx_device_at(ctx, -1) == NULL);
    CHECK(ivx_device_at(ctx, 99) == NULL);
    CHECK(ivx_find(NULL, "WREN") == NULL);
    CHECK(ivx_find(ctx, NULL) == NULL);
    CHECK(ivx_find(ctx, "") == NULL);
    CHECK(ivx_serial(NULL) == NULL && ivx_model(NULL) == NULL);
    CHECK(ivx_firmware(NULL) == NULL && ivx_hardware(NULL) == NULL);
    CHECK_INT(ivx_unopened_count(NULL), IVX_ERROR_INVALID_PARAM);
    /* Null outputs are allowed, as test_unopened shows with index 0, so the index of -1 is the
       only thing to refuse here. */
    CHECK_INT(ivx_unopened_at(ctx, -1, NULL, NULL, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_set_hotplug_callback(NULL, on_hotplug, NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_open(NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_close(NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_is_open(NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_set_mode(NULL, 0, IVX_MODE_SVMI), IVX_ERROR_INVALID_PARAM);
    /* Channels are 0 and 1; 2 and -1 are their nearest neighbours outside the range. */
    CHECK_INT(ivx_set_mode(wren, 2, IVX_MODE_SVMI), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_set_mode(wren, -1, IVX_MODE_SVMI), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_set_mode(wren, 0, 3), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_get_mode(wren, 2), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_constant(NULL, 0, 1.0), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_constant(wren, 2, 1.0), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_constant(wren, 0, NAN), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_constant(wren, 0, INFINITY), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_wave(wren, 0, 0, 0, 5, 100, 0, 0.5), IVX_ERROR_INVALID_PARAM);
    /* Each of these calls spoils one argument of an otherwise usable wave: a period of 0, then a
       negative period, then a last argument above 1, then a NaN level. */
    CHECK_INT(ivx_source_wave(wren, 0, IVX_WAVE_SINE, 0, 5, 0, 0, 0.5), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_wave(wren, 0, IVX_WAVE_SINE, 0, 5, -3, 0, 0.5), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_wave(wren, 0, IVX_WAVE_SQUARE, 0, 5, 100, 0, 1.5),
              IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_wave(wren, 1, IVX_WAVE_SINE, NAN, 5, 100, 0, 0), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_buffer(wren, 0, NULL, 4, 1), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_buffer(wren, 0, buf, 0, 1), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_source_buffer(wren, 0, &nan, 1, 1), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_rate_range(NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_get_rate(NULL, &rate), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_get_rate(wren, NULL), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_set_current_limit(wren, 200), IVX_ERROR_NOT_SUPPORTED);
    CHECK_INT(ivx_get_current_limit(wren), IVX_ERROR_NOT_SUPPORTED);
    /* The HERON does have a limit, but 300 is none of the values it offers (200, 400 and 2000),
       and it is refused instead of rounded. The WREN has no limit at all, hence the different code
       above. */
    CHECK_INT(ivx_set_current_limit(heron, 300), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_set_current_limit(NULL, 200), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_ctrl_transfer(NULL, 0xC0, 0, 0, 0, data, 8, 100), IVX_ERROR_INVALID_PARAM);
    /* A null buffer is refused because the length is 8; with length 0 the same null is accepted,
       as at the end of test_open_modes_limit_ctrl. */
    CHECK_INT(ivx_ctrl_transfer(wren, 0xC0, 0, 0, 0, NULL, 8, 100), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_capture(NULL, 1000, 1, 0, &wren, outs, 1), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_capture(ctx, 1000, 1, 0, NULL, outs, 1), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_capture(ctx, 1000, 1, 0, &wren, NULL, 1), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_capture(ctx, 1000, 1, 0, &wren, outs, 0), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_capture(ctx, 1000, 0, 0, &wren, outs, 1), IVX_ERROR_INVALID_PARAM);
    /* The largest size_t as a sample count: at four floats a sample, the size in bytes would wrap
       around, so the count has to be refused before it is multiplied. */
    CHECK_INT(ivx_capture(ctx, 1000, (size_t)-1, 0, &wren, outs, 1), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_capture_ex(ctx, 1000, 1, 0, &wren, outs, 1, 0x80), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_set_stream_buffer(NULL, 10), IVX_ERROR_INVALID_PARAM);
    /* Times 16, the bytes of four floats, this count does not wrap: with a 64-bit size_t it gives
       2^64 - 16. A check for wrapping at that item size would let it pass, yet the call must
       refuse it. */
    CHECK_INT(ivx_set_stream_buffer(ctx, (size_t)-1 / 16), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_stream_start(NULL, 1000), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_stream_read(NULL, buf, 1, &first, &dropped, 0), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_stream_read(wren, NULL, 1, &first, &dropped, 0), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_stream_read(wren, buf, 0, &first, &dropped, 0), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_stream_stop(NULL), IVX_ERROR_INVALID_PARAM);
    /* Not open yet, no stream yet. */
    CHECK_INT(ivx_capture(ctx, 1000, 1, 0, &wren, outs, 1), IVX_ERROR_NOT_OPEN);
    /* These codes depend on the WREN being closed, so this test has to run before one that leaves
       it open. Reading without a stream is a state error, while stopping without one succeeds. */
    CHECK_INT(ivx_close(wren), IVX_ERROR_NOT_OPEN);
    CHECK_INT(ivx_stream_start(ctx, 1000), IVX_ERROR_NOT_OPEN);
    CHECK_INT(ivx_stream_read(wren, buf, 1, &first, &dropped, 0), IVX_ERROR_STATE);
    CHECK_INT(ivx_stream_stop(ctx), IVX_SUCCESS);
    CHECK_INT(log_lines, 0);
    ivx_set_log_callback(ctx, IVX_LOG_WARNING, NULL, NULL);
}

/* Rates: each model's range, a capture refuses what an open device does not accept, and
 * the rate each instrument's timer made: exact where the period allows it, else the
 * nearest period below the WREN's halved count or the HERON's rounded one. */
static void test_rates(ivx_context *ctx, ivx_device *wren, ivx_device *heron)
{
    double lo, hi, rate = -1;
    float buf[4 * 8];
    float *outs[1] = {buf};
    CHECK_INT(ivx_rate_range(wren, &lo, &hi), IVX_SUCCESS);
    CHECK_NEAR(lo, 367, 0);
    CHECK_NEAR(hi, 1000000, 0);
    CHECK_INT(ivx_rate_range(heron, &lo, &hi), IVX_SUCCESS);
    CHECK_NEAR(lo, 62, 0);
    CHECK_NEAR(hi, 80000, 0);
    CHECK_INT(ivx_rate_range(wren, NULL, NULL), IVX_SUCCESS);
    /* The variable starts at -1, so the 0 expected before the first run must have been written by
       the call. */
    CHECK_INT(ivx_get_rate(wren, &rate), IVX_SUCCESS);
    CHECK_NEAR(rate, 0, 0);
    /* What each timer makes of a rate, before any run; outside the range nothing. */
    {
        /* Each made rate is a fixed clock over a whole divider, which is even for the WREN. Asked
           for 70000, the WREN has 48e6 / 70000 = 685.7; half of that is 342.9, rounded to 343 and
           doubled to 686, about 69970.8. The HERON has 4e6 / 70000 = 57.1, rounded to 57, about
           70175.4. */
        static const struct {
            int heron;
            double asked, made;
        } made[] = {
            {0, 700000, 48e6 / 68}, {0, 1000000, 1000000}, {0, 367, 48e6 / 130790},
            {0, 70000, 48e6 / 686}, {1, 70000, 4e6 / 57},  {1, 80000, 80000},
            {1, 62, 4e6 / 64516},
        };
        size_t i;
        for (i = 0; i < sizeof made / sizeof made[0]; i++) {
            CHECK_INT(ivx_actual_rate(made[i].heron ? heron : wren, made[i].asked, &rate),
                      IVX_SUCCESS);
            CHECK_NEAR(rate, made[i].made, 1e-6);
        }
        /* 366 and 80001 lie one step outside the two ranges checked above. */
        CHECK_INT(ivx_actual_rate(wren, 366, &rate), IVX_ERROR_INVALID_PARAM);
        CHECK_INT(ivx_actual_rate(heron, 80001, &rate), IVX_ERROR_INVALID_PARAM);
        CHECK_INT(ivx_actual_rate(wren, NAN, &rate), IVX_ERROR_INVALID_PARAM);
        CHECK_INT(ivx_actual_rate(wren, 1000, NULL), IVX_ERROR_INVALID_PARAM);
    }

    /* Opened first so that the refusals below are due to the rate; a closed device answers
       IVX_ERROR_NOT_OPEN even at a good one. */
    CHECK_INT(ivx_open(wren), IVX_SUCCESS);
    {
        static const double bad[] = {0, -1000, 366, 1000001, 2e6};
        size_t i;
        for (i = 0; i < sizeof bad / sizeof bad[0]; i++)
            CHECK_INT(ivx_capture(ctx, bad[i], 8, 0, &wren, outs, 1), IVX_ERROR_INVALID_PARAM);
        CHECK_INT(ivx_capture(ctx, NAN, 8, 0, &wren, outs, 1), IVX_ERROR_INVALID_PARAM);
        CHECK_INT(ivx_capture(ctx, INFINITY, 8, 0, &wren, outs, 1), IVX_ERROR_INVALID_PARAM);
    }
    CHECK_INT(ivx_capture(ctx, 1000000, 8, 0, &wren, outs, 1), IVX_SUCCESS);
    CHECK_INT(ivx_get_rate(wren, &rate), IVX_SUCCESS);
    CHECK_NEAR(rate, 1000000, 0);
    CHECK_INT(ivx_capture(ctx, 700000, 8, 0, &wren, outs, 1), IVX_SUCCESS);
    CHECK_INT(ivx_get_rate(wren, &rate), IVX_SUCCESS);
    CHECK_NEAR(rate, 48e6 / 68, 1e-6);
    CHECK_INT(ivx_capture(ctx, 367, 8, 0, &wren, outs, 1), IVX_SUCCESS);
    /* With the HERON open as well, the WREN's top rate is out of reach of the run. */
    CHECK_INT(ivx_open(heron), IVX_SUCCESS);
    /* Only the WREN is captured, yet the open HERON takes part in the run and its top of 80000
       bounds the rate. That is also why ivx_get_rate has an answer for the HERON afterwards. */
    CHECK_INT(ivx_capture(ctx, 1000000, 8, 0, &wren, outs, 1), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_capture(ctx, 80000, 8, 0, &wren, outs, 1), IVX_SUCCESS);
    CHECK_INT(ivx_get_rate(heron, &rate), IVX_SUCCESS);
    CHECK_NEAR(rate, 80000, 0);
    /* One requested rate gives the two instruments slightly different real ones, so each has to be
       asked for its own. */
    CHECK_INT(ivx_capture(ctx, 70000, 8, 0, &wren, outs, 1), IVX_SUCCESS);
    CHECK_INT(ivx_get_rate(wren, &rate), IVX_SUCCESS);
    CHECK_NEAR(rate, 48e6 / 686, 1e-6);
    CHECK_INT(ivx_get_rate(heron, &rate), IVX_SUCCESS);
    CHECK_NEAR(rate, 4e6 / 57, 1e-6);
    /* Both are closed again because test_open_modes_limit_ctrl begins by checking that the WREN is
       not open. */
    CHECK_INT(ivx_close(heron), IVX_SUCCESS);
    CHECK_INT(ivx_close(wren), IVX_SUCCESS);
}

/* Hands the two handles back to main for the tests that follow. Four instruments were added, but
   the one that fails to open is not listed, which leaves three, in the order they were added. */
static void test_listing(ivx_context *ctx, ivx_device **wren, ivx_device **heron)
{
    ivx_device *w2;
    CHECK_INT(ivx_device_count(ctx), 3);
    *wren = ivx_find(ctx, "WREN-ONE");
    w2 = ivx_find(ctx, "WREN-TWO-LONG");
    *heron = ivx_find(ctx, "H");
    CHECK(*wren != NULL && w2 != NULL && *heron != NULL);
    CHECK(ivx_find(ctx, "WREN-TWO") == w2); /* unique prefix */
    CHECK(ivx_find(ctx, "WREN-") == NULL);  /* ambiguous prefix */
    CHECK(ivx_find(ctx, "NOBODY") == NULL);
    CHECK(ivx_device_at(ctx, 0) == *wren && ivx_device_at(ctx, 1) == w2);
    CHECK(ivx_device_at(ctx, 2) == *heron && ivx_device_at(ctx, 3) == NULL);
    CHECK(strcmp(ivx_model(*wren), "WREN") == 0);
    CHECK(strcmp(ivx_model(*heron), "HERON") == 0);
    CHECK(strcmp(ivx_serial(*heron), "HERON-SER") == 0);
    CHECK(strcmp(ivx_firmware(*wren), "2.06") == 0);
    CHECK(strcmp(ivx_hardware(*wren), "F") == 0);
    CHECK(strcmp(ivx_firmware(*heron), "1.2") == 0);
    CHECK(strcmp(ivx_hardware(*heron), "1") == 0);
    /* Not opened yet: the library has not set the HERON's limit and does not know it. */
    CHECK_INT(ivx_get_current_limit(*heron), IVX_ERROR_STATE);
}

static void test_open_modes_limit_ctrl(ivx_device *wren, ivx_device *heron, int heron_id)
{
    double lo, hi;
    unsigned char reply[32];
    char log[4096];
    int n;
    CHECK_INT(ivx_is_open(wren), 0);
    CHECK_INT(ivx_open(wren), IVX_SUCCESS);
    /* Opening twice succeeds and is not counted: the single close below is enough to close the
       device. */
    CHECK_INT(ivx_open(wren), IVX_SUCCESS);
    CHECK_INT(ivx_is_open(wren), 1);
    CHECK_INT(ivx_close(wren), IVX_SUCCESS);
    CHECK_INT(ivx_is_open(wren), 0);

    /* The WREN is closed at this point; modes and sources can be set on it all the same, and the
       modes read back. */
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_A, IVX_MODE_SIMV), IVX_SUCCESS);
    CHECK_INT(ivx_set_mode(wren, IVX_CHANNEL_B, IVX_MODE_SVMI), IVX_SUCCESS);
    CHECK_INT(ivx_get_mode(wren, IVX_CHANNEL_A), IVX_MODE_SIMV);
    CHECK_INT(ivx_get_mode(wren, IVX_CHANNEL_B), IVX_MODE_SVMI);
    CHECK_INT(ivx_source_constant(wren, IVX_CHANNEL_A, 0.01), IVX_SUCCESS);
    CHECK_INT(ivx_source_wave(wren, IVX_CHANNEL_B, IVX_WAVE_SQUARE, 0, 5, 100, 0, 0.5),
              IVX_SUCCESS);

    /* The HERON starts with the limit its calibration asks for; 400 is sent and kept. Its
     * current range follows: the limit, then what the 12-bit code reaches at its gain. */
    CHECK_INT(ivx_current_limits(wren, NULL, 0), 0);
    CHECK_INT(ivx_current_limits(heron, NULL, 0), 3);
    {
        unsigned limits[4] = {0, 0, 0, 0};
        /* The return value is the number of limits there are, not the number written. With room
           for two it is still 3, and the zero left in limits[2] shows that nothing was stored past
           the given size. */
        CHECK_INT(ivx_current_limits(heron, limits, 2), 3);
        CHECK(limits[0] == 200 && limits[1] == 400 && limits[2] == 0);
        CHECK_INT(ivx_current_limits(heron, limits, 4), 3);
        CHECK(limits[2] == 2000);
    }
    /* Answers only because test_rates has opened the HERON; before that, test_listing got
       IVX_ERROR_STATE for the same call. */
    CHECK_INT(ivx_get_current_limit(heron), 200);
    CHECK_INT(ivx_value_range(heron, IVX_CHANNEL_A, IVX_MODE_SIMV, &lo, &hi), IVX_SUCCESS);
    CHECK_NEAR(lo, -0.2, 1e-12);
    CHECK_NEAR(hi, 0.2, 1e-12);
    /* Emptied so that the request found below can only come from the new limit. */
    ivxsim_clear_log(heron_id);
    CHECK_INT(ivx_set_current_limit(heron, 400), IVX_SUCCESS);
    CHECK_INT(ivx_get_current_limit(heron), 400);
    ivxsim_log(heron_id, log, sizeof log);
    CHECK(strstr(log, "ctrl c0 15 ") != NULL);
    CHECK_INT(ivx_value_range(heron, IVX_CHANNEL_B, IVX_MODE_SIMV, &lo, &hi), IVX_SUCCESS);
    /* The smaller of two bounds wins: a limit of 400 would allow 0.4 A, but 1.25 / 3.15 is about
       0.397. At 200 the limit itself was the smaller, hence the 0.2 above. */
    CHECK_NEAR(hi, 1.25 / 3.15, 1e-12);
    CHECK_NEAR(lo, -1.25 / 3.15, 1e-12);
    CHECK_INT(ivx_value_range(heron, IVX_CHANNEL_A, IVX_MODE_SVMI, &lo, &hi), IVX_SUCCESS);
    CHECK(lo == 0 && hi == 5);
    CHECK_INT(ivx_value_range(wren, IVX_CHANNEL_B, IVX_MODE_SIMV, &lo, &hi), IVX_SUCCESS);
    CHECK(lo == -0.2 && hi == 0.2);
    CHECK_INT(ivx_value_range(wren, IVX_CHANNEL_A, IVX_MODE_SVMI, NULL, &hi), IVX_SUCCESS);
    CHECK(hi == 5);
    CHECK_INT(ivx_value_range(wren, IVX_CHANNEL_A, IVX_MODE_HI_Z, &lo, &hi),
              IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_value_range(wren, 2, IVX_MODE_SVMI, &lo, &hi), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_value_range(NULL, 0, IVX_MODE_SVMI, &lo, &hi), IVX_ERROR_INVALID_PARAM);
    CHECK_INT(ivx_set_current_limit(heron, 200), IVX_SUCCESS);

    /* The hardware version request answers with the text the listing shows. */
    memset(reply, 0, sizeof reply);
    /* The reply was zeroed beforehand, so a text shorter than the buffer ends in a zero for strcmp
       even if the transfer does not carry one. */
    n = ivx_ctrl_transfer(wren, 0xC0, 0x00, 0, 0, reply, sizeof reply, 100);
    CHECK(n > 0);
    CHECK(strcmp((char *)reply, ivx_hardware(wren)) == 0);
    CHECK(ivx_ctrl_transfer(wren, 0x40, 0x53, 0, 0, NULL, 0, 100) >= 0);
}

/* The HERON the user may not open is not listed but reported, with "permission denied". */
static void test_unopened(ivx_context *ctx)
{
    uint16_t vendor = 0, product = 0;
    uint8_t bus = 0, address = 0;
    int error = 0;
    CHECK_INT(ivx_unopened_count(ctx), 1);
    CHECK_INT(ivx_unopened_at(ctx, 0, &vendor, &product, &bus, &address, &error), IVX_SUCCESS);
    CHECK_INT(vendor, HERON_VENDOR_ID);
    CHECK_INT(product, HERON_PRODUCT_ID);
    CHECK_INT(error, IVX_ERROR_ACCESS);
    CHECK(address != 0);
    CHECK_INT(ivx_unopened_at(ctx, 0, NULL, NULL, NULL, NULL, NULL), IVX_SUCCESS);
    /* One device is reported, so index 1 is the first past the end. */
    CHECK_INT(ivx_unopened_at(ctx, 1, &vendor, NULL, NULL, NULL, NULL), IVX_ERROR_INVALID_PARAM);
}

/* Polls up to 1000 times, 10 ms apart, so about ten seconds at least before it gives up. It
   returns the count it finds last, so a change that never came shows up as a mismatch in the
   caller's check. */
static int wait_count(ivx_context *ctx, int count)
{
    int i;
    for (i = 0; i < 1000 && ivx_device_count(ctx) != count; i++)
        sleep_ms(10);
    return ivx_device_count(ctx);
}

/* A stalled request, then the WREN leaves: its handle stays valid and says "gone"; a newly
 * attached instrument is announced and listed. */
static void test_stall_departure_arrival(ivx_context *ctx, ivx_device *wren, int wren_id)
{
    unsigned char reply[32];
    int id;
    ivxsim_fault(wren_id, "stall=0");
    CHECK_INT(ivx_ctrl_transfer(wren, 0xC0, 0x00, 0, 0, reply, sizeof reply, 100), IVX_ERROR_PIPE);
    /* A mode request the instrument refuses is reported; the mode is taken all the same. */
    ivxsim_fault(wren_id, "stall=0x53");
    CHECK_INT(ivx_set_mode(wren, 1, IVX_MODE_SIMV), IVX_ERROR_PIPE);
    CHECK_INT(ivx_get_mode(wren, 1), IVX_MODE_SIMV);
    /* Cleared before the removal, so that the errors checked afterwards come from the departure
       and not from the stalls. */
    ivxsim_fault(wren_id, "clear");

    CHECK_INT(ivx_set_hotplug_callback(ctx, on_hotplug, &hotplug_arrived), IVX_SUCCESS);
    CHECK_INT(ivx_open(wren), IVX_SUCCESS);
    /* The WREN is removed while open. From then on ivx_is_open returns the error instead of 0 or
       1, while the serial can still be read through the old handle although ivx_find no longer
       finds it. */
    ivxsim_remove(wren_id);
    CHECK_INT(wait_count(ctx, 2), 2);
    pthread_mutex_lock(&hotplug_lock);
    CHECK_INT(hotplug_left, 1);
    pthread_mutex_unlock(&hotplug_lock);
    CHECK_INT(ivx_is_open(wren), IVX_ERROR_NO_DEVICE);
    CHECK_INT(ivx_set_mode(wren, 0, IVX_MODE_SVMI), IVX_ERROR_NO_DEVICE);
    CHECK_INT(ivx_ctrl_transfer(wren, 0xC0, 0x00, 0, 0, reply, sizeof reply, 100),
              IVX_ERROR_NO_DEVICE);
    CHECK_INT(ivx_open(wren), IVX_ERROR_NO_DEVICE);
    CHECK(strcmp(ivx_serial(wren), "WREN-ONE") == 0);
    CHECK(ivx_find(ctx, "WREN-ONE") == NULL);

    id = ivxsim_add("wren serial=WREN-ARRIVED");
    CHECK(id > 0);
    CHECK_INT(wait_count(ctx, 3), 3);
    pthread_mutex_lock(&hotplug_lock);
    CHECK_INT(hotplug_arrived, 1);
    CHECK(strcmp(hotplug_serial, "WREN-ARRIVED") == 0);
    pthread_mutex_unlock(&hotplug_lock);
    CHECK(ivx_find(ctx, "WREN-ARRIVED") != NULL);
    CHECK_INT(ivx_set_hotplug_callback(ctx, NULL, NULL), IVX_SUCCESS);
}

/* The order of the tests matters. test_listing and test_bad_arguments need instruments that were
   never opened, test_rates opens the HERON and so makes its limit known, and
   test_stall_departure_arrival comes last because it removes the WREN for good. */
int main(void)
{
    ivx_context *ctx = NULL;
    ivx_device *wren = NULL, *heron = NULL;
    int wren_id, heron_id;

    ivxsim_set_speedup(0);
    wren_id = ivxsim_add("wren serial=WREN-ONE");
    ivxsim_add("wren serial=WREN-TWO-LONG");
    heron_id = ivxsim_add("heron serial=HERON-SER");
    /* Stays out of the listing and supplies the single entry that test_unopened looks at. */
    ivxsim_fault(ivxsim_add("heron serial=LOCKED"), "fail_open");

    test_errors();
    /* A libusb that cannot start is an error code, not the end of the process. */
    ivxsim_fail_init(-11); /* LIBUSB_ERROR_NO_MEM */
    /* A non-null value that is never followed: finding NULL after the failed call proves that
       ivx_init cleared the pointer itself. */
    ctx = (ivx_context *)&ctx;
    CHECK_INT(ivx_init(&ctx), IVX_ERROR_NO_MEM);
    CHECK(ctx == NULL);
    /* Succeeds without a reset in between, so the forced failure holds for one start only. */
    CHECK_INT(ivx_init(&ctx), IVX_SUCCESS);
    if (!ctx)
        return 1;
    test_listing(ctx, &wren, &heron);
    if (wren && heron) {
        test_bad_arguments(ctx, wren, heron);
        test_unopened(ctx);
        test_rates(ctx, wren, heron);
        test_open_modes_limit_ctrl(wren, heron, heron_id);
        test_stall_departure_arrival(ctx, wren, wren_id);
    }
    ivx_exit(ctx);
    /* The number of failed checks is the exit status, so 0 means that all passed. */
    return check_failures;
}
