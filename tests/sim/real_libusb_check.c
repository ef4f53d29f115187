/* A plain libusb-1.0 program, built and linked against the system's real libusb only, that
 * must run unchanged on the virtual instrument bus when its library directory comes first
 * in LD_LIBRARY_PATH: it finds the WREN and HERON declared in IVXSIM_DEVICES, reads their
 * identity, and streams one second of WREN data at 100000 samples/s into a 1 kOhm load. */
#include <libusb.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "usb_ids.h"

#define IN_BYTES 10240 /* 5 packets of 2048 bytes: 1280 samples */
#define OUT_BYTES 5120 /* 5 packets of 1024 bytes */
/* In each direction. Eight transfers of 1280 samples queue about 0.1 s of data at this rate, which
   covers pauses between rounds of event handling. */
#define TRANSFERS 8
#define SAMPLES 100000 /* one second at 100000 samples/s */

/* Counted by CHECK and turned into exit status 1 at the end of main. */
static int failures;

/* Reports a failure and goes on, so one run can show several. The first argument after the
   condition must be a string literal, since the prefix is joined to it at compile time. */
#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "real_libusb_check: " __VA_ARGS__);                                    \
            fputc('\n', stderr);                                                                   \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

/* Shared by both callbacks and stream_wren without a lock: the callbacks run only inside the event
   handling calls that stream_wren makes on the same thread. */
struct stream {
    long in_samples; /* samples received and checked */
    /* Goes up after each successful submission and down at the start of each callback; the buffers
       and this struct must live until it is 0. */
    int in_flight;
    int stop;
    /* 0 is LIBUSB_TRANSFER_COMPLETED, so zero stands for no bad status so far. */
    int bad_status;
    double max_v_err, max_i_err;
};

/* High byte first: the bytes 0x33 0x33 give 0x3333 = 13107. */
static unsigned get16(const unsigned char* p)
{
    return (unsigned)p[0] << 8 | p[1];
}

/* Checks the received samples and resubmits until enough have come. A cancelled transfer is the
   normal end; any other failure is recorded, which ends the main loop. */
static void LIBUSB_CALL in_done(struct libusb_transfer* t)
{
    struct stream* s = t->user_data;
    s->in_flight--;
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        if (t->status != LIBUSB_TRANSFER_CANCELLED)
            s->bad_status = t->status;
        return;
    }
    /* Block layout: per 2048-byte packet, A voltage at 0..511, A current at 512..1023. */
    for (int p = 0; p < t->actual_length / 2048; ++p) {
        const unsigned char* pk = t->buffer + p * 2048;
        /* Stops in mid-packet once the target is reached: 78 full transfers give 99840 samples,
           and the next one supplies the last 160. */
        for (int i = 0; i < 256 && s->in_samples < SAMPLES; ++i, ++s->in_samples) {
            double v = get16(pk + 2 * i) / 65535.0 * 5.0;
            /* For 1 mA the code is about 32079: 32079 / 65535 * 0.4 - 0.195 = 0.000798, times 1.25
               is 0.000997 A. One code step is about 7.6 uA. */
            double a = (get16(pk + 512 + 2 * i) / 65535.0 * 0.4 - 0.195) * 1.25;
            if (fabs(v - 1.0) > s->max_v_err)
                s->max_v_err = fabs(v - 1.0);
            if (fabs(a - 0.001) > s->max_i_err)
                s->max_i_err = fabs(a - 0.001);
        }
    }
    /* Counted only if the submission succeeds; otherwise the final drain would wait for a callback
       that never comes. */
    if (!s->stop && s->in_samples < SAMPLES && libusb_submit_transfer(t) == 0)
        s->in_flight++;
}

/* Sends the same unchanged buffer again and again until stop is set, because the output is
   constant. */
static void LIBUSB_CALL out_done(struct libusb_transfer* t)
{
    struct stream* s = t->user_data;
    s->in_flight--;
    if (t->status != LIBUSB_TRANSFER_COMPLETED && t->status != LIBUSB_TRANSFER_CANCELLED)
        s->bad_status = t->status;
    else if (t->status == LIBUSB_TRANSFER_COMPLETED && !s->stop && libusb_submit_transfer(t) == 0)
        s->in_flight++;
}

