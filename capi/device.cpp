// The C interface's operations on one instrument: identity, open and close (membership of the
// run set), channel modes, output sources, accepted rates, the HERON's current limit and raw
// control requests.
#include <algorithm>
#include <cmath>
#include <new>

#include <libusb.h>

#include "handles.hpp"

using ivx::capi::from_libusb;

namespace {

// Calls check their arguments and then forward to the C++ device object behind the handle, turning
// negative libusb codes into the interface's own. Calls that drive the instrument refuse a
// departed one through check_present, while getters such as ivx_get_mode still answer for it.
// Opening, closing and setting the current limit also need run_lock and a clear streaming flag, so
// none of them lands inside a run. Source changes all pass through change_source, which picks the
// signal from the channel's present mode; the mode therefore has to be set before the source.
bool valid_channel(int channel)
{
    return channel == IVX_CHANNEL_A || channel == IVX_CHANNEL_B;
}

// A usable handle for an operation that talks to the instrument.
int check_present(ivx_device* dev)
{
    if (!dev)
        return IVX_ERROR_INVALID_PARAM;
    // This is a snapshot: the instrument can leave right after the test, so callers still handle
    // failures of the requests that follow.
    if (dev->gone.load())
        return IVX_ERROR_NO_DEVICE;
    return IVX_SUCCESS;
}

// The signal a channel's source setting goes to: the current in SIMV, else the voltage.
ivx::Signal* forced_signal(ivx_device* dev, int channel)
{
    // The channel must already be validated, because it indexes the signal table below. SIMV
    // selects entry 1; SVMI and high impedance both select entry 0.
    const bool current = dev->dev->mode(static_cast<unsigned>(channel)) == ivx::SIMV;
    return dev->signals[channel][current ? 1 : 0];
}

// Runs a change of a channel's source while completions are held off.
template <class F> int change_source(ivx_device* dev, int channel, F change)
{
    const int r = check_present(dev);
    if (r != IVX_SUCCESS)
        return r;
    // Has to come before forced_signal, which uses the channel as an array index.
    if (!valid_channel(channel))
        return IVX_ERROR_INVALID_PARAM;
    // The lock covers both reading the mode and changing the signal, so no completion runs between
    // the choice and the change.
    dev->dev->lock();
    change(forced_signal(dev, channel));
    dev->dev->unlock();
    return IVX_SUCCESS;
}

} // namespace

namespace ivx {
namespace capi {

uint64_t accepted_rate(ivx_context* ctx, double rate)
{
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(rate > 0) || !std::isfinite(rate))
        return 0;
    const double rounded = std::round(rate);
    // Zero is the refusal value, so a rate that rounds to it cannot be accepted: 0.4 is refused,
    // while 0.5 rounds to 1 and goes on.
    if (rounded < 1)
        return 0;
    for (ivx_device* h : open_devices(ctx)) {
        const ivx::RateRange range = h->dev->rate_range();
        // The limits are tested on the rounded rate, the one returned: with a maximum of 100000, a
        // request for 100000.4 passes as 100000. One refusing device refuses the rate for the
        // whole set.
        if (rounded < range.min || rounded > range.max)
            return 0;
    }
    return static_cast<uint64_t>(rounded);
}

} // namespace capi
} // namespace ivx

extern "C" const char* ivx_serial(ivx_device* dev)
{
    // The text stays owned by the wrapper; the caller must not free it.
    return dev ? dev->serial.c_str() : nullptr;
}

extern "C" const char* ivx_model(ivx_device* dev)
{
    return dev ? dev->model : nullptr;
}

extern "C" const char* ivx_firmware(ivx_device* dev)
{
    return dev ? dev->firmware.c_str() : nullptr;
}

extern "C" const char* ivx_hardware(ivx_device* dev)
{
    return dev ? dev->hardware.c_str() : nullptr;
}

