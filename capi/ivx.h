/* The stable C interface of libivx: opaque handles for a context and its instruments,
 * negative IVX_ERROR_* codes, captures and block streaming into the caller's buffers, and a
 * log sink for the library's diagnostic lines. C99, usable from C++; built into libivx.so
 * beside the C++ classes it wraps, and the only part of the library with a stable ABI.
 *
 * Threads, as a rule: a context is driven by one client thread at a time (the functions
 * marked "context thread"); the functions marked "any thread" may be called concurrently
 * from several threads. Callbacks run on the context's USB event thread and must not call
 * back into the functions that start, wait for or stop a run.
 *
 * Sample layout: every sample instant is 4 floats, in this order: channel A voltage (V),
 * channel A current (A), channel B voltage (V), channel B current (A). A buffer of n instants
 * holds 4*n floats and reads as an (n, 2, 2) array. */
#ifndef IVX_H
#define IVX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IVX_API_VERSION 1

typedef struct ivx_context ivx_context;
typedef struct ivx_device ivx_device;

/* Every function that returns int returns 0 (or a count) on success and one of these on
 * failure. Codes are stable; new ones may be added below -12 and above -99. */
enum ivx_error {
    IVX_SUCCESS = 0,
    IVX_ERROR_INVALID_PARAM = -1,  /* a bad argument: null handle, channel, mode, rate... */
    IVX_ERROR_ACCESS = -2,         /* permission denied: the device may not be opened */
    IVX_ERROR_NO_DEVICE = -3,      /* the device is gone (unplugged) */
    IVX_ERROR_NOT_FOUND = -4,      /* no such device (serial unknown or ambiguous) */
    IVX_ERROR_BUSY = -5,           /* a run is active, or the device is in use */
    IVX_ERROR_TIMEOUT = -6,        /* the operation did not finish in the time given */
    IVX_ERROR_OVERFLOW = -7,       /* the device sent more data than asked for */
    IVX_ERROR_PIPE = -8,           /* the instrument refused the request (stall) */
    IVX_ERROR_IO = -9,             /* a transfer failed */
    IVX_ERROR_NO_MEM = -10,        /* memory could not be allocated */
    IVX_ERROR_NOT_SUPPORTED = -11, /* this model or build does not offer the operation */
    IVX_ERROR_NOT_OPEN = -12,      /* the device has not been opened with ivx_open */
    IVX_ERROR_CANCELLED = -13,     /* the run was stopped before it finished */
    IVX_ERROR_STATE = -14,         /* not possible now (for instance no stream running) */
    IVX_ERROR_OTHER = -99          /* anything else */
};

/* Channels and channel modes. */
enum ivx_channel { IVX_CHANNEL_A = 0, IVX_CHANNEL_B = 1 };
enum ivx_mode {
    IVX_MODE_HI_Z = 0, /* high impedance: only the voltage is measured */
    IVX_MODE_SVMI = 1, /* source voltage, measure voltage and current */
    IVX_MODE_SIMV = 2  /* source current, measure voltage and current */
};

/* Periodic waveforms for ivx_source_wave. */
enum ivx_wave {
    IVX_WAVE_SQUARE = 1,
    IVX_WAVE_SAWTOOTH = 2,
    IVX_WAVE_STAIRSTEP = 3,
    IVX_WAVE_SINE = 4,
    IVX_WAVE_TRIANGLE = 5
};

/* Log levels: a line is passed on when its level is at most the level set. */
enum ivx_log_level {
    IVX_LOG_NONE = 0,
    IVX_LOG_ERROR = 1,
    IVX_LOG_WARNING = 2,
    IVX_LOG_INFO = 3,
    IVX_LOG_DEBUG = 4
};

/* Flags for ivx_capture_ex. */
#define IVX_CAPTURE_HOLD 1u /* leave modes and outputs as they are after the capture */

/* ---- library ---- */

