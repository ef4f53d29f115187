// The USB/IP server as a virtual host controller sees it: the device list and import on its
// TCP port, the descriptors and vendor requests on endpoint 0, bulk URBs held until the
// model's stream makes them due, unlinking a waiting URB, and the end of the connection
// when the instrument is unplugged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server.hpp"
#include "stream_io.hpp"
#include "usb_ids.h"

namespace {

using namespace ivxsim::usbip;
using Clock = std::chrono::steady_clock;

struct Reply {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    int32_t status = 0;
    uint32_t actual = 0;
    std::vector<unsigned char> data;
};

// The host controller's end of one connection.
class Host {
public:
    explicit Host(int fd) : m_fd(fd) {}
    ~Host() { close(m_fd); }

    uint32_t submit(uint32_t ep, bool in, uint32_t length, const unsigned char* setup = nullptr,
                    const std::vector<unsigned char>& out = {})
    {
        unsigned char h[urb_header_size] = {};
        put_be32(h, cmd_submit);
        put_be32(h + 4, ++m_seqnum);
        put_be32(h + 8, 0x10001);
        put_be32(h + 12, in ? dir_in : dir_out);
        put_be32(h + 16, ep);
        put_be32(h + 24, length);
        if (setup)
            std::memcpy(h + 40, setup, 8);
        EXPECT_TRUE(write_all(m_fd, h, sizeof h));
        if (!in && !out.empty()) {
            EXPECT_TRUE(write_all(m_fd, out.data(), out.size()));
        }
        return m_seqnum;
    }

    uint32_t control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                     const std::vector<unsigned char>& out = {})
    {
        const unsigned char s[8] = {type,
                                    request,
                                    uint8_t(value),
                                    uint8_t(value >> 8),
                                    uint8_t(index),
                                    uint8_t(index >> 8),
                                    uint8_t(length),
                                    uint8_t(length >> 8)};
        return submit(0, type & 0x80, length, s, out);
    }

    uint32_t unlink(uint32_t target)
    {
        unsigned char h[urb_header_size] = {};
        put_be32(h, cmd_unlink);
        put_be32(h + 4, ++m_seqnum);
        put_be32(h + 20, target);
        EXPECT_TRUE(write_all(m_fd, h, sizeof h));
        return m_seqnum;
    }

    // The next reply, or false when none comes within timeout_ms (or the connection ended).
    bool next(Reply* r, int timeout_ms = 2000)
    {
        pollfd p{m_fd, POLLIN, 0};
        unsigned char h[urb_header_size];
        if (poll(&p, 1, timeout_ms) != 1 || !read_all(m_fd, h, sizeof h))
            return false;
        r->command = be32(h);
        r->seqnum = be32(h + 4);
        r->status = int32_t(be32(h + 20));
        r->actual = be32(h + 24);
        r->data.clear();
        if (r->command == ret_submit && r->actual && m_data_expected) {
            r->data.resize(r->actual);
            if (!read_all(m_fd, r->data.data(), r->actual))
                return false;
        }
        return true;
    }

    // IN replies carry their data; the tests say which kind they expect next.
    void expect_data(bool yes) { m_data_expected = yes; }
    bool closed(int timeout_ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        char c;
        return poll(&p, 1, timeout_ms) == 1 && recv(m_fd, &c, 1, MSG_DONTWAIT) == 0;
    }

private:
    int m_fd;
    uint32_t m_seqnum = 0;
    bool m_data_expected = true;
};