extern "C" int ivx_open(ivx_device* dev)
{
    return ivx::capi::guarded([&]() -> int {
        int r = check_present(dev);
        if (r != IVX_SUCCESS)
            return r;
        ivx_context* ctx = dev->ctx;
        std::unique_lock<std::mutex> run(ctx->run_lock, std::try_to_lock);
        // The flag is tested besides the lock because a stream goes on after the call that started
        // it has returned.
        if (!run.owns_lock() || ctx->streaming.load())
            return IVX_ERROR_BUSY;
        // An open device is left alone, so a repeated open succeeds without adding it to the
        // session twice.
        if (!dev->open.load()) {
            // The flag is set only after the device has joined: if add_device throws, guarded
            // returns a code and the device still counts as not open.
            ctx->session.add_device(dev->dev);
            dev->open.store(true);
        }
        return IVX_SUCCESS;
    });
}

extern "C" int ivx_close(ivx_device* dev)
{
    return ivx::capi::guarded([&]() -> int {
        // Only a null handle is refused here, not a departed instrument, so one that left the bus
        // while open can still be taken out of the run set.
        if (!dev)
            return IVX_ERROR_INVALID_PARAM;
        ivx_context* ctx = dev->ctx;
        std::unique_lock<std::mutex> run(ctx->run_lock, std::try_to_lock);
        if (!run.owns_lock() || ctx->streaming.load())
            return IVX_ERROR_BUSY;
        if (!dev->open.load())
            return IVX_ERROR_NOT_OPEN;
        ctx->session.remove_device(dev->dev);
        dev->open.store(false);
        return IVX_SUCCESS;
    });
}

extern "C" int ivx_is_open(ivx_device* dev)
{
    // Departure is reported ahead of the flag: a device that left while open gives
    // IVX_ERROR_NO_DEVICE, not 1.
    const int r = check_present(dev);
    if (r != IVX_SUCCESS)
        return r;
    return dev->open.load() ? 1 : 0;
}

extern "C" int ivx_set_mode(ivx_device* dev, int channel, int mode)
{
    const int r = check_present(dev);
    if (r != IVX_SUCCESS)
        return r;
    if (!valid_channel(channel) ||
        (mode != IVX_MODE_HI_Z && mode != IVX_MODE_SVMI && mode != IVX_MODE_SIMV))
        return IVX_ERROR_INVALID_PARAM;
    // The mode number is passed on unchanged, so the IVX_MODE_* values and the class's own mode
    // numbers must stay equal. No run_lock is taken, which lets the mode change during a stream.
    const int e = dev->dev->set_mode(static_cast<unsigned>(channel), static_cast<unsigned>(mode));
    return e < 0 ? from_libusb(e) : IVX_SUCCESS;
}

extern "C" int ivx_get_mode(ivx_device* dev, int channel)
{
    if (!dev || !valid_channel(channel))
        return IVX_ERROR_INVALID_PARAM;
    return static_cast<int>(dev->dev->mode(static_cast<unsigned>(channel)));
}

extern "C" int ivx_source_constant(ivx_device* dev, int channel, double value)
{
    // Checked ahead of the handle, so a non-finite value on a departed device gives the parameter
    // error.
    if (!std::isfinite(value))
        return IVX_ERROR_INVALID_PARAM;
    return change_source(
        dev, channel, [value](ivx::Signal* s) { s->source_constant(static_cast<float>(value)); });
}

