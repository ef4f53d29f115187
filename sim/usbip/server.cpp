// The server's list of instruments and its two ways onto a host: the USB/IP operations on
// a TCP port (device list, import; an imported connection then carries URBs), and a socket
// pair handed to the local vhci_hcd.
#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "descriptors.hpp"
#include "stream_io.hpp"
#include "vhci.hpp"

namespace ivxsim {
namespace usbip {
namespace {

void put_op_header(OpHeader* h, uint16_t code, uint32_t status)
{
    put_be16(h->version, protocol_version);
    put_be16(h->code, code);
    put_be32(h->status, status);
}

void set_receive_timeout(int fd, int seconds)
{
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

} // namespace

Server::~Server()
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        std::swap(fd, m_listen_fd);
    }
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    if (m_listener.joinable())
        m_listener.join();
    if (fd >= 0)
        close(fd);
    for (auto& d : devices())
        d->unplug();
}

int Server::add(const std::string& description, std::string* error)
{
    std::unique_ptr<Model> model = make_model(description, error);
    if (!model)
        return -1;
    std::lock_guard<std::mutex> lk(m_lock);
    int id = m_next_id++;
    m_devices.push_back(std::make_shared<ExportedDevice>(id, std::move(model), m_clock));
    return id;
}

bool Server::remove(int id)
{
    std::shared_ptr<ExportedDevice> d;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [id](auto& e) { return e->id() == id; });
        if (it == m_devices.end())
            return false;
        d = *it;
        m_devices.erase(it);
    }
    d->unplug();
    return true;
}

std::shared_ptr<ExportedDevice> Server::find(int id) const
{
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto& d : m_devices)
        if (d->id() == id)
            return d;
    return nullptr;
}

std::vector<std::shared_ptr<ExportedDevice>> Server::devices() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_devices;
}

int Server::listen(const std::string& host, uint16_t port, std::string* error)
{
    auto fail = [&](const std::string& what, int fd) {
        int e = errno;
        if (error)
            *error = what + ": " + std::strerror(e);
        if (fd >= 0)
            close(fd);
        return -e;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        errno = EINVAL;
        return fail("not an IPv4 address '" + host + "'", -1);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", -1);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind " + host + ":" + std::to_string(port), fd);
    if (::listen(fd, 8) != 0)
        return fail("listen", fd);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_listen_fd >= 0) {
            errno = EALREADY;
            return fail("already listening", fd);
        }
        m_listen_fd = fd;
    }
    m_listener = std::thread([this, fd] { accept_loop(fd); });
    return ntohs(addr.sin_port);
}

void Server::accept_loop(int listen_fd)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // shut down
        }
        answer(fd);
    }
}

// One client: a device list (then the connection closes) or an import (then it carries URBs).
void Server::answer(int fd)
{
    set_receive_timeout(fd, 5); // a client that says nothing does not hold up the others
    OpHeader req;
    if (!read_all(fd, &req, sizeof req) || be16(req.version) != protocol_version) {
        close(fd);
        return;
    }
    const uint16_t code = be16(req.code);
    if (code == op_req_devlist) {
        auto list = devices();
        std::vector<unsigned char> out(sizeof(OpHeader) + 4);
        put_op_header(reinterpret_cast<OpHeader*>(out.data()), op_rep_devlist, 0);
        size_t offered = 0;
        for (auto& d : list) {
            if (d->serving())
                continue;
            UsbDevice rec = d->record();
            UsbInterface intf{LIBUSB_CLASS_VENDOR_SPEC, 0, 0, 0};
            auto* r = reinterpret_cast<unsigned char*>(&rec);
            auto* i = reinterpret_cast<unsigned char*>(&intf);
            out.insert(out.end(), r, r + sizeof rec);
            out.insert(out.end(), i, i + sizeof intf);
            ++offered;
        }
        put_be32(out.data() + sizeof(OpHeader), uint32_t(offered));
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        close(fd);
        return;
    }
    char busid[32];
    if (code != op_req_import || !read_all(fd, busid, sizeof busid)) {
        close(fd);
        return;
    }
    busid[sizeof busid - 1] = 0;
    std::shared_ptr<ExportedDevice> dev;
    for (auto& d : devices())
        if (d->busid() == busid && !d->serving())
            dev = d;
    OpHeader rep;
    put_op_header(&rep, op_rep_import, dev ? 0 : 1);
    if (!dev) {
        send(fd, &rep, sizeof rep, MSG_NOSIGNAL);
        close(fd);
        return;
    }
    UsbDevice rec = dev->record();
    unsigned char out[sizeof rep + sizeof rec];
    std::memcpy(out, &rep, sizeof rep);
    std::memcpy(out + sizeof rep, &rec, sizeof rec);
    if (send(fd, out, sizeof out, MSG_NOSIGNAL) != ssize_t(sizeof out)) {
        close(fd);
        return;
    }
    set_receive_timeout(fd, 0);
    dev->serve(fd);
}

int Server::attach_local(int id, std::string* error)
{
    std::shared_ptr<ExportedDevice> dev = find(id);
    if (!dev) {
        if (error)
            *error = "no instrument " + std::to_string(id);
        return -ENOENT;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        int e = errno;
        if (error)
            *error = std::string("socketpair: ") + std::strerror(e);
        return -e;
    }
    if (!dev->serve(pair[0])) {
        close(pair[1]);
        if (error)
            *error = "instrument " + std::to_string(id) + " is already attached";
        return -EBUSY;
    }
    int port = vhci_attach(pair[1], uint32_t(1) << 16 | uint32_t(id), speed_high, error);
    close(pair[1]);
    if (port < 0)
        dev->unplug();
    return port;
}

} // namespace usbip
} // namespace ivxsim
