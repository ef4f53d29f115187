// Event handling of the virtual libusb-1.0. One thread per context at a time is the event
// handler: it runs the scheduler, then delivers completed transfers and hotplug events to
// their callbacks on its own thread, without the bus lock. Other threads that ask to
// handle events meanwhile wait for the handler's round to end (or for their *completed).
#include "transport.hpp"

#include <sys/time.h>

using namespace ivxsim;

namespace {

constexpr size_t kMaxPerRound = 4096;

bool is_set(const int* completed)
{
    return completed && __atomic_load_n(completed, __ATOMIC_ACQUIRE) != 0;
}

// Delivers completions and hotplug events until none is left, also those that arrive while
// callbacks run (a synchronous call waiting on this handler is served in the same round);
// false if there was nothing. Called by the handler with the lock held; releases it around
// each callback.
bool deliver(libusb_context* ctx, std::unique_lock<std::mutex>& lk)
{
    bool any = false;
    // Bounded, so that callbacks that keep completing transfers at once cannot hold the
    // handler in one round for ever.
    for (size_t n = kMaxPerRound; n > 0 && !ctx->completed.empty(); --n) {
        TransferPriv* p = ctx->completed.pop_front();
        libusb_transfer* t = pub_of(p);
        p->state = XState::idle;
        p->handle->in_flight--;
        if (t->type == LIBUSB_TRANSFER_TYPE_BULK)
            p->inst->in_flight--;
        p->inst = nullptr;
        libusb_transfer_cb_fn cb = t->callback;
        bool free_after = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
        any = true;
        lk.unlock();
        if (cb)
            cb(t);
        if (free_after)
            libusb_free_transfer(t);
        lk.lock();
    }
    for (size_t n = kMaxPerRound; n > 0 && !ctx->hotplug_events.empty(); --n) {
        HotplugEvent ev = ctx->hotplug_events.front();
        ctx->hotplug_events.pop_front();
        any = true;
        // Registrations may come and go while a callback runs: look each one up afresh.
        int last = ctx->next_hotplug;
        for (int id = 1; id < last; ++id) {
            HotplugReg reg{};
            bool found = false;
            for (auto& r : ctx->hotplugs)
                if (r.handle == id) {
                    reg = r;
                    found = true;
                }
            if (!found || !hotplug_matches(reg, ev.dev, ev.event))
                continue;
            lk.unlock();
            int r = reg.cb(ctx, ev.dev, ev.event, reg.user_data);
            lk.lock();
            if (r == 1)
                for (auto it = ctx->hotplugs.begin(); it != ctx->hotplugs.end(); ++it)
                    if (it->handle == id) {
                        ctx->hotplugs.erase(it);
                        break;
                    }
        }
        unref_locked(ev.dev);
    }
    return any;
}

// The body of every libusb_handle_events* function. `deadline` bounds the whole call.
int handle(libusb_context* ctx_in, Clock::time_point deadline, int* completed)
{
    Bus& b = bus();
    std::unique_lock<std::mutex> lk(b.lock);
    libusb_context* ctx = ctx_of(ctx_in);
    const auto me = std::this_thread::get_id();
    // From inside a callback: libusb does not allow event handling to nest.
    if (ctx->handler_active && ctx->handler == me)
        return LIBUSB_ERROR_BUSY;

    while (ctx->handler_active) {
        if (is_set(completed))
            return 0;
        uint64_t round = ctx->rounds;
        bool woke = b.cv.wait_until(lk, deadline, [&] {
            return !ctx->handler_active || ctx->rounds != round || is_set(completed);
        });
        if (!woke || is_set(completed))
            return 0;
        // Another thread handled events for us; without a flag to wait for, that is enough.
        if (!completed && ctx->rounds != round)
            return 0;
    }

    ctx->handler_active = true;
    ctx->handler = me;
    struct Release {
        libusb_context* ctx;
        Bus& b;
        ~Release()
        {
            ctx->handler_active = false;
            ctx->rounds++;
            b.cv.notify_all();
        }
    } release{ctx, b};

    for (;;) {
        if (is_set(completed))
            return 0;
        auto now = Clock::now();
        Clock::time_point next = run_due(now);
        bool handled = deliver(ctx, lk);
        if (handled)
            b.cv.notify_all(); // threads waiting for their *completed
        if (ctx->interrupt) {
            ctx->interrupt = false;
            return 0;
        }
        if (completed ? is_set(completed) : handled)
            return 0;
        // The time-out holds also while callbacks keep completing transfers, as libusb's.
        if (Clock::now() >= deadline)
            return 0;
        if (handled)
            continue;
        if (!ctx->completed.empty() || !ctx->hotplug_events.empty())
            continue;
        b.cv.wait_until(lk, std::min(next, deadline));
    }
}

Clock::time_point deadline_of(const timeval* tv)
{
    auto now = Clock::now();
    if (!tv)
        return now;
    return now + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

bool bad_timeval(const timeval* tv)
{
    return tv && (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000);
}

} // namespace

extern "C" {

int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed)
{
    if (bad_timeval(tv))
        return LIBUSB_ERROR_INVALID_PARAM;
    return handle(ctx, deadline_of(tv), completed);
}

int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int libusb_handle_events_completed(libusb_context* ctx, int* completed)
{
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

int libusb_handle_events(libusb_context* ctx)
{
    return libusb_handle_events_completed(ctx, nullptr);
}

void libusb_interrupt_event_handler(libusb_context* ctx)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    ctx = ctx_of(ctx);
    ctx->interrupt = true;
    b.cv.notify_all();
}

int libusb_event_handler_active(libusb_context* ctx)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    return ctx_of(ctx)->handler_active;
}

int libusb_event_handling_ok(libusb_context* ctx)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    ctx = ctx_of(ctx);
    return !(ctx->handler_active && ctx->handler == std::this_thread::get_id());
}

} // extern "C"
