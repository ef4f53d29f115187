// The server's list of instruments and its two ways onto a host: the USB/IP operations on
// a TCP port (device list, import; an imported connection then carries URBs), and a socket
// pair handed to the local vhci_hcd.
#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "descriptors.hpp"
#include "stream_io.hpp"
#include "vhci.hpp"

namespace ivxsim {
namespace usbip {
namespace {

// USB/IP operation headers are big-endian on the wire. A status of 0 reports success; the import
// reply uses 1 for a refusal.
void put_op_header(OpHeader* h, uint16_t code, uint32_t status)
{
    put_be16(h->version, protocol_version);
    put_be16(h->code, code);
    put_be32(h->status, status);
}

// All n bytes before the deadline: a client that sends its request slowly (a byte now and
// then) is bounded as a whole, not per read.
bool read_before(int fd, void* buf, size_t n, std::chrono::steady_clock::time_point deadline)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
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
    {
        std::unique_lock<std::mutex> lk(m_clients_lock);
        m_stopping = true;
        for (int c : m_pending_clients)
            shutdown(c, SHUT_RDWR);
        m_clients_done.wait(lk, [this] { return m_pending_clients.empty(); });
    }
    for (auto& d : devices())
        d->unplug();
}

int Server::add(const std::string& description, std::string* error)
{
    // The model is built before the lock and the id are taken, so a bad description uses up no id
    // and a slow one holds up nobody.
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
    // Callers get a copy and iterate without the lock; an instrument removed meanwhile stays valid
    // through their shared pointers.
    std::lock_guard<std::mutex> lk(m_lock);
    return m_devices;
}

int Server::listen(const std::string& host, uint16_t port, std::string* error)
{
    auto fail = [&](const std::string& what, int fd) {
        // errno is saved first, since building the message or closing the socket may change it.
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
        // inet_pton does not set errno for malformed text, so the code that fail reports is set by
        // hand. Host names such as "localhost" end here too.
        errno = EINVAL;
        return fail("not an IPv4 address '" + host + "'", -1);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", -1);
    int one = 1;
    // Allows a restart to bind the same port while old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind " + host + ":" + std::to_string(port), fd);
    if (::listen(fd, 8) != 0)
        return fail("listen", fd);
    socklen_t len = sizeof addr;
    // Reads back the bound address, which is how a request for port 0 learns the port the system
    // picked.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // A second call closes only its own new socket; the first listener goes on undisturbed.
        if (m_listen_fd >= 0) {
            errno = EALREADY;
            return fail("already listening", fd);
        }
        m_listen_fd = fd;
    }
    // The thread gets the descriptor by value, so it never reads m_listen_fd, which the destructor
    // resets.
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
        std::lock_guard<std::mutex> lk(m_clients_lock);
        if (m_stopping || m_pending_clients.size() >= max_pending_clients) {
            close(fd);
            continue;
        }
        m_pending_clients.push_back(fd);
        try {
            std::thread([this, fd] {
                const bool kept = answer(fd);
                std::lock_guard<std::mutex> done(m_clients_lock);
                m_pending_clients.erase(
                    std::find(m_pending_clients.begin(), m_pending_clients.end(), fd));
                if (!kept)
                    close(fd);
                m_clients_done.notify_all();
            }).detach();
        } catch (const std::system_error&) { // no thread for it: the client is turned away
            m_pending_clients.pop_back();
            close(fd);
        }
    }
}

// One client: a device list (then the connection closes) or an import (then it carries URBs).
// Each client has its own thread, so a slow one holds up nobody else.
bool Server::answer(int fd)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(request_timeout_ms);
    OpHeader req;
    if (!read_before(fd, &req, sizeof req, deadline) || be16(req.version) != protocol_version)
        return false;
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
        return false;
    }
    char busid[32];
    if (code != op_req_import || !read_before(fd, busid, sizeof busid, deadline))
        return false;
    busid[sizeof busid - 1] = 0;
    std::shared_ptr<ExportedDevice> dev;
    for (auto& d : devices())
        if (d->busid() == busid && !d->serving())
            dev = d;
    OpHeader rep;
    put_op_header(&rep, op_rep_import, dev ? 0 : 1);
    if (!dev) {
        send(fd, &rep, sizeof rep, MSG_NOSIGNAL);
        return false;
    }
    UsbDevice rec = dev->record();
    unsigned char out[sizeof rep + sizeof rec];
    std::memcpy(out, &rep, sizeof rep);
    std::memcpy(out + sizeof rep, &rec, sizeof rec);
    if (send(fd, out, sizeof out, MSG_NOSIGNAL) != ssize_t(sizeof out))
        return false;
    dev->serve(fd); // owns the connection from here, also when it refuses it
    return true;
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
    // Serving starts before the kernel gets its end, so requests find a reader at once. On refusal
    // serve has already closed pair[0], leaving only pair[1] to close.
    if (!dev->serve(pair[0])) {
        close(pair[1]);
        if (error)
            *error = "instrument " + std::to_string(id) + " is already attached";
        return -EBUSY;
    }
    // The device number carries bus 1 in its upper 16 bits and the id in the lower, matching the
    // bus id: instrument 3 is "1-3" and 0x10003.
    int port = vhci_attach(pair[1], uint32_t(1) << 16 | uint32_t(id), speed_high, error);
    close(pair[1]);
    // Without a host on the other end, the serving thread is stopped so that the instrument is
    // free again.
    if (port < 0)
        dev->unplug();
    return port;
}

} // namespace usbip
} // namespace ivxsim
