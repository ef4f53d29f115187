// Transfers: the batch of asynchronous bulk transfers of one endpoint, owned by a driver.
// The pool allocates, frees and cancels; submitting and counting num_active stay with the
// driver under its m_state. Freeing is drained first, so no transfer that libusb still
// holds is ever freed.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/time.h>
#include <thread>

#include "internal.hpp"
#include "libivx.hpp"

namespace ivx {

Transfers::~Transfers()
{
    clear();
}

void Transfers::alloc(unsigned count, libusb_device_handle* handle, uint8_t endpoint, uint8_t type,
                      size_t buf_size, unsigned timeout, libusb_transfer_cb_fn callback,
                      void* user_data)
{
    clear();
    std::lock_guard<std::mutex> lock(m_lock);
    m_shape = Shape{count, handle, endpoint, type, buf_size, timeout, callback, user_data};
    fill();
    m_given_up = false; // the owner sets num_active to 0 for the new batch
}

// m_lock held, the array empty: a batch of the recorded shape.
void Transfers::fill()
{
    const Shape& s = m_shape;
    m_transfers.reserve(s.count);
    for (unsigned i = 0; i < s.count; i++) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        unsigned char* buf = static_cast<unsigned char*>(std::malloc(s.buf_size ? s.buf_size : 1));
        // Out of memory: the batch is simply smaller; a null entry would crash every walk.
        if (!t || !buf) {
            std::free(buf);
            if (t)
                libusb_free_transfer(t);
            continue;
        }
        t->dev_handle = s.handle;
        t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        t->endpoint = s.endpoint;
        t->type = s.type;
        t->timeout = s.timeout;
        t->length = static_cast<int>(s.buf_size);
        t->callback = s.callback;
        t->user_data = s.user_data;
        t->buffer = buf;
        m_transfers.push_back(t);
    }
}

void Transfers::failed(libusb_transfer* t)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it) {
        if (*it == t) {
            libusb_free_transfer(t);
            m_transfers.erase(it);
            return;
        }
    }
}

void Transfers::clear()
{
    if (num_active.load() != 0)
        drain(m_ctx, drain_timeout_ms);
    std::lock_guard<std::mutex> lock(m_lock);
    for (libusb_transfer* t : m_transfers)
        libusb_free_transfer(t);
    const int32_t left = num_active.load();
    if (left != 0)
        log_line(LOG_WARNING, "num_active after free: " + std::to_string(left));
    m_transfers.clear();
}

// The pool does not know which of its transfers are in flight, so it asks for every one:
// libusb answers an idle (or just completed) transfer with LIBUSB_ERROR_NOT_FOUND, which is
// no failure and does not stop the walk. The last transfer in flight is cancelled too, or a
// silent instrument would hold the run for its whole time-out.
int Transfers::cancel()
{
    std::lock_guard<std::mutex> lock(m_lock);
    int first_error = 0;
    for (libusb_transfer* t : m_transfers) {
        const int32_t active = num_active.load();
        if (active > 1)
            log_line(LOG_DEBUG, "num_active before cancel: " + std::to_string(active));
        const int r = libusb_cancel_transfer(t);
        if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND) {
            log_line(LOG_WARNING, std::string("canceled with status: ") + libusb_error_name(r));
            if (first_error == 0)
                first_error = r;
        }
    }
    return first_error;
}

// Cancelling again on every slice also catches a transfer that a completion running on
// another thread resubmitted after the previous pass; idle and already cancelled ones answer
// LIBUSB_ERROR_NOT_FOUND, which is expected here.
void Transfers::cancel_all()
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (libusb_transfer* t : m_transfers)
        libusb_cancel_transfer(t);
}

// An empty pool holds nothing libusb could still use, and neither does one whose batch was
// given up: a count left over from such transfers is no reason to wait.
bool Transfers::held()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return num_active.load() != 0 && !m_transfers.empty() && !m_given_up;
}

namespace {

// A batch given up while libusb still held `outstanding` of its transfers. The pool cannot
// tell which ones, so the whole batch waits here until that many have come back, and is
// freed with the last of them; if some never come back, the batch is a bounded leak rather
// than a transfer freed in flight.
struct Orphans {
    std::mutex lock;
    std::vector<libusb_transfer*> batch;
    int32_t outstanding;
};

void LIBUSB_CALL orphan_completion(libusb_transfer* t)
{
    auto* orphans = static_cast<Orphans*>(t->user_data);
    bool last;
    {
        std::lock_guard<std::mutex> lock(orphans->lock);
        last = --orphans->outstanding == 0;
    }
    if (!last)
        return;
    for (libusb_transfer* x : orphans->batch)
        libusb_free_transfer(x);
    delete orphans;
}

} // namespace

// The batch goes to the orphan callback and a fresh one of the same shape takes its place.
// The count it returns is exact only while no completion handler of the owner runs (the
// owner's m_state held); num_active is the owner's to reset.
int32_t Transfers::give_up()
{
    std::lock_guard<std::mutex> lock(m_lock);
    const int32_t outstanding = num_active.load();
    if (outstanding <= 0 || m_transfers.empty() || m_given_up)
        return 0;
    auto* orphans = new Orphans;
    orphans->batch.swap(m_transfers);
    orphans->outstanding = outstanding;
    for (libusb_transfer* t : orphans->batch) {
        t->callback = orphan_completion;
        t->user_data = orphans;
    }
    m_given_up = true;
    fill();
    return outstanding;
}

// Drains several pools within one bound; false when some were still held at its end.
bool Transfers::drain_all(Transfers* const* pools, size_t n, libusb_context* ctx,
                          unsigned timeout_ms)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    auto any_held = [&] {
        for (size_t i = 0; i < n; i++)
            if (pools[i]->held())
                return true;
        return false;
    };
    while (any_held()) {
        if (clock::now() >= deadline)
            return false;
        for (size_t i = 0; i < n; i++)
            pools[i]->cancel_all();
        if (ctx) {
            timeval tv{0, 10000};
            int completed = 0;
            libusb_handle_events_timeout_completed(ctx, &tv, &completed);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

int32_t Transfers::drain(libusb_context* ctx, unsigned timeout_ms)
{
    Transfers* self = this;
    return drain_all(&self, 1, ctx, timeout_ms) ? 0 : give_up();
}

void drain_pools(Transfers& in, Transfers& out, Session* session, std::mutex& state)
{
    Transfers* const pools[2] = {&in, &out};
    for (;;) {
        const bool drained =
            Transfers::drain_all(pools, 2, session->m_usb_cx, Transfers::drain_timeout_ms);
        // With m_state held no completion handler of this driver runs: what is still in
        // flight now is exactly what the counts say.
        std::lock_guard<std::mutex> hold(state);
        if (!drained) {
            bool unreported = false;
            for (Transfers* p : pools) {
                if (p->give_up() > 0) {
                    p->num_active = 0;
                    unreported = true;
                }
                p->m_given_up = false;
            }
            // The driver reports its part of a run over when its last transfer comes back;
            // the ones given up never will, so the drain reports it, unless the other pool
            // still has transfers whose last completion will.
            if (unreported && in.num_active == 0 && out.num_active == 0)
                session->completion();
        }
        if (in.num_active == 0 && out.num_active == 0)
            return;
        // A completion resubmitted meanwhile: drain once more.
    }
}

} // namespace ivx