extern "C" int ivx_source_wave(ivx_device* dev, int channel, int wave, double v1, double v2,
                               double period, double phase, double duty)
{
    // The duty is not looked at here, since only the square wave uses it; other waves accept any
    // value for it.
    if (!std::isfinite(v1) || !std::isfinite(v2) || !std::isfinite(phase) || !(period > 0) ||
        !std::isfinite(period))
        return IVX_ERROR_INVALID_PARAM;
    const float a = static_cast<float>(v1), b = static_cast<float>(v2);
    // The class's own rule for the first sample holds for a phase within one period only.
    phase = std::fmod(phase, period);
    // fmod keeps the sign of its first operand. With a period of 100, a phase of 250 has become
    // 50, while -30 is still -30 and moves to 70 here.
    if (phase < 0)
        phase += period;
    if (phase >= period) // a tiny negative phase rounds up to the period itself
        phase = 0;
    switch (wave) {
    case IVX_WAVE_SQUARE:
        // Both ends are allowed, and the negated form also refuses NaN.
        if (!(duty >= 0 && duty <= 1))
            return IVX_ERROR_INVALID_PARAM;
        return change_source(dev, channel,
                             [&](ivx::Signal* s) { s->source_square(a, b, period, duty, phase); });
    case IVX_WAVE_SAWTOOTH:
        return change_source(dev, channel,
                             [&](ivx::Signal* s) { s->source_sawtooth(a, b, period, phase); });
    case IVX_WAVE_STAIRSTEP:
        return change_source(dev, channel,
                             [&](ivx::Signal* s) { s->source_stairstep(a, b, period, phase); });
    case IVX_WAVE_SINE:
        return change_source(dev, channel,
                             [&](ivx::Signal* s) { s->source_sine(a, b, period, phase); });
    case IVX_WAVE_TRIANGLE:
        return change_source(dev, channel,
                             [&](ivx::Signal* s) { s->source_triangle(a, b, period, phase); });
    default: return IVX_ERROR_INVALID_PARAM;
    }
}

extern "C" int ivx_source_buffer(ivx_device* dev, int channel, const float* values, size_t n,
                                 int repeat)
{
    if (!values || n == 0)
        return IVX_ERROR_INVALID_PARAM;
    // The whole list is checked before anything changes, so a refused call leaves the present
    // source playing.
    for (size_t i = 0; i < n; i++)
        if (!std::isfinite(values[i]))
            return IVX_ERROR_INVALID_PARAM;
    // The copy is made before the lock is taken, so completions do not wait for the allocation,
    // and running out of memory leaves the old source untouched.
    std::vector<float> copy;
    try {
        copy.assign(values, values + n);
    } catch (const std::bad_alloc&) {
        return IVX_ERROR_NO_MEM;
    }
    // The old copy is released after the signal has let go of it.
    int r = change_source(dev, channel, [&](ivx::Signal* s) {
        // The comparison gives 0 for the voltage signal and 1 for the current signal. Each has its
        // own storage, so a new list for one does not disturb values the other still borrows.
        std::vector<float>& held = dev->source_values[channel][s == dev->signals[channel][1]];
        held.swap(copy);
        // The signal reads straight from this storage, so it must not be resized or freed while
        // the signal still plays from it.
        s->source_buffer(held.data(), held.size(), repeat != 0);
    });
    return r;
}

extern "C" int ivx_rate_range(ivx_device* dev, double* min_rate, double* max_rate)
{
    if (!dev)
        return IVX_ERROR_INVALID_PARAM;
    const ivx::RateRange range = dev->dev->rate_range();
    if (min_rate)
        *min_rate = range.min;
    if (max_rate)
        *max_rate = range.max;
    return IVX_SUCCESS;
}

// Tests one instrument's limits only, whereas accepted_rate tests those of every open device; a
// rate that passes here can still be refused for a run.
extern "C" int ivx_actual_rate(ivx_device* dev, double rate, double* actual)
{
    if (!dev || !actual || !std::isfinite(rate))
        return IVX_ERROR_INVALID_PARAM;
    // As a run takes it: rounded to whole samples per second.
    const double rounded = std::round(rate);
    const ivx::RateRange range = dev->dev->rate_range();
    if (!(rounded >= 1) || rounded < range.min || rounded > range.max)
        return IVX_ERROR_INVALID_PARAM;
    *actual = dev->dev->actual_rate(static_cast<uint64_t>(rounded));
    return IVX_SUCCESS;
}

