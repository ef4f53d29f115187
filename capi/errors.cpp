// The C interface's error texts and version, and the translation of libusb's error codes and
// transfer statuses into IVX_ERROR_* codes.
#include <libusb.h>

#include "handles.hpp"
#include "version.h"

// Stateless lookups that any thread may call at the same time. A libusb result goes through
// from_libusb first, and ivx_strerror then words the code that comes out; the texts are literals
// that the caller must not free.
extern "C" const char* ivx_version(void)
{
    return IVX_VERSION_TEXT;
}

extern "C" const char* ivx_strerror(int code)
{
    switch (code) {
    case IVX_SUCCESS: return "success";
    case IVX_ERROR_INVALID_PARAM: return "invalid parameter";
    case IVX_ERROR_ACCESS: return "permission denied";
    case IVX_ERROR_NO_DEVICE: return "device gone";
    case IVX_ERROR_NOT_FOUND: return "device not found";
    case IVX_ERROR_BUSY: return "busy";
    case IVX_ERROR_TIMEOUT: return "timed out";
    case IVX_ERROR_OVERFLOW: return "overflow";
    case IVX_ERROR_PIPE: return "request refused by the instrument";
    case IVX_ERROR_IO: return "input/output error";
    case IVX_ERROR_NO_MEM: return "out of memory";
    case IVX_ERROR_NOT_SUPPORTED: return "not supported";
    case IVX_ERROR_NOT_OPEN: return "device not open";
    case IVX_ERROR_CANCELLED: return "cancelled";
    case IVX_ERROR_STATE: return "not possible in this state";
    case IVX_ERROR_OTHER: return "other error";
    // Any other number ends here, positive counts included, so the result is never null.
    default: return "unknown error";
    }
}

namespace ivx {
namespace capi {

// One switch serves both of libusb's number sets because errors are negative and transfer statuses
// positive; they meet only at 0, success in both. LIBUSB_ERROR_TIMEOUT (-7) and
// LIBUSB_TRANSFER_TIMED_OUT (2) both become IVX_ERROR_TIMEOUT (-6). The numbering differs from the
// interface's, so a raw libusb code must not be returned: -1 is an I/O error there but a bad
// parameter here.
int from_libusb(int status)
{
    switch (status) {
    case LIBUSB_SUCCESS: return IVX_SUCCESS; // also LIBUSB_TRANSFER_COMPLETED
    case LIBUSB_ERROR_IO: return IVX_ERROR_IO;
    case LIBUSB_ERROR_INVALID_PARAM: return IVX_ERROR_INVALID_PARAM;
    case LIBUSB_ERROR_ACCESS: return IVX_ERROR_ACCESS;
    case LIBUSB_ERROR_NO_DEVICE: return IVX_ERROR_NO_DEVICE;
    case LIBUSB_ERROR_NOT_FOUND: return IVX_ERROR_NOT_FOUND;
    case LIBUSB_ERROR_BUSY: return IVX_ERROR_BUSY;
    case LIBUSB_ERROR_TIMEOUT: return IVX_ERROR_TIMEOUT;
    case LIBUSB_ERROR_OVERFLOW: return IVX_ERROR_OVERFLOW;
    case LIBUSB_ERROR_PIPE: return IVX_ERROR_PIPE;
    case LIBUSB_ERROR_INTERRUPTED: return IVX_ERROR_CANCELLED;
    case LIBUSB_ERROR_NO_MEM: return IVX_ERROR_NO_MEM;
    case LIBUSB_ERROR_NOT_SUPPORTED: return IVX_ERROR_NOT_SUPPORTED;
    case LIBUSB_TRANSFER_ERROR: return IVX_ERROR_IO;
    case LIBUSB_TRANSFER_TIMED_OUT: return IVX_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED: return IVX_ERROR_CANCELLED;
    case LIBUSB_TRANSFER_STALL: return IVX_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return IVX_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return IVX_ERROR_OVERFLOW;
    // LIBUSB_ERROR_OTHER lands here together with any value not listed.
    default: return IVX_ERROR_OTHER;
    }
}

} // namespace capi
} // namespace ivx