/* Any thread. The library's version text, e.g. "0.1.0"; static storage. */
const char *ivx_version(void);
/* Any thread. A fixed English text for any code (also for unknown codes); static storage. */
const char *ivx_strerror(int code);

/* ---- context ---- */

/* Any thread. Creates a context (its own USB context and event thread) and lists the
 * instruments on the bus. *ctx is set to NULL on failure, also when the system's USB support
 * cannot start (libusb's code as an IVX_ERROR_* code, IVX_ERROR_OTHER for most). */
int ivx_init(ivx_context **ctx);
/* Context thread. Stops any run, closes every device and frees the context; every handle
 * of the context becomes invalid. No other thread may be in a call on the context or its
 * devices by then (join the stream readers first). NULL does nothing. */
void ivx_exit(ivx_context *ctx);

/* Any thread. The number of instruments available now (listed and not gone). */
int ivx_device_count(ivx_context *ctx);
/* Any thread. Instrument i (0 .. count-1) in the order found; NULL when out of range.
 * Borrowed: valid until ivx_exit, also after the instrument leaves the bus. */
ivx_device *ivx_device_at(ivx_context *ctx, int i);
/* Any thread. The available instrument whose serial is `serial` or starts with it uniquely;
 * NULL when none or several match, or for a NULL or empty serial. Borrowed as above. */
ivx_device *ivx_find(ivx_context *ctx, const char *serial);

/* Any thread. Devices found on the bus with one of the instruments' USB ids that could not
 * be opened (for instance for lack of permission). Their number, or a negative code. */
int ivx_unopened_count(ivx_context *ctx);
/* Any thread. Entry i of that list: any output pointer may be NULL; *error is an
 * IVX_ERROR_* code (IVX_ERROR_ACCESS for permission denied). IVX_ERROR_INVALID_PARAM when
 * i is out of range. */
int ivx_unopened_at(ivx_context *ctx, int i, uint16_t *vendor, uint16_t *product, uint8_t *bus,
                    uint8_t *address, int *error);

/* Any thread. Called on the event thread when an instrument arrives (arrived 1, after it
 * was probed and listed) or leaves (arrived 0; its handle stays valid and reports
 * IVX_ERROR_NO_DEVICE), with no lock of the library held, so that it may take the caller's
 * own locks. cb NULL removes the callback. The callback may call the "any thread"
 * functions, not the ones that start, wait for or stop a run, nor ivx_exit. A departed
 * device leaves the set of open devices when the next capture or stream starts. */
int ivx_set_hotplug_callback(ivx_context *ctx, void (*cb)(ivx_device *dev, int arrived, void *user),
                             void *user);

/* ---- one instrument ---- */

/* Any thread. Identity texts (static for the handle's life); NULL for a NULL handle. */
const char *ivx_serial(ivx_device *dev);
const char *ivx_model(ivx_device *dev); /* "WREN" or "HERON" */
const char *ivx_firmware(ivx_device *dev);
const char *ivx_hardware(ivx_device *dev);

/* Context thread, no run active. Opens the device: it joins the set of devices that every
 * capture and stream runs together. Opening an open device returns 0. */
int ivx_open(ivx_device *dev);
/* Context thread, no run active. Takes the device out of that set. */
int ivx_close(ivx_device *dev);
/* Any thread. 1 open, 0 not open, IVX_ERROR_NO_DEVICE when gone, or a negative code. */
int ivx_is_open(ivx_device *dev);

/* Any thread, also while streaming. Takes effect at once; a negative code when a request to
 * the instrument failed (the mode is taken all the same). */
int ivx_set_mode(ivx_device *dev, int channel, int mode);
/* Any thread. The channel's mode, or a negative code. */
int ivx_get_mode(ivx_device *dev, int channel);

/* Any thread, also while streaming (the change lands between two transfers). The value the
 * channel forces in its current mode: volts in SVMI, amperes in SIMV (set the mode first;
 * in IVX_MODE_HI_Z the value goes to the voltage). Values beyond the instrument's range are
 * limited by the instrument's driver. */
