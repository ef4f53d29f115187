// The C interface's capture: every open device runs together for a number of sample instants,
// each chosen device filling its caller's buffer; the call returns when all were measured, or
// with the code of what went wrong.
#include <cstdint>
#include <functional>

#include "handles.hpp"

using namespace ivx::capi;

namespace {

// How often a watched capture looks at what has come in.
constexpr unsigned watch_slice_ms = 2;
// How often an unwatched one looks for an ivx_cancel that came before the run began.
constexpr unsigned cancel_slice_ms = 20;

// What the session's capture asks while it waits. An ivx_cancel that came before the run
// started met no run to cancel (the start clears the session's cancellation).
struct StopAsk {
    ivx_context* ctx;
    const std::function<bool()>* watch;
};

bool stop_asked(void* user)
{
    const StopAsk* ask = static_cast<const StopAsk*>(user);
    {
        ivx::MutexLock lock(ask->ctx->cancel_lock);
        if (ask->ctx->cancel_requested)
            return true;
    }
    return *ask->watch && (*ask->watch)();
}

} // namespace

namespace ivx {
namespace capi {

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

int capture_run(ivx_context* ctx, double rate, size_t samples, unsigned timeout_ms,
                ivx_device* const* devs, float* const* out, int ndevs, unsigned flags,
                const std::function<bool()>& watch)
{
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
        ivx::MutexLock lock(ctx->cancel_lock);
        ctx->cancel_requested = false;
        ctx->capturing = true;
    }
    StopAsk ask{ctx, &watch};
    const ivx::Session::CaptureEnd how = ctx->session.capture(
        samples, timeout_ms, stop_asked, &ask, watch ? watch_slice_ms : cancel_slice_ms);
    if (how == ivx::Session::CaptureEnd::stopped) {
        r = run_result(ctx, running);
        if (r == IVX_ERROR_CANCELLED) {
            ivx::MutexLock lock(ctx->cancel_lock);
            if (!ctx->cancel_requested)
                r = IVX_SUCCESS; // the watcher's own stop
        }
    } else if (how == ivx::Session::CaptureEnd::timed_out) {
        r = IVX_ERROR_TIMEOUT;
    } else {
        r = run_result(ctx, running);
        for (int k = 0; k < ndevs && r == IVX_SUCCESS; k++)
            if (devs[k]->delivered < samples)
                r = IVX_ERROR_IO;
    }
    {
        ivx::MutexLock lock(ctx->cancel_lock);
        ctx->capturing = false;
    }
    if (!(flags & IVX_CAPTURE_HOLD) || r != IVX_SUCCESS)
        ctx->session.end();
    for (ivx_device* h : running)
        disarm_blocks(h);
    return r;
}

} // namespace capi
} // namespace ivx

extern "C" int ivx_capture_ex(ivx_context* ctx, double rate, size_t samples, unsigned timeout_ms,
                              ivx_device* const* devs, float* const* out, int ndevs, unsigned flags)
{
    return ivx::capi::guarded([&]() -> int {
        if (flags & ~IVX_CAPTURE_HOLD)
            return IVX_ERROR_INVALID_PARAM;
        return capture_run(ctx, rate, samples, timeout_ms, devs, out, ndevs, flags, nullptr);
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
    ivx::MutexLock lock(ctx->cancel_lock);
    if (ctx->capturing) {
        ctx->cancel_requested = true;
        ctx->session.cancel();
    }
    return IVX_SUCCESS;
}
