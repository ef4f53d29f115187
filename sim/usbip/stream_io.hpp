// Whole reads and writes on a connected stream socket, as the USB/IP exchanges need them:
// false when the peer has gone (or the socket was shut down).
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace ivxsim {
namespace usbip {

// Repeats `op` (recv or send) until all n bytes have gone through.
template <typename Byte, typename Op> bool whole(int fd, Byte* p, size_t n, Op op)
{
    while (n > 0) {
        ssize_t r = op(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

inline bool read_all(int fd, void* buf, size_t n)
{
    return whole(fd, static_cast<unsigned char*>(buf), n,
                 [](int f, unsigned char* p, size_t k) { return recv(f, p, k, MSG_WAITALL); });
}

inline bool write_all(int fd, const void* buf, size_t n)
{
    return whole(
        fd, static_cast<const unsigned char*>(buf), n,
        [](int f, const unsigned char* p, size_t k) { return send(f, p, k, MSG_NOSIGNAL); });
}

} // namespace usbip
} // namespace ivxsim