int ivx_source_constant(ivx_device *dev, int channel, double value);
/* Any thread, as ivx_source_constant. A periodic waveform between the levels v1 and v2, period
 * and phase in samples (phase: where in the period the first sample falls; any finite value,
 * taken modulo the period), duty (0..1) used by the square only:
 *   IVX_WAVE_SQUARE     v1 for the first duty share of each period, then v2
 *   IVX_WAVE_SAWTOOTH   falls evenly from v2 to v1 over each period
 *   IVX_WAVE_STAIRSTEP  ten equal steps down from v2 (the last one a tenth of the span above v1)
 *   IVX_WAVE_SINE       raised cosine: v2 at phase 0, v1 at half the period
 *   IVX_WAVE_TRIANGLE   v2 at phase 0, straight down to v1 at half the period and back up */
int ivx_source_wave(ivx_device *dev, int channel, int wave, double v1, double v2, double period,
                    double phase, double duty);
/* Any thread, as ivx_source_constant. An arbitrary list of n values (copied), played once
 * (then the last value held) or repeated. */
int ivx_source_buffer(ivx_device *dev, int channel, const float *values, size_t n, int repeat);

/* Any thread. The lowest and highest rate (samples per second) the instrument accepts;
 * either pointer may be NULL. A run's rate must suit every open device; each instrument
 * makes it as closely as its timer's period allows (ivx_get_rate tells the result). */
int ivx_rate_range(ivx_device *dev, double *min_rate, double *max_rate);
/* Context thread. In *rate, the sample rate the instrument's timer made in its latest
 * capture or stream (0 before any), e.g. 705882.35 for a WREN asked for 700000. Instruments
 * of one run can differ slightly when their timers cannot make the rate exactly. */
int ivx_get_rate(ivx_device *dev, double *rate);

/* Context thread. In *actual, the rate (samples per second) the instrument's timer runs at
 * when a run asks for `rate`: what ivx_get_rate tells after it, and what the run's sample
 * times follow (705882.35 for a WREN asked for 700000). IVX_ERROR_INVALID_PARAM for a rate
 * outside ivx_rate_range or a NULL pointer. */
int ivx_actual_rate(ivx_device *dev, double rate, double *actual);

/* Context thread. The lowest and highest value the channel forces in `mode`: volts in
 * IVX_MODE_SVMI, amperes in IVX_MODE_SIMV (a HERON's current range follows its current limit
 * and calibration: +-0.2 A at 200 mA). The driver limits values beyond it to it. Either
 * pointer may be NULL. IVX_ERROR_INVALID_PARAM for a bad channel and for IVX_MODE_HI_Z,
 * which forces nothing. */
int ivx_value_range(ivx_device *dev, int channel, int mode, double *min_value, double *max_value);

/* Any thread. The current limits the instrument offers, in milliamperes and ascending
 * (HERON: 200, 400, 2000; a WREN has none): their number, of which the first `max` are
 * copied into milliamperes (NULL when max is 0), or a negative code. */
int ivx_current_limits(ivx_device *dev, unsigned *milliamperes, int max);
/* Context thread, no run active. HERON only (IVX_ERROR_NOT_SUPPORTED on a WREN): the current
 * limit in milliamperes, one of ivx_current_limits (anything else: IVX_ERROR_INVALID_PARAM). */
int ivx_set_current_limit(ivx_device *dev, unsigned milliamperes);
/* Any thread. The current limit in milliamperes, or a negative code: IVX_ERROR_STATE while
 * it is not known (a HERON's limit is set when it is first opened). */
int ivx_get_current_limit(ivx_device *dev);

/* Context thread. One control request; bit 7 of request_type gives the direction. The byte
 * count transferred, or a negative code. data may be NULL only when length is 0. */
int ivx_ctrl_transfer(ivx_device *dev, uint8_t request_type, uint8_t request, uint16_t value,
                      uint16_t index, unsigned char *data, uint16_t length, unsigned timeout_ms);