// A TCP connection to the given port on the loopback address.
int connect_local(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

class UsbipServer : public ::testing::Test {
protected:
    // An instrument served on a socket pair; the test holds the host's end.
    Host& plug(const std::string& description)
    {
        std::string error;
        id = server.add(description, &error);
        EXPECT_GT(id, 0) << error;
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        EXPECT_TRUE(server.find(id)->serve(pair[0]));
        host = std::make_unique<Host>(pair[1]);
        return *host;
    }

    Server server;
    int id = 0;
    std::unique_ptr<Host> host;
};

TEST_F(UsbipServer, DescriptorsAndVendorRequestsOnEndpointZero)
{
    Host& h = plug("wren serial=W-USBIP-1 fw=2.06");
    Reply r;
    uint32_t seq = h.control(0x80, 0x06, 0x0100, 0, 64); // device descriptor, asked with 64
    ASSERT_TRUE(h.next(&r));
    EXPECT_EQ(r.command, ret_submit);
    EXPECT_EQ(r.seqnum, seq);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.actual, 18u);
    EXPECT_EQ(r.data[8] | r.data[9] << 8, WREN_VENDOR_ID);
    EXPECT_EQ(r.data[10] | r.data[11] << 8, WREN_PRODUCT_ID);

    h.control(0x80, 0x06, 0x0200, 0, 255); // configuration: both alternate settings
    ASSERT_TRUE(h.next(&r));
    ASSERT_EQ(r.actual, 9u + 2 * (9 + 7 + 7));
    EXPECT_EQ(r.data[9 + 23 + 3], 1); // the second interface descriptor is alternate setting 1
    EXPECT_EQ(r.data[9 + 9 + 2], 0x81);

    h.control(0x80, 0x06, 0x0303, 0x0409, 255); // serial number
    ASSERT_TRUE(h.next(&r));
    ASSERT_EQ(r.actual, 2u + 2 * 9);
    EXPECT_EQ(std::string(r.data.begin() + 2, r.data.end()), std::string("W\0-\0U\0S\0B\0I\0P\0-\0"
                                                                         "1\0",
                                                                         18));

    h.control(0xC0, 0x00, 0, 1, 32); // firmware text, from the model
    ASSERT_TRUE(h.next(&r));
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), std::string("2.06\0", 5));

    h.control(0xC0, 0x77, 0, 0, 4); // a request the instrument does not know stalls
    ASSERT_TRUE(h.next(&r));
    EXPECT_EQ(r.status, -EPIPE);
    EXPECT_EQ(r.actual, 0u);
    EXPECT_EQ(h.control(0x01, 0x0B, 2, 0, 0), 6u); // no alternate setting 2
    ASSERT_TRUE(h.next(&r));
    EXPECT_EQ(r.status, -EPIPE);
    EXPECT_EQ(server.find(id)->log(),
              "string 3\nctrl c0 00 0000 0001 32\nctrl c0 77 0000 0000 4\n");
}

