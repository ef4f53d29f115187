// Contexts of the virtual libusb-1.0: init and exit (with the default context for NULL),
// log level and options, capabilities, version, and the names and texts of error codes.
// Exiting a context that still has open handles or referenced devices is reported as misuse.
#include "transport.hpp"

#include <cstdarg>
#include <cstdio>

using namespace ivxsim;

namespace ivxsim {

// Turns the context a caller passed into one that can be used, with NULL standing for the default
// context. Both failures end the process in misuse(), so the result needs no check.
libusb_context* ctx_of(libusb_context* ctx)
{
    if (!ctx)
        ctx = bus().default_ctx;
    if (!ctx)
        misuse("NULL (default) context used before libusb_init(NULL)");
    if (ctx->magic != kCtxMagic)
        misuse("context used after libusb_exit, or not a context");
    return ctx;
}

} // namespace ivxsim

namespace {

// The level is kept on the bus even when no context exists yet, so setting it with NULL before
// libusb_init is accepted here, unlike in ctx_of. ivxsim_debug_level reads the bus's copy. The
// caller holds the bus lock.
void record_level(libusb_context* ctx, int level)
{
    Bus& b = bus();
    b.debug_level = level;
    if (!ctx)
        ctx = b.default_ctx;
    if (ctx && ctx->magic == kCtxMagic)
        ctx->log_level = level;
}

// Ends a context; the caller holds the bus lock. The leak checks come before anything is deleted,
// and a leak aborts the process. Open handles are checked first, so when devices are still
// referenced as well, the message is about the handles.
void destroy(libusb_context* ctx)
{
    Bus& b = bus();
    // The hotplug queue's references are the context's own, not the caller's.
    while (!ctx->hotplug_events.empty()) {
        // These references must go before the devices are counted below, or events nobody
        // collected would be reported as devices the caller forgot to release.
        libusb_device* dev = ctx->hotplug_events.front().dev;
        ctx->hotplug_events.pop_front();
        unref_locked(dev);
    }
    if (!ctx->handles.empty()) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "libusb_exit with %zu device handle(s) still open",
                      ctx->handles.size());
        misuse(msg);
    }
    size_t referenced = 0;
    // Counts devices, not references: each comparison adds 0 or 1, so one device with three
    // references counts once.
    for (libusb_device* d : ctx->devices)
        referenced += d->magic == kDevMagic && d->refs > 0;
    if (referenced) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "libusb_exit with %zu device(s) still referenced",
                      referenced);
        misuse(msg);
    }
    for (libusb_device_handle* h : ctx->closed)
        delete h;
    for (libusb_device* d : ctx->devices)
        delete d;
    for (auto it = b.contexts.begin(); it != b.contexts.end(); ++it)
        if (*it == ctx) {
            b.contexts.erase(it);
            break;
        }
    // Without this, the next libusb_init(NULL) would add a reference to a deleted context instead
    // of creating a new one.
    if (b.default_ctx == ctx)
        b.default_ctx = nullptr;
    ctx->magic = 0;
    delete ctx;
}

} // namespace

extern "C" {

// With a non-null out, each call creates a separate context. With NULL, callers share one default
// context, and later calls just add a reference that libusb_exit(NULL) gives back.
int libusb_init(libusb_context** out)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    // A failure armed by ivxsim_fail_init is used up here, before anything is created. *out is not
    // written, and the next call works normally.
    if (b.fail_init != 0) {
        const int code = b.fail_init;
        b.fail_init = 0;
        return code;
    }
    if (!out) {
        if (b.default_ctx) {
            b.default_ctx->refs++;
            return 0;
        }
    }
    auto* ctx = new libusb_context();
    ctx->magic = kCtxMagic;
    b.contexts.push_back(ctx);
    if (out) {
        *out = ctx;
    } else {
        ctx->is_default = true;
        b.default_ctx = ctx;
    }
    return 0;
}

// NULL gives back one reference to the default context and destroys it when none is left; with no
// default context it does nothing. A context passed by pointer is destroyed at once, without
// looking at its reference count.
void libusb_exit(libusb_context* ctx)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    if (!ctx) {
        ctx = b.default_ctx;
        if (!ctx)
            return;
        if (--ctx->refs > 0)
            return;
    } else if (ctx->magic != kCtxMagic) {
        misuse("libusb_exit on a context already exited, or not a context");
    }
    destroy(ctx);
}

void libusb_set_debug(libusb_context* ctx, int level)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    record_level(ctx, level);
}

int libusb_set_option(libusb_context* ctx, enum libusb_option option, ...)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    switch (option) {
    case LIBUSB_OPTION_LOG_LEVEL: {
        va_list ap;
        va_start(ap, option);
        // The variable argument is read for this option alone, as the others handled here need
        // none.
        int level = va_arg(ap, int);
        va_end(ap);
        // A level out of range is refused before it is recorded, so the earlier level stays in
        // force.
        if (level < LIBUSB_LOG_LEVEL_NONE || level > LIBUSB_LOG_LEVEL_DEBUG)
            return LIBUSB_ERROR_INVALID_PARAM;
        record_level(ctx, level);
        return 0;
    }
    // Accepted so that programs which set it can go on, but it changes nothing here.
    case LIBUSB_OPTION_NO_DEVICE_DISCOVERY: return 0;
    case LIBUSB_OPTION_USE_USBDK: return LIBUSB_ERROR_NOT_SUPPORTED;
    default: return LIBUSB_ERROR_INVALID_PARAM;
    }
}

// The callback is accepted and ignored; it is not stored, so it receives no messages.
void libusb_set_log_cb(libusb_context*, libusb_log_cb, int)
{
}

// Reports success for every locale, while the texts of libusb_strerror stay in English.
int libusb_setlocale(const char*)
{
    return 0;
}

// Hotplug is reported as present because announce() in bus.cpp queues arrivals and departures.
// Every other capability, known to libusb or not, gives 0.
int libusb_has_capability(uint32_t capability)
{
    return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_HAS_HOTPLUG;
}

const struct libusb_version* libusb_get_version(void)
{
    // Programs that test the library version see 1.0.26. The structure is static, so the pointer
    // stays valid and the caller must not free it.
    static const libusb_version v = {1, 0, 26, 0, "", "virtual instrument bus (ivxsim)"};
    return &v;
}

// Names both error codes, which are negative, and transfer statuses, which are positive. The two
// share 0, hence the double name for it.
const char* libusb_error_name(int code)
{
    switch (code) {
    case 0: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    default: return "**UNKNOWN**";
    }
}

// Covers error codes alone: a transfer status such as LIBUSB_TRANSFER_STALL gives "Unknown error"
// here, though libusb_error_name knows it. The texts are static and not to be freed.
const char* libusb_strerror(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/output error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it has left the bus)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error (request stalled)";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported";
    case LIBUSB_ERROR_OTHER: return "Other error";
    default: return "Unknown error";
    }
}

} // extern "C"
