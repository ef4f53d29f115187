// Placeholder bodies of the C interface until the implementation lands: every operation
// reports IVX_ERROR_NOT_SUPPORTED, and the texts are fixed.
#include "ivx.h"

extern "C" {

// These definitions have the same C names as those in stream.cpp and log.cpp, so a single binary
// can link either the placeholders or the real functions, not both.
const char* ivx_version(void) { return "0.1.0"; }
// The code is ignored, so even IVX_SUCCESS gives this text.
const char* ivx_strerror(int) { return "not supported"; }
int ivx_init(ivx_context** ctx)
{
    // Clearing the handle means a caller that ignores the result holds NULL rather than an
    // uninitialised pointer. A NULL ctx is accepted and gives the same code.
    if (ctx)
        *ctx = nullptr;
    return IVX_ERROR_NOT_SUPPORTED;
}
void ivx_exit(ivx_context*) {}
// The result is -11, not 0, so callers should test for n <= 0 rather than n == 0; a loop running
// while i < n does nothing.
int ivx_device_count(ivx_context*) { return IVX_ERROR_NOT_SUPPORTED; }
ivx_device* ivx_device_at(ivx_context*, int) { return nullptr; }
ivx_device* ivx_find(ivx_context*, const char*) { return nullptr; }
int ivx_unopened_count(ivx_context*) { return IVX_ERROR_NOT_SUPPORTED; }
// None of the output pointers is written, so the caller's variables keep their earlier contents.
int ivx_unopened_at(ivx_context*, int, uint16_t*, uint16_t*, uint8_t*, uint8_t*, int*)
{
    return IVX_ERROR_NOT_SUPPORTED;
}
int ivx_set_hotplug_callback(ivx_context*, void (*)(ivx_device*, int, void*), void*)
{
    return IVX_ERROR_NOT_SUPPORTED;
}
const char* ivx_serial(ivx_device*) { return nullptr; }
const char* ivx_model(ivx_device*) { return nullptr; }
const char* ivx_firmware(ivx_device*) { return nullptr; }
const char* ivx_hardware(ivx_device*) { return nullptr; }
int ivx_open(ivx_device*) { return IVX_ERROR_NOT_SUPPORTED; }
int ivx_close(ivx_device*) { return IVX_ERROR_NOT_SUPPORTED; }
// Nonzero, so using the result as a plain truth value would read as open; compare it with 1.
int ivx_is_open(ivx_device*) { return IVX_ERROR_NOT_SUPPORTED; }
int ivx_set_mode(ivx_device*, int, int) { return IVX_ERROR_NOT_SUPPORTED; }
int ivx_get_mode(ivx_device*, int) { return IVX_ERROR_NOT_SUPPORTED; }
int ivx_source_constant(ivx_device*, int, double) { return IVX_ERROR_NOT_SUPPORTED; }
int ivx_source_wave(ivx_device*, int, int, double, double, double, double, double)
{
    return IVX_ERROR_NOT_SUPPORTED;
}
int ivx_source_buffer(ivx_device*, int, const float*, size_t, int) { return IVX_ERROR_NOT_SUPPORTED; }
// Both rates stay unwritten, so they may be used only after checking the return code.
int ivx_rate_range(ivx_device*, double*, double*) { return IVX_ERROR_NOT_SUPPORTED; }
int ivx_set_current_limit(ivx_device*, unsigned) { return IVX_ERROR_NOT_SUPPORTED; }
int ivx_get_current_limit(ivx_device*) { return IVX_ERROR_NOT_SUPPORTED; }
int ivx_ctrl_transfer(ivx_device*, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char*, uint16_t,
                      unsigned)
{
    return IVX_ERROR_NOT_SUPPORTED;
}
int ivx_capture(ivx_context*, double, size_t, unsigned, ivx_device* const*, float* const*, int)
{
    return IVX_ERROR_NOT_SUPPORTED;
}
int ivx_capture_ex(ivx_context*, double, size_t, unsigned, ivx_device* const*, float* const*, int,
                   unsigned)
{
    return IVX_ERROR_NOT_SUPPORTED;
}
int ivx_set_stream_buffer(ivx_context*, size_t) { return IVX_ERROR_NOT_SUPPORTED; }
int ivx_stream_start(ivx_context*, double) { return IVX_ERROR_NOT_SUPPORTED; }
// Being negative, the code cannot be mistaken for a number of instants, and it comes back at once
// without waiting for the timeout.
long ivx_stream_read(ivx_device*, float*, size_t, uint64_t*, uint64_t*, unsigned)
{
    return IVX_ERROR_NOT_SUPPORTED;
}
// Unlike the real function, this reports an error even when no stream is running.
int ivx_stream_stop(ivx_context*) { return IVX_ERROR_NOT_SUPPORTED; }
// Having no return value, it cannot report that the callback was ignored; cb is never called.
void ivx_set_log_callback(ivx_context*, int, void (*)(int, const char*, void*), void*) {}

} // extern "C"
