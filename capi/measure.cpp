// The C interface's reading: one capture over an aperture, reduced to the mean and standard
// deviation of each of an instrument's four quantities, as a meter with an integration time.
#include <cmath>
#include <vector>

#include "handles.hpp"

extern "C" int ivx_measure(ivx_context* ctx, ivx_device* dev, double rate, double aperture,
                           double mean[4], double sdev[4])
{
    return ivx::capi::guarded([&]() -> int {
        if (!ctx || !dev || !std::isfinite(aperture) || !(rate > 0) || !std::isfinite(rate))
            return IVX_ERROR_INVALID_PARAM;
        const double count = std::round(aperture * rate);
        if (!(count >= 1) || count > 1e10)
            return IVX_ERROR_INVALID_PARAM;
        const size_t n = static_cast<size_t>(count);
        std::vector<float> samples(4 * n);
        float* out = samples.data();
        const int r =
            ivx::capi::capture_run(ctx, rate, n, 0, &dev, &out, 1, IVX_CAPTURE_HOLD, nullptr);
        if (r != IVX_SUCCESS)
            return r;
        for (unsigned q = 0; q < 4; q++) {
            double sum = 0;
            for (size_t i = 0; i < n; i++)
                sum += samples[4 * i + q];
            const double m = sum / static_cast<double>(n);
            double squares = 0;
            for (size_t i = 0; i < n; i++) {
                const double d = samples[4 * i + q] - m;
                squares += d * d;
            }
            if (mean)
                mean[q] = m;
            if (sdev)
                sdev[q] = std::sqrt(squares / static_cast<double>(n));
        }
        return IVX_SUCCESS;
    });
}
