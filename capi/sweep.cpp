// The C interface's sweeps: the levels of a linear, stepped, logarithmic or up-and-down sweep,
// and a sweep played in one run, a staircase in the swept channel's source buffer (the last
// level held), each level reduced to the means over its aperture after its settle time, with
// its compliance flag and the optional stop at a limit.
#include <algorithm>
#include <cmath>
#include <vector>

#include "handles.hpp"

namespace {

constexpr size_t max_levels = 100000000;
// Bounds of the run's samples, so that no count or buffer size overflows.
constexpr double max_samples = 1e12;

// A level is in compliance when the forced quantity is further from it than this share of
// the level plus the absolute part of its unit.
constexpr double compliance_share = 0.01;
constexpr double compliance_volts = 0.025;
constexpr double compliance_amps = 0.001;

// The most current-limit choices a model offers.
constexpr int max_limit_choices = 8;

bool finite_all(std::initializer_list<double> values)
{
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

// Level k of n evenly spaced levels (linearly or in log) or of the steps from start.
double level(double start, double stop, size_t n, double step, bool log, size_t k)
{
    if (n == 1)
        return start;
    if (step != 0) {
        const double v = start + static_cast<double>(k) * step;
        return std::fabs(v - stop) <= 1e-9 * std::fabs(step) ? stop : v;
    }
    if (k == n - 1)
        return stop;
    const double f = static_cast<double>(k) / static_cast<double>(n - 1);
    if (log)
        return start * std::pow(stop / start, f);
    return start + (stop - start) * f;
}

int plan(const ivx_sweep_setup* s, size_t* settle, size_t* aperture, size_t* total)
{
    if (!s || s->points == 0 || s->points > max_levels || !s->values)
        return IVX_ERROR_INVALID_PARAM;
    if (!finite_all({s->settle, s->aperture, s->rate, s->limit}) || s->settle < 0 ||
        !(s->rate > 0) || s->limit < 0)
        return IVX_ERROR_INVALID_PARAM;
    const double a = std::round(s->aperture * s->rate);
    const double z = std::round(s->settle * s->rate);
    if (!(a >= 1) || (a + z) * static_cast<double>(s->points) > max_samples)
        return IVX_ERROR_INVALID_PARAM;
    *settle = static_cast<size_t>(z);
    *aperture = static_cast<size_t>(a);
    *total = (*settle + *aperture) * s->points;
    return IVX_SUCCESS;
}

// The mean of quantity q (0..3) over the aperture of level p of a run's samples.
double aperture_mean(const float* samples, size_t p, size_t settle, size_t aperture, unsigned q)
{
    const float* first = samples + 4 * (p * (settle + aperture) + settle);
    double sum = 0;
    for (size_t i = 0; i < aperture; i++)
        sum += first[4 * i + q];
    return sum / static_cast<double>(aperture);
}

} // namespace

extern "C" long ivx_sweep_levels(double start, double stop, size_t points, double step,
                                 unsigned flags, double* out, size_t max)
{
    if (!finite_all({start, stop, step}) || (points == 0) == (step == 0) ||
        (flags & ~(IVX_SWEEP_LOG | IVX_SWEEP_DUAL)))
        return IVX_ERROR_INVALID_PARAM;
    const bool log = flags & IVX_SWEEP_LOG;
    size_t n = points;
    if (step != 0) {
        const double span = (stop - start) / step;
        if (log || span < -1e-9 || !(span < static_cast<double>(max_levels)))
            return IVX_ERROR_INVALID_PARAM;
        n = static_cast<size_t>(std::floor(std::max(span, 0.0) + 1e-9)) + 1;
    }
    if (n > max_levels || (log && !(start * stop > 0)))
        return IVX_ERROR_INVALID_PARAM;
    const size_t count = (flags & IVX_SWEEP_DUAL) ? 2 * n - 1 : n;
    for (size_t k = 0; out && k < std::min(count, max); k++)
        out[k] = level(start, stop, n, step, log, k < n ? k : 2 * n - 2 - k);
    return static_cast<long>(count);
}

extern "C" int ivx_sweep_timing(const ivx_sweep_setup* setup, size_t* settle_samples,
                                size_t* aperture_samples, size_t* total_samples)
{
    size_t z = 0, a = 0, t = 0;
    const int r = plan(setup, &z, &a, &t);
    if (r != IVX_SUCCESS)
        return r;
    if (settle_samples)
        *settle_samples = z;
    if (aperture_samples)
        *aperture_samples = a;
    if (total_samples)
        *total_samples = t;
    return IVX_SUCCESS;
}

extern "C" long ivx_sweep(ivx_context* ctx, const ivx_sweep_setup* setup, ivx_device* const* devs,
                          int ndevs, float* const* means, float* const* samples,
                          unsigned char* compliance, size_t* done)
{
    if (done)
        *done = 0;
    long measured = 0;
    const int code = ivx::capi::guarded([&]() -> int {
        size_t settle = 0, aperture = 0, total = 0;
        int r = plan(setup, &settle, &aperture, &total);
        if (r != IVX_SUCCESS || !ctx || !devs || ndevs <= 0 || !means)
            return IVX_ERROR_INVALID_PARAM;
        const ivx_sweep_setup& s = *setup;
        if ((s.channel != IVX_CHANNEL_A && s.channel != IVX_CHANNEL_B) ||
            (s.mode != IVX_MODE_SVMI && s.mode != IVX_MODE_SIMV))
            return IVX_ERROR_INVALID_PARAM;
        for (int k = 0; k < ndevs; k++)
            if (!means[k])
                return IVX_ERROR_INVALID_PARAM;
        ivx_device* const swept = devs[0];
        if (!swept)
            return IVX_ERROR_INVALID_PARAM;
        double lo = 0, hi = 0;
        if ((r = ivx_value_range(swept, s.channel, s.mode, &lo, &hi)) != IVX_SUCCESS)
            return r;
        for (size_t p = 0; p < s.points; p++)
            if (!(s.values[p] >= lo && s.values[p] <= hi))
                return IVX_ERROR_INVALID_PARAM;
        // The smallest current limit of the model (choices ascending) that covers the limit.
        unsigned limit_ma = 0;
        unsigned choices[max_limit_choices];
        const int nchoices = ivx_current_limits(swept, choices, max_limit_choices);
        if (s.limit > 0 && s.mode == IVX_MODE_SVMI && nchoices > 0) {
            for (int c = 0; c < nchoices && limit_ma == 0; c++)
                if (s.limit <= choices[c] / 1000.0)
                    limit_ma = choices[c];
            if (limit_ma == 0)
                return IVX_ERROR_INVALID_PARAM;
        }

        // Where each device's samples go: the caller's buffer, or one of ours.
        std::vector<std::vector<float>> own(static_cast<size_t>(ndevs));
        std::vector<float*> outs(static_cast<size_t>(ndevs));
        for (int k = 0; k < ndevs; k++) {
            if (samples && samples[k]) {
                outs[k] = samples[k];
            } else {
                own[k].resize(4 * total);
                outs[k] = own[k].data();
            }
        }
        r = ivx::capi::check_capture(ctx, total, devs, outs.data(), ndevs);
        if (r != IVX_SUCCESS)
            return r;
        if (ctx->streaming.load())
            return IVX_ERROR_BUSY;
        if (ivx::capi::accepted_rate(ctx, s.rate) == 0)
            return IVX_ERROR_INVALID_PARAM;
        std::vector<float> staircase(total);
        for (size_t p = 0; p < s.points; p++)
            std::fill_n(staircase.begin() + static_cast<long>(p * (settle + aperture)),
                        settle + aperture, static_cast<float>(s.values[p]));

        // Nothing was driven up to here.
        if (limit_ma != 0 && (r = ivx_set_current_limit(swept, limit_ma)) != IVX_SUCCESS)
            return r;
        if ((r = ivx_set_mode(swept, s.channel, s.mode)) != IVX_SUCCESS ||
            (r = ivx_source_buffer(swept, s.channel, staircase.data(), total, 0)) != IVX_SUCCESS)
            return r;

        const unsigned limited_q = s.mode == IVX_MODE_SVMI ? 1u : 0u;
        const unsigned q_base = 2u * static_cast<unsigned>(s.channel);
        size_t checked = 0;
        long stop_at = -1;
        // True for the first level beyond the limit among those complete in `upto`.
        auto beyond_limit = [&](size_t upto) {
            for (; checked < upto; checked++) {
                const double m =
                    aperture_mean(outs[0], checked, settle, aperture, q_base + limited_q);
                if (std::fabs(m) > s.limit) {
                    stop_at = static_cast<long>(checked);
                    return true;
                }
            }
            return false;
        };
        std::function<bool()> watch;
        if (s.limit > 0) {
            watch = [&]() {
                size_t got;
                {
                    std::lock_guard<ivx::Device> hold(*swept->dev);
                    got = swept->delivered;
                }
                if (!beyond_limit(std::min<size_t>(got, total) / (settle + aperture)))
                    return false;
                ivx_set_mode(swept, s.channel, IVX_MODE_HI_Z);
                return true;
            };
        }
        r = ivx::capi::capture_run(ctx, s.rate, total, s.timeout_ms, devs, outs.data(), ndevs,
                                   IVX_CAPTURE_HOLD, watch);

        size_t complete = s.points;
        for (int k = 0; k < ndevs; k++)
            complete = std::min<size_t>(complete, std::min<size_t>(devs[k]->delivered, total) /
                                                      (settle + aperture));
        if (s.limit > 0 && stop_at < 0)
            beyond_limit(complete);
        if (stop_at >= 0)
            complete = std::min<size_t>(complete, static_cast<size_t>(stop_at) + 1);
        for (int k = 0; k < ndevs; k++)
            for (size_t p = 0; p < complete; p++)
                for (unsigned q = 0; q < 4; q++)
                    means[k][4 * p + q] =
                        static_cast<float>(aperture_mean(outs[k], p, settle, aperture, q));
        if (compliance) {
            const unsigned forced_q = s.mode == IVX_MODE_SVMI ? 0u : 1u;
            const double unit = s.mode == IVX_MODE_SVMI ? compliance_volts : compliance_amps;
            for (size_t p = 0; p < complete; p++) {
                const double off = std::fabs(means[0][4 * p + q_base + forced_q] - s.values[p]);
                compliance[p] = off > compliance_share * std::fabs(s.values[p]) + unit;
            }
        }
        measured = static_cast<long>(complete);
        // The staircase is ours: the channel lets go of it and rests.
        if (!swept->gone.load()) {
            ivx_source_constant(swept, s.channel, 0.0);
            ivx_set_mode(swept, s.channel, IVX_MODE_HI_Z);
        }
        return r;
    });
    if (done)
        *done = static_cast<size_t>(measured);
    return code == IVX_SUCCESS ? measured : code;
}