TEST_F(UsbipServer, BulkUrbsWaitForTheStreamAndAWaitingOneCanBeUnlinked)
{
    Host& h = plug("wren load_a=1000");
    Reply r;
    h.expect_data(false);
    h.submit(1, true, 2048); // before alternate setting 1 the WREN stalls bulk transfers
    ASSERT_TRUE(h.next(&r));
    EXPECT_EQ(r.status, -EPIPE);

    h.control(0x01, 0x0B, 1, 0, 0); // SET_INTERFACE 0, alternate setting 1
    ASSERT_TRUE(h.next(&r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(server.find(id)->log(), "alt 0 1\n");
    uint32_t waiting = h.submit(1, true, 2048); // no stream yet: it waits
    EXPECT_FALSE(h.next(&r, 200));
    // The answer carries the unlink's own number (a host waits for that one, for minutes).
    const uint32_t unlinked = h.unlink(waiting);
    ASSERT_TRUE(h.next(&r));
    EXPECT_EQ(r.command, ret_unlink);
    EXPECT_EQ(r.seqnum, unlinked);
    EXPECT_EQ(r.status, -ECONNRESET);
    EXPECT_FALSE(h.next(&r, 200)) << "an unlinked URB has no reply of its own";

    // 48 MHz / (2 * 24000) = 1000 samples a second from now on: 256 samples take 256 ms.
    h.control(0x40, 0xC5, 24000, 0, 0);
    ASSERT_TRUE(h.next(&r));
    auto started = Clock::now();
    h.expect_data(true);
    uint32_t in = h.submit(1, true, 2048);
    ASSERT_TRUE(h.next(&r, 3000));
    double waited = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(r.seqnum, in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, 2048u);
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 1.5);
    const uint32_t late = h.unlink(in); // already answered: status 0
    h.expect_data(false);
    ASSERT_TRUE(h.next(&r));
    EXPECT_EQ(r.command, ret_unlink);
    EXPECT_EQ(r.seqnum, late);
    EXPECT_EQ(r.status, 0);
}

TEST_F(UsbipServer, UnpluggingEndsTheConnection)
{
    Host& h = plug("heron");
    h.submit(1, true, 64); // waiting for a stream that never starts
    server.remove(id);
    EXPECT_TRUE(h.closed(2000));
    EXPECT_EQ(server.find(id), nullptr);
}

// A TCP client's exchanges: the device list, then an import that turns the connection into
// the device's URB channel; an unknown or busy bus id is refused.
TEST(UsbipServerTcp, ListsAndImportsOverItsPort)
{
    Server server;
    std::string error;
    ASSERT_EQ(server.add("wren serial=W-TCP-1", &error), 1) << error;
    ASSERT_EQ(server.add("heron serial=H-TCP-2", &error), 2) << error;
    int port = server.listen("127.0.0.1", 0, &error);
    ASSERT_GT(port, 0) << error;
    auto request = [](int fd, uint16_t code, const char* busid) {
        unsigned char m[8 + 32] = {};
        put_be16(m, protocol_version);
        put_be16(m + 2, code);
        std::strncpy(reinterpret_cast<char*>(m + 8), busid ? busid : "", 31);
        EXPECT_TRUE(write_all(fd, m, busid ? sizeof m : 8));
    };

    int fd = connect_local(port);
    request(fd, op_req_devlist, nullptr);
    unsigned char head[12];
    ASSERT_TRUE(read_all(fd, head, sizeof head));
    EXPECT_EQ(be16(head + 2), op_rep_devlist);
    ASSERT_EQ(be32(head + 8), 2u);
    UsbDevice dev;
    UsbInterface intf;
    ASSERT_TRUE(read_all(fd, &dev, sizeof dev));
    ASSERT_TRUE(read_all(fd, &intf, sizeof intf));
    EXPECT_STREQ(dev.busid, "1-1");
    EXPECT_EQ(be16(dev.idVendor), WREN_VENDOR_ID);
    EXPECT_EQ(be32(dev.speed), speed_high);
    EXPECT_EQ(intf.bInterfaceClass, 0xFF);
    close(fd);

    auto import = [&](const char* busid, UsbDevice* rec) {
        int c = connect_local(port);
        request(c, op_req_import, busid);
        OpHeader rep;
        EXPECT_TRUE(read_all(c, &rep, sizeof rep));
        EXPECT_EQ(be16(rep.code), op_rep_import);
        if (be32(rep.status) != 0) {
            close(c);
            return -1;
        }
        EXPECT_TRUE(read_all(c, rec, sizeof *rec));
        return c;
    };
    fd = import("1-2", &dev);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(be16(dev.idProduct), HERON_PRODUCT_ID);
    Host h(fd); // the connection now carries URBs
    h.control(0xC0, 0x00, 0, 0, 32);
    Reply r;
    ASSERT_TRUE(h.next(&r));
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), std::string("1\0", 2));
    EXPECT_EQ(import("1-2", &dev), -1) << "an instrument in use is not imported twice";
    EXPECT_EQ(import("1-9", &dev), -1) << "no such bus id";
}

// Clients are answered independently: while one sends its request a byte at a time (each
// byte well within any per-read time-out), the others get their device lists at once, not
// after it; and the slow one is answered too, its request being complete within the bound.
TEST(UsbipServerTcp, ASlowClientHoldsUpNoOther)
{
    Server server;
    std::string error;
    ASSERT_EQ(server.add("wren serial=W-SLOW", &error), 1) << error;
    int port = server.listen("127.0.0.1", 0, &error);
    ASSERT_GT(port, 0) << error;
    auto listed = [](int fd) {
        unsigned char head[12];
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 20000) == 1 && read_all(fd, head, sizeof head) ? int(be32(head + 8))
                                                                          : -1;
    };
    unsigned char list[8] = {};
    put_be16(list, protocol_version);
    put_be16(list + 2, op_req_devlist);

    int slow = connect_local(port);
    std::atomic<int> sent{0};
    std::thread trickle([&] {
        for (int k = 0; k < 8; k++) {
            if (k)
                std::this_thread::sleep_for(std::chrono::milliseconds(request_timeout_ms / 10));
            send(slow, list + k, 1, MSG_NOSIGNAL);
            sent.store(k + 1);
        }
    });
    while (sent.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<int> sent_when_answered;
    for (int k = 0; k < 3; k++) {
        int fd = connect_local(port);
        ASSERT_TRUE(write_all(fd, list, sizeof list));
        EXPECT_EQ(listed(fd), 1) << "client " << k;
        sent_when_answered.push_back(sent.load());
        close(fd);
    }
    trickle.join();
    EXPECT_EQ(listed(slow), 1);
    close(slow);
    for (int n : sent_when_answered)
        EXPECT_LT(n, 8) << "a client was answered only once the slow one had sent everything";
}

} // namespace
