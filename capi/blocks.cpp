// How a run's measured values reach the C interface: the four sinks of a device write one IN
// transfer into its stage, and the drivers' block hook hands the whole transfer on, into a
// capture buffer or the stream ring, then re-arms the sinks. Also the run set helpers that
// capture and streaming share.
#include <algorithm>
#include <new>

#include "handles.hpp"

namespace {

// Event thread, the device's m_state held: once per decoded IN transfer.
void on_in_block(ivx::Device*, void* user)
{
    ivx_device* h = static_cast<ivx_device*>(user);
    // Every sink took the same values; a full stage cannot happen, since it holds a whole
    // transfer.
    const size_t n = h->stage_capacity - h->signals[0][0]->m_dest_buf_len;
    const float* const v[4] = {h->stage[0].data(), h->stage[1].data(), h->stage[2].data(),
                               h->stage[3].data()};
    if (h->capture_out) {
        const size_t take =
            h->delivered < h->capture_n ? std::min<size_t>(n, h->capture_n - h->delivered) : 0;
        float* out = h->capture_out + 4 * h->delivered;
        for (size_t i = 0; i < take; i++) {
            out[4 * i] = v[0][i];
            out[4 * i + 1] = v[1][i];
            out[4 * i + 2] = v[2][i];
            out[4 * i + 3] = v[3][i];
        }
    } else {
        h->ring.push(v, n);
    }
    h->delivered += n;
    for (unsigned k = 0; k < 4; k++)
        h->signals[k / 2][k % 2]->measure_buffer(h->stage[k].data(), h->stage_capacity);
}

} // namespace

namespace ivx {
namespace capi {

std::vector<ivx_device*> open_devices(ivx_context* ctx)
{
    std::vector<ivx_device*> open;
    const std::vector<std::shared_ptr<Device>> run_set = ctx->session.run_set();
    ivx::MutexLock lock(ctx->lock);
    for (const auto& d : run_set)
        for (const auto& h : ctx->devices)
            if (h->dev == d.get() && h->open.load())
                open.push_back(h.get());
    return open;
}

void prune_gone(ivx_context* ctx)
{
    for (ivx_device* h : open_devices(ctx)) {
        if (h->gone.load()) {
            ctx->session.remove_device(h->dev);
            h->open.store(false);
        }
    }
}

int begin_run(ivx_context* ctx, double rate, std::unique_lock<std::mutex>& run, uint64_t& urate)
{
    run = std::unique_lock<std::mutex>(ctx->run_lock, std::try_to_lock);
    if (!run.owns_lock() || ctx->streaming.load())
        return IVX_ERROR_BUSY;
    prune_gone(ctx);
    urate = accepted_rate(ctx, rate);
    return urate == 0 ? IVX_ERROR_INVALID_PARAM : IVX_SUCCESS;
}

bool arm_blocks(ivx_device* h, float* capture_out, size_t capture_n)
{
    const size_t instants = h->dev->samples_per_transfer();
    std::lock_guard<Device> hold(*h->dev);
    try {
        for (auto& s : h->stage)
            s.resize(instants);
    } catch (const std::bad_alloc&) {
        return false;
    }
    h->stage_capacity = instants;
    h->capture_out = capture_out;
    h->capture_n = capture_n;
    h->delivered = 0;
    for (unsigned k = 0; k < 4; k++)
        h->signals[k / 2][k % 2]->measure_buffer(h->stage[k].data(), instants);
    h->dev->m_in_block_user = h;
    h->dev->m_in_block_hook = on_in_block;
    return true;
}

void disarm_blocks(ivx_device* h)
{
    std::lock_guard<Device> hold(*h->dev);
    h->dev->m_in_block_hook = nullptr;
    h->dev->m_in_block_user = nullptr;
    h->capture_out = nullptr;
    for (unsigned k = 0; k < 4; k++)
        h->signals[k / 2][k % 2]->measure_buffer(nullptr, 0);
}

int run_result(ivx_context* ctx, const std::vector<ivx_device*>& devs)
{
    for (ivx_device* h : devs)
        if (h->gone.load())
            return IVX_ERROR_NO_DEVICE;
    const int status = ctx->session.m_run_error.load();
    if (status != 0)
        return from_libusb(status);
    if (ctx->session.m_cancellation.load() != 0)
        return IVX_ERROR_CANCELLED;
    return IVX_SUCCESS;
}

} // namespace capi
} // namespace ivx
