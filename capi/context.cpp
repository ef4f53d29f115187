// The C interface's context: creation over a Session, the device wrappers and their lookup by
// index or serial, arrivals and departures (hotplug callbacks), and teardown.
#include <cstring>
#include <new>

#include <libusb.h>

#include "handles.hpp"
#include "internal.hpp"

using ivx::capi::from_libusb;

namespace {

// ctx->lock held. The wrapper of dev, made on first sight; null when there is no memory.
ivx_device* adopt(ivx_context* ctx, const std::shared_ptr<ivx::Device>& dev) REQUIRES(ctx->lock)
{
    // ivx_exit collects the owners under this lock after setting closing: none may come later.
    if (ctx->closing.load())
        return nullptr;
    for (const auto& h : ctx->devices)
        if (h->dev == dev.get())
            return h.get();
    std::unique_ptr<ivx_device> h(new (std::nothrow) ivx_device);
    if (!h)
        return nullptr;
    h->ctx = ctx;
    h->owner = dev;
    h->dev = dev.get();
    const sl_device_info* info = dev->info();
    if (info && info->type == DEVICE_WREN)
        h->model = "WREN";
    else if (info && info->type == DEVICE_HERON_1)
        h->model = "HERON";
    else
        return nullptr;
    for (unsigned c = 0; c < 2; c++)
        for (unsigned s = 0; s < 2; s++)
            h->signals[c][s] = dev->signal(c, s);
    h->serial = dev->serial();
    h->firmware = dev->fwver();
    h->hardware = dev->hwver();
    ctx->devices.push_back(std::move(h));
    return ctx->devices.back().get();
}

// Event thread, no session lock held (Session::attached announces after listing). A device
// that a scan released meanwhile is no longer listed and is not announced.
void on_attached(ivx_context* ctx, ivx::Device* dev)
{
    if (ctx->closing.load())
        return;
    std::shared_ptr<ivx::Device> owner;
    {
        ivx::MutexLock lock(ctx->session.devlist_lock());
        for (const auto& d : ctx->session.m_available_devices)
            if (d.get() == dev)
                owner = d;
    }
    if (!owner)
        return;
    ivx_device* h;
    void (*cb)(ivx_device*, int, void*);
    void* user;
    {
        ivx::MutexLock lock(ctx->lock);
        h = adopt(ctx, owner);
        cb = ctx->hotplug_cb;
        user = ctx->hotplug_user;
    }
    if (h && cb)
        cb(h, 1, user);
}

// Event thread, no session lock held. The device stays in the run set until the context
// thread next starts a run (prune_gone): the run set changes only there.
void on_detached(ivx_context* ctx, ivx::Device* dev)
{
    if (ctx->closing.load())
        return;
    ivx_device* found = nullptr;
    void (*cb)(ivx_device*, int, void*);
    void* user;
    {
        ivx::MutexLock lock(ctx->lock);
        for (const auto& h : ctx->devices)
            if (h->dev == dev && !h->gone.load())
                found = h.get();
        if (found)
            found->gone.store(true);
        cb = ctx->hotplug_cb;
        user = ctx->hotplug_user;
    }
    if (found && cb)
        cb(found, 0, user);
}

// Event thread, with m_lock and a device's m_state held (Session::completion): a stream that
// ends by itself (an error, a departure) tells its readers what ended it.
void on_run_over(ivx_context* ctx, uint32_t failed)
{
    if (!ctx->streaming.load())
        return;
    int code = 0;
    if (failed && !ctx->stopping.load()) {
        const int status = ctx->session.m_run_error.load();
        code = status != 0 ? from_libusb(status) : IVX_ERROR_CANCELLED;
    }
    ivx::MutexLock lock(ctx->run_devices_lock);
    for (ivx_device* h : ctx->run_devices) {
        if (h->gone.load())
            h->ring.finish(IVX_ERROR_NO_DEVICE);
        else
            h->ring.finish(code);
    }
}

// ctx->lock held. Present (listed, not gone) device number i.
ivx_device* present_at(ivx_context* ctx, int i) REQUIRES(ctx->lock)
{
    for (const auto& h : ctx->devices)
        if (!h->gone.load() && i-- == 0)
            return h.get();
    return nullptr;
}

// The context's session hooks, its first listing of the bus and its device wrappers.
int fill_context(ivx_context* ctx)
{
    {
        // attached reads its callback under the list lock, completion under m_lock.
        ivx::MutexLock lock(ctx->session.devlist_lock());
        ctx->session.m_hotplug_attach_callback = [ctx](ivx::Device* d) { on_attached(ctx, d); };
    }
    ctx->session.m_hotplug_detach_callback = [ctx](ivx::Device* d) { on_detached(ctx, d); };
    {
        ivx::MutexLock lock(ctx->session.m_lock);
        ctx->session.m_completion_callback = [ctx](uint32_t f) { on_run_over(ctx, f); };
    }

    const int e = ctx->session.update_available_devices();
    if (e < 0)
        return from_libusb(e);
    ivx::MutexLock list(ctx->session.devlist_lock());
    ivx::MutexLock lock(ctx->lock);
    // A device without a wrapper (no memory) stays unlisted.
    for (const auto& d : ctx->session.m_available_devices)
        adopt(ctx, d);
    return IVX_SUCCESS;
}

} // namespace