static int vendor_out(libusb_device_handle* h, uint8_t req, uint16_t value, uint16_t index)
{
    /* No data stage, so success is a return value of 0 and callers compare with that. */
    return libusb_control_transfer(h, 0x40, req, value, index, NULL, 0, 100);
}

static void check_identity(libusb_device_handle* h, const struct libusb_device_descriptor* d,
                           const char* serial, const char* hw, const char* fw)
{
    unsigned char buf[32];
    /* 32 bytes hold 31 characters and the terminating zero, so a longer serial number is cut to
       31. */
    int n = libusb_get_string_descriptor_ascii(h, d->iSerialNumber, buf, sizeof buf);
    CHECK(n == 31 && strncmp((char*)buf, serial, 31) == 0 && buf[31] == 0,
          "serial read %d \"%s\", want the first 31 characters of %s", n, (char*)buf, serial);
    /* One byte more than is ever read, so the text stays terminated even after a full 32-byte
       reply. It is cleared before the second read so that no tail of the first remains. */
    char text[33] = {0};
    n = libusb_control_transfer(h, 0xC0, 0x00, 0, 0, (unsigned char*)text, 32, 100);
    CHECK(n >= 0 && strcmp(text, hw) == 0, "hardware version %d \"%s\", want %s", n, text, hw);
    memset(text, 0, sizeof text);
    n = libusb_control_transfer(h, 0xC0, 0x00, 0, 1, (unsigned char*)text, 32, 100);
    CHECK(n >= 0 && strcmp(text, fw) == 0, "firmware version %d \"%s\", want %s", n, text, fw);
}

static void stream_wren(libusb_context* ctx, libusb_device_handle* h)
{
    /* The interface has to be claimed before its alternate setting can be changed, and both come
       before any bulk transfer. */
    CHECK(libusb_claim_interface(h, 0) == 0, "claim interface 0");
    CHECK(libusb_set_interface_alt_setting(h, 0, 1) == 0, "alternate setting 1");
    CHECK(vendor_out(h, 0x59, 0, 0x0000) == 0 && vendor_out(h, 0x53, 0, 1) == 0,
          "channel A to SVMI");
    CHECK(vendor_out(h, 0xC5, 240, 0) == 0, "start streaming");

    struct stream s;
    memset(&s, 0, sizeof s);
    struct libusb_transfer* ins[TRANSFERS];
    struct libusb_transfer* outs[TRANSFERS];
    for (int k = 0; k < TRANSFERS; ++k) {
        ins[k] = libusb_alloc_transfer(0);
        outs[k] = libusb_alloc_transfer(0);
        unsigned char* ib = malloc(IN_BYTES);
        unsigned char* ob = malloc(OUT_BYTES);
        /* Channel A at 1.0 V (code 13107), channel B at the idle code, block layout. */
        for (int p = 0; p < OUT_BYTES / 1024; ++p)
            for (int i = 0; i < 256; ++i) {
                unsigned char* pk = ob + p * 1024;
                /* Both values go out high byte first. 13107 / 65535 * 5 V is 1.0 V, which drives
                   the 1 mA expected through 1 kOhm. */
                pk[2 * i] = 13107 >> 8;
                pk[2 * i + 1] = 13107 & 0xff;
                pk[512 + 2 * i] = 26214 >> 8;
                pk[512 + 2 * i + 1] = 26214 & 0xff;
            }
        libusb_fill_bulk_transfer(ins[k], h, 0x81, ib, IN_BYTES, in_done, &s, 10000);
        libusb_fill_bulk_transfer(outs[k], h, 0x02, ob, OUT_BYTES, out_done, &s, 10000);
        /* libusb_free_transfer then releases the malloc'ed buffers too, so they must not be freed
           separately. */
        ins[k]->flags = outs[k]->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    }
    for (int k = 0; k < TRANSFERS; ++k) {
        /* Counting after the submission is sound because no callback can run before the event
           handling below. */
        if (libusb_submit_transfer(outs[k]) == 0)
            s.in_flight++;
        if (libusb_submit_transfer(ins[k]) == 0)
            s.in_flight++;
    }
    /* A stalled stream does not hang here: its transfers time out after 10 s, which sets
       bad_status. */
    while (s.in_samples < SAMPLES && !s.bad_status) {
        struct timeval tv = {1, 0};
        libusb_handle_events_timeout_completed(ctx, &tv, NULL);
    }
    /* Set before the cancellations so that a transfer completing meanwhile is not resubmitted.
       Cancelling one that is already idle just returns an error, which is ignored. */
    s.stop = 1;
    for (int k = 0; k < TRANSFERS; ++k) {
        libusb_cancel_transfer(ins[k]);
        libusb_cancel_transfer(outs[k]);
    }
    /* Cancellation only requests the end. The callbacks still have to run before the transfers and
       s, which is on the stack, may go away. */
    while (s.in_flight > 0) {
        struct timeval tv = {1, 0};
        libusb_handle_events_timeout_completed(ctx, &tv, NULL);
    }
    CHECK(vendor_out(h, 0xC5, 0, 0) == 0, "stop streaming");
    for (int k = 0; k < TRANSFERS; ++k) {
        libusb_free_transfer(ins[k]);
        libusb_free_transfer(outs[k]);
    }
    CHECK(libusb_release_interface(h, 0) == 0, "release interface 0");

    CHECK(!s.bad_status, "a transfer completed with %s", libusb_error_name(s.bad_status));
    /* Exact equality works because in_done stops counting at the target. */
    CHECK(s.in_samples == SAMPLES, "%ld samples received, want %d", s.in_samples, SAMPLES);
    /* About 13 code steps of 76 uV; the current limit below is about 4 steps. */
    CHECK(s.max_v_err < 1e-3, "channel A voltage off by up to %g V", s.max_v_err);
    CHECK(s.max_i_err < 3e-5, "channel A current off 1 mA by up to %g A", s.max_i_err);
}

