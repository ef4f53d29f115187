// Whole reads and writes on a connected stream socket, as the USB/IP exchanges need them:
// false when the peer has gone (or the socket was shut down).
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace ivxsim {
namespace usbip {

inline bool read_all(int fd, void* buf, size_t n)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, MSG_WAITALL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

inline bool write_all(int fd, const void* buf, size_t n)
{
    auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

} // namespace usbip
} // namespace ivxsim