/* ---- capture ---- */

/* Context thread. Runs every open device together at `rate` (the WRENs of one run start on
 * the same USB frame) for `samples` sample instants, and fills out[k] (4*samples floats) for
 * devs[k], k < ndevs; every devs[k] must be open, each at most once. Open devices not in devs
 * run too, their values unused. Returns 0 once all samples were measured, or a negative code
 * (IVX_ERROR_TIMEOUT after timeout_ms, IVX_ERROR_NO_DEVICE, IVX_ERROR_IO, IVX_ERROR_PIPE,
 * IVX_ERROR_CANCELLED after ivx_cancel; IVX_ERROR_INVALID_PARAM for a rate that some open
 * device does not accept, see ivx_rate_range; IVX_ERROR_BUSY while a stream runs or another
 * thread is in a run call), and then the buffers' contents are unspecified. timeout_ms 0:
 * the capture's own length at the slowest device's rate plus 3 s, and a capture that is still
 * measuring is given up only 3 s after its latest progress. When several WRENs run, each
 * waits for their shared start frame (at most about 0.13 s); a single WREN starts at once.
 * Switches every channel to IVX_MODE_HI_Z afterwards. */
int ivx_capture(ivx_context *ctx, double rate, size_t samples, unsigned timeout_ms,
                ivx_device *const *devs, float *const *out, int ndevs);
/* The same with flags: IVX_CAPTURE_HOLD keeps every channel's mode and output as it is
 * after a successful capture, so a bias holds across captures (a failed one still switches
 * the channels off). */
int ivx_capture_ex(ivx_context *ctx, double rate, size_t samples, unsigned timeout_ms,
                   ivx_device *const *devs, float *const *out, int ndevs, unsigned flags);

/* Any thread. Asks the capture in progress to stop: it returns IVX_ERROR_CANCELLED. Nothing
 * happens without one (a stream is ended with ivx_stream_stop). */
int ivx_cancel(ivx_context *ctx);

/* ---- readings and sweeps ---- */

/* Context thread. A reading of one open instrument, as a meter with an integration time
 * gives it: every open device runs for `aperture` seconds at `rate` (at least one sample),
 * and mean[4] and sdev[4] get the mean and the standard deviation of its channel A voltage,
 * A current, B voltage and B current over that time (either pointer may be NULL). Modes and
 * outputs stay as they are (IVX_CAPTURE_HOLD); a failure switches every channel off. Codes as
 * for ivx_capture; IVX_ERROR_INVALID_PARAM for an aperture that is not finite or holds no
 * sample, or a rate the open devices do not accept. */
int ivx_measure(ivx_context *ctx, ivx_device *dev, double rate, double aperture, double mean[4],
                double sdev[4]);

/* Flags for ivx_sweep_levels. */
#define IVX_SWEEP_LOG 1u  /* levels evenly spaced on a logarithmic scale */
#define IVX_SWEEP_DUAL 2u /* up, then back down: the levels again in reverse, the last once */

/* Any thread. The levels of a sweep from `start` to `stop`: `points` levels (both ends
 * included; 1 gives start alone) evenly spaced, or with points 0 the levels start, start +
 * step, ... up to stop (stop included when a whole number of steps reaches it within a part in
 * 1e9 of a step). IVX_SWEEP_LOG spaces `points` levels evenly in log(value) (start and stop
 * both above 0 or both below 0; not with a step). Writes the first min(count, max) levels into
 * out (NULL: none) and returns their count, or IVX_ERROR_INVALID_PARAM: a value that is not
 * finite, neither or both of points and step, a step of the wrong sign, more than 100 million
 * levels. */
long ivx_sweep_levels(double start, double stop, size_t points, double step, unsigned flags,
                      double *out, size_t max);