/* Exits with 2 if the setup does not allow a run, 1 if a check or libusb_init fails, and 0
   otherwise. */
int main(void)
{
    const char* wren_serial = getenv("CHECK_WREN_SERIAL");
    const char* heron_serial = getenv("CHECK_HERON_SERIAL");
    if (!wren_serial || !heron_serial) {
        fprintf(stderr, "real_libusb_check: set CHECK_WREN_SERIAL and CHECK_HERON_SERIAL\n");
        return 2;
    }
    const struct libusb_version* ver = libusb_get_version();
    /* CHECK_ANY_LIBUSB: the real-stack tests run it on the system's libusb, with the
     * instruments attached through vhci_hcd. */
    if (!strstr(ver->describe, "ivxsim") && !getenv("CHECK_ANY_LIBUSB")) {
        fprintf(stderr, "real_libusb_check: not running on the virtual bus (put its library "
                        "directory first in LD_LIBRARY_PATH)\n");
        return 2;
    }
    libusb_context* ctx = NULL;
    if (libusb_init(&ctx) != 0) {
        fprintf(stderr, "real_libusb_check: libusb_init failed\n");
        return 1;
    }
    libusb_device** list = NULL;
    /* A failure gives a negative count, so the loop is skipped and the final check reports that no
       instruments were found. */
    ssize_t n = libusb_get_device_list(ctx, &list);
    int wrens = 0, herons = 0;
    for (ssize_t i = 0; i < n; ++i) {
        struct libusb_device_descriptor d;
        libusb_device_handle* h = NULL;
        /* Devices that cannot be read or opened are passed over; if one of them was a wanted
           instrument, the final count exposes it. */
        if (libusb_get_device_descriptor(list[i], &d) != 0 || libusb_open(list[i], &h) != 0)
            continue;
        if (d.idVendor == WREN_VENDOR_ID && d.idProduct == WREN_PRODUCT_ID) {
            wrens++;
            check_identity(h, &d, wren_serial, "F", "1.0");
            stream_wren(ctx, h);
        } else if (d.idVendor == HERON_VENDOR_ID && d.idProduct == HERON_PRODUCT_ID) {
            herons++;
            check_identity(h, &d, heron_serial, "1", "1.2");
        }
        libusb_close(h);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    CHECK(wrens == 1 && herons == 1, "found %d WREN and %d HERON, want one of each", wrens, herons);
    if (failures)
        return 1;
    printf("real_libusb_check: WREN and HERON found, one second streamed at 1 mA into 1 kOhm\n");
    return 0;
}
