/* Control API of the virtual instrument bus, exported by the virtual libusb-1.0 library
 * itself. Tests (C++ directly, Python through ctypes) add and remove instruments at run
 * time, set loads and the pacing clock, inject faults and read back each instrument's log.
 * Every function is thread-safe and may be called before or after libusb_init. */
#ifndef IVXSIM_H
#define IVXSIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds one instrument described by `description` and announces its arrival to every context with
 * a hotplug registration. Returns its id (1, 2, ...) or -1 (with one line on stderr) for a
 * description that cannot be parsed. The syntax is the one of IVXSIM_DEVICES, one entry:
 *   MODEL [key=value ...]
 * MODEL is "wren" or "heron"; keys (all optional):
 *   serial=TEXT        serial number, up to 40 characters   (default: a unique text)
 *   hw=TEXT fw=TEXT    hardware and firmware version texts  (wren: "F", "2.06"; heron: "1", "1.2")
 *   git=TEXT           heron build identifier               (default "0123abc")
 *   vid=N pid=N        USB ids (decimal or 0x hex)          (default: the model's first pair)
 *   load_a=L load_b=L  L = open | OHMS | OHMS@VOLTS         (default: open)
 *   noise=SIGMA        volts of gaussian noise on measured voltages (default 0)
 *   min_per=N per_ns=N heron version descriptor fields       (default 50, 250)
 *   descriptor=0|1     heron: answer the version descriptor request (default 1)
 *   cal=default|none|HEX  heron calibration reply: a built-in record with offsets 0 and
 *                      gains 315000, an empty reply, or the reply's bytes in hex
 *   magic=N            heron: magic written into the built-in record (default HERON_cal_magic)
 *   gain_a=N gain_b=N offsets=AV,AI,BV,BI flags=N   heron: fields of the built-in record */
int ivxsim_add(const char* description);

/* The instrument leaves the bus: transfers in flight complete with LIBUSB_TRANSFER_NO_DEVICE,
 * later calls on its handles fail with LIBUSB_ERROR_NO_DEVICE, hotplug announces the
 * departure. 0, or -1 for an unknown id. */
int ivxsim_remove(int id);

/* Removes every instrument without announcing anything, clears faults, restores pacing to
 * real time and the frame counter to its free-running value. For test fixtures. */
void ivxsim_reset(void);

/* Changes settings of a present instrument: the same key=value words as in a description
 * (load_a, load_b, noise, ...). 0, or -1 for an unknown id or a bad word. */
int ivxsim_set(int id, const char* settings);

/* Pacing of every stream: 1 real time, 10 ten times faster, 0 no pacing at all (transfers
 * complete as soon as their data exists). The frame counter runs at the same pace. */
void ivxsim_set_speedup(double factor);

/* Injects a fault into one instrument (words separated by blanks):
 *   stall=REQ          control requests with bRequest REQ stall (LIBUSB_ERROR_PIPE)
 *   fail_open          libusb_open fails with LIBUSB_ERROR_ACCESS
 *   fail_open=N        the next N libusb_open calls fail with LIBUSB_ERROR_ACCESS, later
 *                      ones succeed (permissions that arrive a moment after the device)
 *   fail_descriptor    libusb_get_device_descriptor fails with LIBUSB_ERROR_IO
 *   refuse_submit=N    the Nth bulk submission from now (1 = the next) is refused with
 *                      LIBUSB_ERROR_IO; refuse_submit=all refuses every one
 *   refuse_cancel      libusb_cancel_transfer of a bulk transfer in flight fails with
 *                      LIBUSB_ERROR_IO and leaves it in flight
 *   status=N,S         the Nth bulk transfer to complete from now completes with libusb
 *                      transfer status S (a number, or a name such as LIBUSB_TRANSFER_STALL)
 *   depart_after=N     the instrument leaves the bus when N more bulk transfers have completed
 *   silent             stops answering: control requests and bulk transfers run into their
 *                      timeouts (cancellation still works)
 *   stuck              bulk transfers are neither answered nor timed out, and their
 *                      cancellation is accepted but held back until the fault is cleared
 *                      (a transfer the system never gives back)
 *   reply=RQ,V,I,HEX   device-to-host control requests with bRequest RQ, wValue V and wIndex I
 *                      (decimal or 0x hex) are answered with the bytes HEX (two hex digits
 *                      each, at most 255 bytes, none for an empty reply), cut to wLength,
 *                      instead of by the model; the standard string descriptors too
 *   drop=N             heron: flags the Nth IN packet of each stream (0 = the first) as dropped
 *   drop_every=K       heron: flags every Kth IN packet as dropped
 *   clear              removes every fault of the instrument
 * 0, or -1 for an unknown id or word. */
int ivxsim_fault(int id, const char* faults);

/* Copies the instrument's log into buf as text, one entry a line, cut to len - 1 bytes and
 * zero-terminated; returns the log's full length in bytes (so a call with len 0 sizes it).
 * The log holds the newest entries only: it never exceeds 128 KiB, and once it would, its
 * oldest whole entries are dropped until 64 KiB remain.
 * Entries, in the order they happened:
 *   open | close | claim I | release I | alt I A
 *   ctrl RT RQ VVVV IIII L      bmRequestType, bRequest (2 hex digits), wValue, wIndex
 *                               (4 hex digits), wLength (decimal); lower-case hex
 *   string I                    a string descriptor read, descriptor index I */
size_t ivxsim_log(int id, char* buf, size_t len);
void ivxsim_clear_log(int id);

/* The bus's 14-bit microframe counter (8000 per second of paced time, wrapping at 16384).
 * Setting it moves the counter of every instrument on the bus. */
unsigned ivxsim_frame(void);
void ivxsim_set_frame(unsigned frame);

/* Paced time in microseconds (since the bus was created) at which the instrument's latest
 * stream took its sample 0, or -1 if it never streamed. */
double ivxsim_stream_start_us(int id);

/* Counters of an instrument: "in_transfers", "out_transfers" (completed bulk transfers),
 * "in_samples", "out_samples" (sample instants streamed in the latest stream), "in_flight"
 * (bulk transfers submitted and not yet completed), "held" (those of them the instrument
 * still holds: not yet come due, timed out or cancelled; "in_flight" also counts the ones
 * whose completion waits for event handling). -1 for an unknown id or name. */
long ivxsim_counter(int id, const char* name);

/* The instrument's output history: what channel `channel` (0 = A, 1 = B) drove at the sample
 * instants first, first + 1, ... of its current stream, as its measurements saw them. Kept
 * while the setting record=1 is on (ivxsim_set or the description), for the newest 2^20
 * instants. Writes up to n entries: modes[i] 0 (high impedance), 1 (voltage forced) or 2
 * (current forced), values[i] the forced volts or amperes (0 at high impedance); either
 * pointer may be NULL. Returns the count written (0 for instants not held), -1 for an unknown
 * id or channel. */
long ivxsim_output(int id, unsigned channel, unsigned long long first, float* values, int* modes,
                   size_t n);

/* The next libusb_init returns `code` (a negative libusb error code) and makes no context,
 * as when the system's USB support cannot start; 0 takes it back. Reset clears it. */
void ivxsim_fail_init(int code);

/* The log level last requested on any context (libusb_set_debug or
 * libusb_set_option(LIBUSB_OPTION_LOG_LEVEL)), or -1 if none was requested since the bus was
 * created or reset. */
int ivxsim_debug_level(void);

#ifdef __cplusplus
}
#endif

#endif /* IVXSIM_H */