/* What ivx_sweep plays and measures. */
typedef struct ivx_sweep_setup {
    int channel;          /* the swept channel of devs[0]: IVX_CHANNEL_A or IVX_CHANNEL_B */
    int mode;             /* IVX_MODE_SVMI (levels in volts) or IVX_MODE_SIMV (amperes) */
    const double *values; /* the levels, in the order played */
    size_t points;        /* their number, at least 1 */
    double settle;        /* seconds at each level before its aperture (0 or more) */
    double aperture;      /* seconds at each level that its means cover (one sample or more) */
    double rate;          /* samples per second */
    double limit;         /* 0: none; else the largest measured |current| (SVMI, in A) or
                             voltage (SIMV, in V) a level may reach, see ivx_sweep */
    unsigned timeout_ms;  /* 0: the sweep's own length plus 5 s */
} ivx_sweep_setup;

/* Any thread. How a setup divides the run: the samples of each level's settle time and of
 * its aperture (each the time times the rate, rounded) and of the whole run (points times
 * their sum); any pointer may be NULL. IVX_ERROR_INVALID_PARAM for a setup that
 * ivx_sweep refuses on its numbers alone. */
int ivx_sweep_timing(const ivx_sweep_setup *setup, size_t *settle_samples, size_t *aperture_samples,
                     size_t *total_samples);

/* Context thread. A sweep in one run: channel `setup->channel` of devs[0] plays the levels
 * as a staircase (the mode is set first; each level held for its settle time and aperture)
 * while every open device measures; devs[1..ndevs-1] are other open instruments whose
 * channels keep what they force (a bias, say) and are measured at the same instants. For
 * devs[k], means[k] (4 * points floats) gets per level the means over its aperture of A
 * voltage, A current, B voltage and B current (a (points, 2, 2) array, as samples are laid
 * out), and samples[k] (NULL: not kept; else 4 * total_samples floats of ivx_sweep_timing)
 * every sample of the run. compliance (points bytes; NULL: not wanted) gets 1 for each level
 * the swept channel did not reach: its measured voltage (SVMI) or current (SIMV) more than
 * 1% of the level plus 25 mV (1 mA) away from it.
 *
 * Everything is checked before anything is driven: the setup's numbers, every level against
 * the channel's range in that mode (ivx_value_range), the devices (as ivx_capture), the rate.
 * With a limit, a HERON's current limit is first set to the smallest of ivx_current_limits
 * that covers it (SVMI; a limit above the largest is refused), and on either model the
 * sweep stops after the first level whose mean measured |current| (SVMI) or voltage (SIMV)
 * exceeds it: the swept channel is switched to IVX_MODE_HI_Z within a few milliseconds and
 * the run ends. The swept channel ends in IVX_MODE_HI_Z (its source a constant 0), the other
 * channels keep their modes and outputs; a failure switches every channel off.
 *
 * Returns the number of levels measured: setup->points, or fewer when the limit stopped the
 * sweep (the last of them the one beyond the limit). On failure a negative code as for
 * ivx_capture (IVX_ERROR_CANCELLED after ivx_cancel), and the levels measured before are
 * in the outputs all the same: their number in *done (NULL: not wanted), also on success. */
long ivx_sweep(ivx_context *ctx, const ivx_sweep_setup *setup, ivx_device *const *devs, int ndevs,
               float *const *means, float *const *samples, unsigned char *compliance, size_t *done);

/* ---- streaming ---- */

/* Context thread, before ivx_stream_start. The ring of each device holds this many sample
 * instants (0: the default, one second at the stream's rate and at least 65536);
 * IVX_ERROR_INVALID_PARAM for more than an address space can hold. */
int ivx_set_stream_buffer(ivx_context *ctx, size_t samples);
/* Context thread. Starts every open device streaming together at `rate`, each into its
 * ring, until ivx_stream_stop. IVX_ERROR_NOT_OPEN without an open device, IVX_ERROR_BUSY
 * while a stream runs, IVX_ERROR_NO_MEM when the rings cannot be had; rates and the late
 * first sample of a WREN as for ivx_capture. Channel modes and sources may be changed while
 * the stream runs; they take effect after the output already queued (about 10 ms; more after
 * an output underrun), at the index ivx_output_events reports. */
