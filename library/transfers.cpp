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
    m_transfers.reserve(count);
    for (unsigned i = 0; i < count; i++) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        unsigned char* buf = static_cast<unsigned char*>(std::malloc(buf_size ? buf_size : 1));
        // Out of memory: the batch is simply smaller; a null entry would crash every walk.
        if (!t || !buf) {
            std::free(buf);
            if (t)
                libusb_free_transfer(t);
            continue;
        }
        t->dev_handle = handle;
        t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        t->endpoint = endpoint;
        t->type = type;
        t->timeout = timeout;
        t->length = static_cast<int>(buf_size);
        t->callback = callback;
        t->user_data = user_data;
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

void Transfers::drain(libusb_context* ctx, unsigned timeout_ms)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);

    // Cancelling again on every slice also catches a transfer that a completion running
    // on another thread resubmitted after the previous pass; idle and already cancelled
    // ones answer LIBUSB_ERROR_NOT_FOUND, which is expected here.
    auto cancel_all = [this] {
        std::lock_guard<std::mutex> lock(m_lock);
        for (libusb_transfer* t : m_transfers)
            libusb_cancel_transfer(t);
    };

    // An empty pool holds nothing libusb could still use: a count left over from transfers
    // given up earlier is no reason to wait.
    auto held = [this] {
        std::lock_guard<std::mutex> lock(m_lock);
        return num_active.load() != 0 && !m_transfers.empty();
    };

    while (held() && clock::now() < deadline) {
        cancel_all();
        if (ctx) {
            timeval tv{0, 10000};
            int completed = 0;
            libusb_handle_events_timeout_completed(ctx, &tv, &completed);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!held())
        return;

    // libusb still holds some of the batch, and the pool cannot tell which: leave all of
    // them to the driver's callback, which frees a transfer whose user data is null. The
    // idle ones are lost, a bounded leak in a fault case rather than a freed transfer in
    // flight.
    std::lock_guard<std::mutex> lock(m_lock);
    for (libusb_transfer* t : m_transfers)
        t->user_data = nullptr;
    m_transfers.clear();
}

void drain_pools(Transfers& in, Transfers& out, libusb_context* ctx, std::mutex& state)
{
    auto idle = [](const Transfers& p) { return p.num_active == 0 || p.size() == 0; };
    for (;;) {
        in.drain(ctx, Transfers::drain_timeout_ms);
        out.drain(ctx, Transfers::drain_timeout_ms);
        std::lock_guard<std::mutex> hold(state);
        if (idle(in) && idle(out)) {
            for (Transfers* p : {&in, &out})
                if (p->size() == 0)
                    p->num_active = 0;
            return;
        }
    }
}

} // namespace ivx