extern "C" int ivx_init(ivx_context** out)
{
    if (!out)
        return IVX_ERROR_INVALID_PARAM;
    *out = nullptr;
    ivx::set_default_log_level(ivx::LOG_WARNING);

    ivx_context* ctx = nullptr;
    const int e = ivx::capi::guarded([&ctx] {
        ctx = new ivx_context;
        const int r = ctx->session.init_error();
        return r != 0 ? from_libusb(r) : fill_context(ctx);
    });
    if (e != IVX_SUCCESS) {
        ivx_exit(ctx);
        return e;
    }
    *out = ctx;
    return IVX_SUCCESS;
}

extern "C" void ivx_exit(ivx_context* ctx)
{
    if (!ctx)
        return;
    ivx_stream_stop(ctx);
    ctx->closing.store(true);
    {
        std::lock_guard<std::mutex> run(ctx->run_lock);
        // An arrival may still be adopted meanwhile: each entry is read under the lock (the
        // list only grows), each device closed outside it.
        for (size_t i = 0;; i++) {
            ivx_device* h;
            {
                ivx::MutexLock lock(ctx->lock);
                if (i >= ctx->devices.size())
                    break;
                h = ctx->devices[i].get();
            }
            if (h->open.load()) {
                ctx->session.remove_device(h->dev);
                h->open.store(false);
            }
        }
    }
    // The devices must go before the session's event thread and libusb context do; they
    // are released outside the lock, or under it when there is no memory to collect them.
    std::vector<std::shared_ptr<ivx::Device>> owners;
    {
        ivx::MutexLock lock(ctx->lock);
        try {
            owners.reserve(ctx->devices.size());
        } catch (const std::bad_alloc&) {
            for (const auto& h : ctx->devices)
                h->owner.reset();
        }
        for (const auto& h : ctx->devices)
            if (h->owner)
                owners.push_back(std::move(h->owner));
    }
    owners.clear();
    delete ctx;
}

extern "C" int ivx_device_count(ivx_context* ctx)
{
    if (!ctx)
        return IVX_ERROR_INVALID_PARAM;
    ivx::MutexLock lock(ctx->lock);
    int n = 0;
    for (const auto& h : ctx->devices)
        if (!h->gone.load())
            n++;
    return n;
}

extern "C" ivx_device* ivx_device_at(ivx_context* ctx, int i)
{
    if (!ctx || i < 0)
        return nullptr;
    ivx::MutexLock lock(ctx->lock);
    return present_at(ctx, i);
}

extern "C" ivx_device* ivx_find(ivx_context* ctx, const char* serial)
{
    if (!ctx || !serial || !*serial)
        return nullptr;
    const size_t len = std::strlen(serial);
    ivx::MutexLock lock(ctx->lock);
    ivx_device* prefix = nullptr;
    int prefixes = 0;
    for (const auto& h : ctx->devices) {
        if (h->gone.load())
            continue;
        if (h->serial == serial)
            return h.get();
        if (h->serial.compare(0, len, serial) == 0) {
            prefix = h.get();
            prefixes++;
        }
    }
    return prefixes == 1 ? prefix : nullptr;
}

extern "C" int ivx_unopened_count(ivx_context* ctx)
{
    if (!ctx)
        return IVX_ERROR_INVALID_PARAM;
    try {
        return static_cast<int>(ctx->session.unopened_devices().size());
    } catch (const std::bad_alloc&) {
        return IVX_ERROR_NO_MEM;
    }
}

extern "C" int ivx_unopened_at(ivx_context* ctx, int i, uint16_t* vendor, uint16_t* product,
                               uint8_t* bus, uint8_t* address, int* error)
{
    if (!ctx || i < 0)
        return IVX_ERROR_INVALID_PARAM;
    std::vector<ivx::Session::UnopenedDevice> list;
    try {
        list = ctx->session.unopened_devices();
    } catch (const std::bad_alloc&) {
        return IVX_ERROR_NO_MEM;
    }
    if (static_cast<size_t>(i) >= list.size())
        return IVX_ERROR_INVALID_PARAM;
    const ivx::Session::UnopenedDevice& u = list[static_cast<size_t>(i)];
    if (vendor)
        *vendor = u.vendor;
    if (product)
        *product = u.product;
    if (bus)
        *bus = u.bus;
    if (address)
        *address = u.address;
    if (error)
        *error = from_libusb(u.error);
    return IVX_SUCCESS;
}

extern "C" int ivx_set_hotplug_callback(ivx_context* ctx, void (*cb)(ivx_device*, int, void*),
                                        void* user)
{
    if (!ctx)
        return IVX_ERROR_INVALID_PARAM;
    ivx::MutexLock lock(ctx->lock);
    ctx->hotplug_cb = cb;
    ctx->hotplug_user = cb ? user : nullptr;
    return IVX_SUCCESS;
}