int ivx_stream_start(ivx_context *ctx, double rate);
/* One reader thread per device, concurrent with the event thread and with other devices'
 * readers. Waits up to timeout_ms for at least one sample instant, then copies up to
 * max_samples instants (4 floats each) into out and returns their number. *first_index is
 * the index of the first of them since the stream began; *dropped the number of instants
 * lost just before it because the ring was full (the oldest are dropped); either pointer may
 * be NULL. Returns IVX_ERROR_TIMEOUT when nothing came; once the stream has ended and the
 * ring is empty, 0 after ivx_stream_stop, or the code of what ended it (IVX_ERROR_NO_DEVICE,
 * IVX_ERROR_IO...); IVX_ERROR_STATE for a device that has not been in a stream yet. */
long ivx_stream_read(ivx_device *dev, float *out, size_t max_samples, uint64_t *first_index,
                     uint64_t *dropped, unsigned timeout_ms);
/* Context thread. Stops the stream and switches the outputs off; readers get what is left
 * in the rings, then 0. Stopping with no stream running returns 0. */
int ivx_stream_stop(ivx_context *ctx);

/* ---- output changes and underruns ---- */

/* What changed a device's output during a run (ivx_output_events). */
enum ivx_event_kind {
    IVX_EVENT_SOURCE = 0,  /* a channel's source was set: value 0 (its voltage) or 1 (current) */
    IVX_EVENT_MODE = 1,    /* a channel's mode was set: value is the new mode */
    IVX_EVENT_UNDERRUN = 2 /* the output ran dry: the instrument held its latest output for
                              `value` sample instants, and all it plays later is that late */
};
typedef struct ivx_output_event {
    int kind;       /* an ivx_event_kind */
    int channel;    /* IVX_CHANNEL_A or IVX_CHANNEL_B; -1 for an underrun (both channels) */
    uint64_t value; /* see ivx_event_kind */
    uint64_t index; /* the first sample instant that carries it, counted as ivx_stream_read's
                       first_index and a capture's rows count */
} ivx_output_event;

/* The device's reader thread during a stream, or any thread after a run. The output
 * changes and underruns of the device's current (or last) run that its measured samples have
 * reached, oldest first: moves up to max of them into out and returns their number, or
 * IVX_ERROR_INVALID_PARAM. A change made while the run streams appears once the samples that
 * carry it have been measured: a source at the first sample encoded from it; a WREN's mode
 * when the instrument took it (high impedance, or the old setting, until then; a HERON's at
 * its first sample). A run keeps its 256 newest; a new run starts empty. */
long ivx_output_events(ivx_device *dev, ivx_output_event *out, size_t max);
/* Any thread. The output underruns of the device's current (or last) run: times its output
 * ran dry because the host's data came late (each also an IVX_EVENT_UNDERRUN with its index,
 * and a line "output underrun at sample N" in the log). The output queue then grows, trading
 * latency for margin. A negative code for a NULL device. */
long long ivx_output_underruns(ivx_device *dev);

/* ---- diagnostics ---- */

/* Any thread. Routes the library's diagnostic lines (process-wide; ctx may be NULL): lines
 * up to `level` go to cb, or to standard error when cb is NULL; IVX_LOG_NONE silences them;
 * levels outside IVX_LOG_NONE..IVX_LOG_DEBUG count as the nearest. The default, once a
 * context exists, is IVX_LOG_WARNING on standard error. The environment variable IVX_LOG
 * (debug, info, warning, error, none), when set, gives the level instead of both the default
 * and `level`. cb gets lines without their newline, runs on whichever thread prints (often
 * the event thread), serialised, and must not call into the library except this function. */
void ivx_set_log_callback(ivx_context *ctx, int level,
                          void (*cb)(int level, const char *line, void *user), void *user);

#ifdef __cplusplus
}
#endif

#endif /* IVX_H */