extern "C" int ivx_get_rate(ivx_device* dev, double* rate)
{
    if (!dev || !rate)
        return IVX_ERROR_INVALID_PARAM;
    *rate = dev->dev->sample_rate();
    return IVX_SUCCESS;
}

extern "C" int ivx_value_range(ivx_device* dev, int channel, int mode, double* min_value,
                               double* max_value)
{
    if (!dev || !valid_channel(channel))
        return IVX_ERROR_INVALID_PARAM;
    ivx::ValueRange range{};
    // The mode is not checked beforehand; a false result covers modes without a range, and the
    // caller's outputs then stay unwritten.
    if (!dev->dev->value_range(static_cast<unsigned>(channel), static_cast<unsigned>(mode), range))
        return IVX_ERROR_INVALID_PARAM;
    if (min_value)
        *min_value = range.min;
    if (max_value)
        *max_value = range.max;
    return IVX_SUCCESS;
}

extern "C" int ivx_current_limits(ivx_device* dev, unsigned* milliamperes, int max)
{
    // A negative max must be refused before the cast to size_t below, which would turn it into a
    // huge count.
    if (!dev || max < 0 || (max > 0 && !milliamperes))
        return IVX_ERROR_INVALID_PARAM;
    const ivx::LimitChoices choices = dev->dev->current_limit_choices();
    const size_t n = std::min(choices.count, static_cast<size_t>(max));
    std::copy(choices.values, choices.values + n, milliamperes);
    // Returns the number offered, not the number copied: with three choices and max 2, two are
    // written and 3 is returned. A first call with max 0 thus tells the size needed.
    return static_cast<int>(choices.count);
}

extern "C" int ivx_set_current_limit(ivx_device* dev, unsigned milliamperes)
{
    const int r = check_present(dev);
    if (r != IVX_SUCCESS)
        return r;
    // Answered before the run check, so an instrument without choices gives the same code during a
    // stream.
    if (dev->dev->current_limit_choices().count == 0)
        return IVX_ERROR_NOT_SUPPORTED;
    ivx_context* ctx = dev->ctx;
    std::unique_lock<std::mutex> run(ctx->run_lock, std::try_to_lock);
    if (!run.owns_lock() || ctx->streaming.load())
        return IVX_ERROR_BUSY;
    const int e = dev->dev->select_current_limit(milliamperes);
    if (e == LIBUSB_ERROR_INVALID_PARAM)
        return IVX_ERROR_INVALID_PARAM;
    return e < 0 ? from_libusb(e) : IVX_SUCCESS;
}

extern "C" int ivx_get_current_limit(ivx_device* dev)
{
    if (!dev)
        return IVX_ERROR_INVALID_PARAM;
    // Tested first, so that an instrument with no choices is told apart from one whose limit is
    // merely not known yet.
    if (dev->dev->current_limit_choices().count == 0)
        return IVX_ERROR_NOT_SUPPORTED;
    // Until the first open sets it (from the calibration record) the limit in force is
    // whatever the instrument last had: not known.
    const unsigned limit = dev->dev->current_limit();
    return limit != 0 ? static_cast<int>(limit) : IVX_ERROR_STATE;
}

extern "C" int ivx_ctrl_transfer(ivx_device* dev, uint8_t request_type, uint8_t request,
                                 uint16_t value, uint16_t index, unsigned char* data,
                                 uint16_t length, unsigned timeout_ms)
{
    const int r = check_present(dev);
    if (r != IVX_SUCCESS)
        return r;
    if (!data && length != 0)
        return IVX_ERROR_INVALID_PARAM;
    // libusb wants a buffer even for an empty reply.
    unsigned char none[1];
    const int n = dev->dev->ctrl_transfer(request_type, request, value, index, data ? data : none,
                                          length, timeout_ms);
    // A result of zero or more is the byte count and goes back as it is; only negative values are
    // translated.
    return n < 0 ? from_libusb(n) : n;
}
