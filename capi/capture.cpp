// The C interface's capture: every open device runs together for a number of sample instants,
// each chosen device filling its caller's buffer; the call returns when all were measured, or
// with the code of what went wrong.
#include <cmath>
#include <cstdint>

#include "handles.hpp"

using namespace ivx::capi;

namespace {

// The session's capture asks this while it waits: an ivx_cancel that came before the run
// started met no run to cancel (the start clears the session's cancellation).
bool cancel_asked(void* user)
{
    ivx_context* ctx = static_cast<ivx_context*>(user);
    std::lock_guard<std::mutex> lock(ctx->cancel_lock);
    return ctx->cancel_requested;
}

int check_capture(ivx_context* ctx, size_t samples, ivx_device* const* devs, float* const* out,
                  int ndevs)
{
    if (!ctx || samples == 0 || samples > SIZE_MAX / (4 * sizeof(float)) || !devs || !out ||
        ndevs <= 0)
        return IVX_ERROR_INVALID_PARAM;
    for (int k = 0; k < ndevs; k++) {
        if (!devs[k] || !out[k] || devs[k]->ctx != ctx)
            return IVX_ERROR_INVALID_PARAM;
        for (int j = 0; j < k; j++)
            if (devs[j] == devs[k])
                return IVX_ERROR_INVALID_PARAM;
    }
    for (int k = 0; k < ndevs; k++) {
        if (devs[k]->gone.load())
            return IVX_ERROR_NO_DEVICE;
        if (!devs[k]->open.load())
            return IVX_ERROR_NOT_OPEN;
    }
    return IVX_SUCCESS;
}

} // namespace

extern "C" int ivx_capture_ex(ivx_context* ctx, double rate, size_t samples, unsigned timeout_ms,
                              ivx_device* const* devs, float* const* out, int ndevs, unsigned flags)
{
    return ivx::capi::guarded([&]() -> int {
        if (flags & ~IVX_CAPTURE_HOLD)
            return IVX_ERROR_INVALID_PARAM;
        int r = check_capture(ctx, samples, devs, out, ndevs);
        if (r != IVX_SUCCESS)
            return r;
        std::unique_lock<std::mutex> run;
        uint64_t urate = 0;
        r = begin_run(ctx, rate, run, urate);
        if (r != IVX_SUCCESS)
            return r;

        const std::vector<ivx_device*> running = open_devices(ctx);
        ctx->session.configure(urate);
        bool armed = true;
        for (ivx_device* h : running) {
            float* dest = nullptr;
            for (int k = 0; k < ndevs; k++)
                if (devs[k] == h)
                    dest = out[k];
            // A device that is not asked for still runs; its values are dropped.
            armed = arm_blocks(h, dest, dest ? samples : 0) && armed;
        }
        if (!armed) {
            for (ivx_device* h : running)
                disarm_blocks(h);
            return IVX_ERROR_NO_MEM;
        }

        {
            std::lock_guard<std::mutex> lock(ctx->cancel_lock);
            ctx->cancel_requested = false;
            ctx->capturing = true;
        }
        const ivx::Session::CaptureEnd how =
            ctx->session.capture(samples, timeout_ms, cancel_asked, ctx);
        if (how == ivx::Session::CaptureEnd::timed_out) {
            r = IVX_ERROR_TIMEOUT;
        } else if (how == ivx::Session::CaptureEnd::stopped) {
            r = IVX_ERROR_CANCELLED;
        } else {
            r = run_result(ctx, running);
            for (int k = 0; k < ndevs && r == IVX_SUCCESS; k++)
                if (devs[k]->delivered < samples)
                    r = IVX_ERROR_IO;
        }
        {
            std::lock_guard<std::mutex> lock(ctx->cancel_lock);
            ctx->capturing = false;
        }
        if (!(flags & IVX_CAPTURE_HOLD) || r != IVX_SUCCESS)
            ctx->session.end();
        for (ivx_device* h : running)
            disarm_blocks(h);
        return r;
    });
}

extern "C" int ivx_capture(ivx_context* ctx, double rate, size_t samples, unsigned timeout_ms,
                           ivx_device* const* devs, float* const* out, int ndevs)
{
    return ivx_capture_ex(ctx, rate, samples, timeout_ms, devs, out, ndevs, 0);
}

extern "C" int ivx_cancel(ivx_context* ctx)
{
    if (!ctx)
        return IVX_ERROR_INVALID_PARAM;
    // Never beside the capture's configure or end: cancel walks the transfer pools.
    std::lock_guard<std::mutex> lock(ctx->cancel_lock);
    if (ctx->capturing) {
        ctx->cancel_requested = true;
        ctx->session.cancel();
    }
    return IVX_SUCCESS;
}
