// The synchronous transfers of the virtual libusb-1.0, built on the asynchronous path as
// libusb builds them: submit, then handle events until the transfer's own callback has run.
// When another thread is handling events it completes the transfer and this one waits; when
// none is, this thread handles events itself and may run other transfers' callbacks.
#include "transport.hpp"

#include <cstdlib>
#include <cstring>

using namespace ivxsim;

namespace {

void LIBUSB_CALL sync_done(libusb_transfer* t)
{
    __atomic_store_n(static_cast<int*>(t->user_data), 1, __ATOMIC_RELEASE);
}

bool inside_callback(libusb_device_handle* h)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    libusb_context* ctx = h->dev->ctx;
    return ctx->handler_active && ctx->handler == std::this_thread::get_id();
}

// Submits t and waits for its callback; the libusb result for a finished transfer's status.
int run(libusb_transfer* t)
{
    int completed = 0;
    t->callback = sync_done;
    t->user_data = &completed;
    int r = libusb_submit_transfer(t);
    if (r < 0)
        return r;
    libusb_context* ctx = t->dev_handle->dev->ctx;
    while (!__atomic_load_n(&completed, __ATOMIC_ACQUIRE))
        libusb_handle_events_completed(ctx, &completed);
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    default: return LIBUSB_ERROR_IO;
    }
}

} // namespace

extern "C" {

int libusb_control_transfer(libusb_device_handle* h, uint8_t bmRequestType, uint8_t bRequest,
                            uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                            unsigned int timeout)
{
    // Event handling cannot nest: a synchronous call from inside a callback cannot wait.
    if (inside_callback(h))
        return LIBUSB_ERROR_BUSY;
    if (wLength && !data)
        return LIBUSB_ERROR_INVALID_PARAM;
    auto* buf = static_cast<unsigned char*>(std::malloc(LIBUSB_CONTROL_SETUP_SIZE + wLength));
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!buf || !t) {
        std::free(buf);
        libusb_free_transfer(t);
        return LIBUSB_ERROR_NO_MEM;
    }
    libusb_fill_control_setup(buf, bmRequestType, bRequest, wValue, wIndex, wLength);
    if (!(bmRequestType & LIBUSB_ENDPOINT_IN) && wLength)
        std::memcpy(buf + LIBUSB_CONTROL_SETUP_SIZE, data, wLength);
    libusb_fill_control_transfer(t, h, buf, nullptr, nullptr, timeout);
    int r = run(t);
    if (r == 0) {
        r = t->actual_length;
        // A request without a data stage may come with no buffer at all.
        if ((bmRequestType & LIBUSB_ENDPOINT_IN) && r > 0)
            std::memcpy(data, buf + LIBUSB_CONTROL_SETUP_SIZE, static_cast<size_t>(r));
    }
    std::free(buf);
    libusb_free_transfer(t);
    return r;
}

int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout)
{
    if (inside_callback(h))
        return LIBUSB_ERROR_BUSY;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t)
        return LIBUSB_ERROR_NO_MEM;
    libusb_fill_bulk_transfer(t, h, endpoint, data, length, nullptr, nullptr, timeout);
    int r = run(t);
    if (transferred)
        *transferred = t->actual_length;
    libusb_free_transfer(t);
    return r;
}

} // extern "C"
