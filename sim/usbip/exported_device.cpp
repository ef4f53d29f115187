// The serving side of one exported instrument. A connection reads URB commands from the
// host's virtual host controller: control requests are answered at once (the standard ones
// here, the vendor ones by the model), bulk URBs wait in their endpoint's queue until the
// model's stream makes them due, and an unlink takes a waiting URB back unanswered.
#include "exported_device.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <sstream>
#include <vector>

#include "descriptors.hpp"
#include "stream_io.hpp"

namespace ivxsim {
namespace usbip {

// Paced seconds run from the server's creation and scale with speedup. The second value counts
// 8000 ticks per paced second in 14 bits, so it wraps every 2.048 s: at t = 2.05 the count is
// 16400, which is sent on as 16.
BusTime ServerClock::time(Clock::time_point now) const
{
    double t = std::chrono::duration<double>(now - created).count() * speedup;
    int64_t ticks = static_cast<int64_t>(std::floor(t * 8000.0));
    return BusTime{t, static_cast<uint16_t>(ticks & 0x3fff)};
}

// The inverse of time(), used to turn a due instant into a wake-up time. With speedup 10, paced 5
// s is reached 0.5 s after creation. The division needs a speedup other than 0.
Clock::time_point ServerClock::real_at(double paced) const
{
    return created + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(paced / speedup));
}

namespace {

// Standard requests (bRequest) a host's USB stack sends while it enumerates and configures.
constexpr uint8_t get_status = 0x00, clear_feature = 0x01, set_feature = 0x03,
                  get_descriptor = 0x06, get_configuration = 0x08, set_configuration = 0x09,
                  get_interface = 0x0A, set_interface = 0x0B;

// USB/IP carries an URB's status as a negative Linux errno, so the model's libusb codes are
// translated here. A code without its own case becomes -EPROTO.
int errno_of(int libusb_error)
{
    switch (libusb_error) {
    case LIBUSB_ERROR_PIPE: return -EPIPE;
    case LIBUSB_ERROR_TIMEOUT: return -ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW: return -EOVERFLOW;
    case LIBUSB_ERROR_NO_DEVICE: return -ENODEV;
    default: return -EPROTO;
    }
}

// A bulk or control transfer from its command to its reply. Once handle_one has sized it, data
// holds exactly length bytes, so a reply of up to length bytes can be taken straight from it.
struct Urb {
    uint32_t seqnum = 0;
    uint32_t length = 0;
    std::vector<unsigned char> data; // OUT: the host's bytes; IN: filled when due
};

} // namespace

// One connection: the queues of waiting bulk URBs and the stream cursors. Runs on the
// device's serving thread only; takes the device's lock around every use of the model.
class ExportedDevice::Connection {
public:
    Connection(ExportedDevice& dev, int fd) : m_dev(dev), m_fd(fd) {}

    // Alternates between answering what is due and reading one command, so each command is
    // followed by a fresh look at the queues. It returns when the socket or a reply fails, and
    // leaves closing the descriptor to the thread body in serve() or to unplug().
    void run()
    {
        for (;;) {
            Clock::time_point next = run_due();
            if (m_broken)
                return;
            // With nothing scheduled, poll sleeps until the host sends something.
            int timeout_ms = -1;
            if (next != Clock::time_point::max()) {
                // Rounding up keeps poll from waking before the due instant: 2.3 ms becomes 3.
                // Rounding down would wake early and then spin with a timeout of 0. An instant
                // already past gives 0, and a long wait is cut to one second and worked out again.
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
                timeout_ms = wait.count() < 0 ? 0 : int(std::min<int64_t>(wait.count(), 1000));
            }
            pollfd p{m_fd, POLLIN, 0};
            int r = poll(&p, 1, timeout_ms);
            if (r < 0 && errno != EINTR)
                return;
            if (r > 0 && !handle_one())
                return;
        }
    }

private:
    // One command from the host; false when the connection has ended.
    bool handle_one()
    {
        unsigned char h[urb_header_size];
        if (!read_all(m_fd, h, sizeof h))
            return false;
        SubmitCommand c;
        uint32_t unlink_seqnum = 0;
        uint32_t command = parse_urb_header(h, &c, &unlink_seqnum);
        if (command == cmd_unlink)
            return unlink(c.seqnum, unlink_seqnum);
        if (command != cmd_submit)
            return false; // not a USB/IP peer, or out of step: end the connection
        const bool iso = c.number_of_packets != 0 && c.number_of_packets != 0xFFFFFFFF;
        // Both sizes come from the peer, so they are bounded before anything is allocated: 16 MiB
        // of data and 1024 isochronous descriptors.
        if (c.transfer_buffer_length > (1u << 24) || (iso && c.number_of_packets > 1024))
            return false;
        Urb urb = take_buffer();
        urb.seqnum = c.seqnum;
        urb.length = c.transfer_buffer_length;
        urb.data.resize(urb.length);
        // The payload is read before the URB is judged. Even a refused one must be taken off the
        // socket whole, or the next header would be read from the middle of it.
        if (c.direction == dir_out && urb.length && !read_all(m_fd, urb.data.data(), urb.length))
            return false;
        if (iso) {
            // The 16-byte packet descriptors follow the data. They are read only to reach the next
            // command, then the transfer is refused and the connection goes on.
            std::vector<unsigned char> descriptors(16 * size_t(c.number_of_packets));
            if (!read_all(m_fd, descriptors.data(), descriptors.size()))
                return false;
            return reply(urb, -EINVAL, 0, false);
        }
        if (c.ep == 0)
            return control(urb, c.setup);
        const bool in = c.direction == dir_in;
        // The header gives the endpoint number and the direction separately, so the direction bit
        // is masked off the IN address before comparing.
        if ((in && c.ep != (bulk_in_endpoint & 0x0F)) || (!in && c.ep != bulk_out_endpoint))
            return reply(urb, -EPIPE, 0, false);
        // No reply is sent here; run_due() answers the URB on a later turn of run().
        auto& queue = in ? m_in : m_out;
        queue.push_back(std::move(urb));
        // A fresh submission restarts the grace during which in_head_due() makes IN wait for OUT.
        if (!in)
            m_cursors.out_active_at = Clock::now();
        return true;
    }

    bool control(Urb& urb, const unsigned char* s)
    {
        // The 16-bit setup fields are little-endian: bytes 01 03 in s[2] and s[3] give wValue
        // 0x0301.
        ControlRequest rq{s[0], s[1], uint16_t(s[2] | s[3] << 8), uint16_t(s[4] | s[5] << 8),
                          uint16_t(s[6] | s[7] << 8)};
        const bool in = rq.bmRequestType & LIBUSB_ENDPOINT_IN;
        // The handlers may fill up to wLength bytes, so the buffer has to hold at least that many.
        if (rq.wLength > urb.length)
            return reply(urb, -EINVAL, 0, false);
        int r;
        {
            // The lock covers the model and the log only. It is released before the reply, because
            // a socket write can block.
            std::lock_guard<std::mutex> lk(m_dev.m_lock);
            BusTime t = m_dev.m_clock.time(Clock::now());
            if ((rq.bmRequestType & LIBUSB_REQUEST_TYPE_VENDOR) == LIBUSB_REQUEST_TYPE_STANDARD) {
                r = standard(rq, urb.data.data(), t);
            } else {
                log_control(rq);
                r = m_dev.m_model->control(rq, rq.wLength ? urb.data.data() : nullptr, t);
                // A vendor request may have started a new stream. Following it at once restarts
                // the cursors before any queued URB is measured against them.
                follow_stream(*m_dev.m_model, m_cursors, t, Clock::now());
            }
        }
        if (r < 0)
            return reply(urb, errno_of(r), 0, false);
        // An IN answer is cut to what the host asked for: 64 bytes from the model for a wLength of
        // 18 reports 18. A successful OUT request reports its whole wLength, whatever count the
        // model returned.
        uint32_t actual = in ? uint32_t(r > rq.wLength ? rq.wLength : r) : rq.wLength;
        return reply(urb, 0, actual, in);
    }

    // Standard requests, with the device lock held.
    int standard(const ControlRequest& rq, unsigned char* data, const BusTime& t)
    {
        Model& m = *m_dev.m_model;
        const uint8_t recipient = rq.bmRequestType & 0x1F;
        const bool in = rq.bmRequestType & LIBUSB_ENDPOINT_IN;
        // A case that finds its request malformed breaks out of the switch and so ends in the same
        // stall as an unknown request.
        switch (rq.bRequest) {
        case get_descriptor:
            if (!in || recipient != LIBUSB_RECIPIENT_DEVICE)
                break;
            if ((rq.wValue >> 8) == LIBUSB_DT_STRING)
                m_dev.log_line("string %u", rq.wValue & 0xffu);
            return descriptor_reply(m, rq.wValue, data, rq.wLength);
        case get_status: {
            const unsigned char zero[2] = {0, 0};
            if (!in)
                break;
            size_t n = rq.wLength < 2 ? rq.wLength : 2;
            std::copy(zero, zero + n, data);
            return int(n);
        }
        case clear_feature:
            return in ? LIBUSB_ERROR_PIPE : 0; // endpoint halt: the endpoints never halt
        case set_configuration:
            if (in || rq.wValue > 1)
                break;
            m_configuration = uint8_t(rq.wValue);
            return 0;
        case get_configuration:
            if (!in || rq.wLength < 1)
                break;
            data[0] = m_configuration;
            return 1;
        case set_interface:
            // Interface 0 is the only one, and the alternate setting must be below the model's
            // count.
            if (in || rq.wIndex != 0 || rq.wValue >= m.alt_settings())
                break;
            m_dev.log_line("alt %u %u", rq.wIndex, rq.wValue);
            m_alt = uint8_t(rq.wValue);
            m.set_alt_setting(0, rq.wValue, t);
            // Changing the alternate setting may also begin a new stream, so the cursors are
            // brought up to date while the lock is still held.
            follow_stream(m, m_cursors, t, Clock::now());
            return 0;
        case get_interface:
            if (!in || rq.wIndex != 0 || rq.wLength < 1)
                break;
            data[0] = m_alt;
            return 1;
        case set_feature:
        default: break;
        }
        return LIBUSB_ERROR_PIPE;
    }

    // Needs the device lock, since it appends to the log that log() copies from other threads.
    void log_control(const ControlRequest& rq)
    {
        m_dev.log_line("ctrl %02x %02x %04x %04x %u", rq.bmRequestType, rq.bRequest, rq.wValue,
                       rq.wIndex, rq.wLength);
    }

    // A waiting URB goes back unanswered (its reply is the unlink's, with -ECONNRESET); one
    // already answered gets status 0.
    bool unlink(uint32_t seqnum, uint32_t target)
    {
        // The cursors stay as they are when a URB is withdrawn: its samples were never counted, so
        // the next URB in the queue takes over its place in the stream.
        for (auto* queue : {&m_in, &m_out}) {
            for (auto it = queue->begin(); it != queue->end(); ++it) {
                if (it->seqnum != target)
                    continue;
                // The buffer is moved out first, because erase() destroys the element.
                give_back(std::move(*it));
                queue->erase(it);
                return send_unlink_reply(seqnum, -ECONNRESET);
            }
        }
        return send_unlink_reply(seqnum, 0);
    }

    // Answers every bulk URB that is due; returns when the next one may become due.
    Clock::time_point run_due()
    {
        Clock::time_point next = Clock::time_point::max();
        if (m_in.empty() && m_out.empty())
            return next;
        std::unique_lock<std::mutex> lk(m_dev.m_lock);
        Model& m = *m_dev.m_model;
        Clock::time_point now = Clock::now();
        BusTime t = m_dev.m_clock.time(now);
        if (!m.bulk_ready()) {
            // stall_all() writes to the socket, so the lock is dropped first.
            lk.unlock();
            stall_all();
            return next;
        }
        StreamState st = follow_stream(m, m_cursors, t, now);
        // Due times divide by the rate; this form of the test turns away zero, negative and NaN
        // alike. The URBs stay queued and are looked at again after the next command.
        if (!st.running || !(st.rate > 0))
            return next;
        // Answering one side can make the other due, so both are tried until neither moves. The
        // time stays fixed for the whole call.
        bool progressed = true;
        while (progressed && !m_broken) {
            progressed = false;
            if (!m_out.empty()) {
                // OUT goes first, so that an IN transfer due at the same moment finds the output
                // samples already with the model and the OUT cursor advanced.
                HeadDue d = out_head_due(st, m_cursors, t, false);
                if (d.when == Due::now) {
                    Urb urb = std::move(m_out.front());
                    m_out.pop_front();
                    uint64_t samples = transfer_samples(m, urb.length, false);
                    // Only whole packets reach the model. With 64-byte packets of 4 samples, a
                    // 150-byte URB counts 8 samples and passes on 128 bytes, yet its reply reports
                    // all 150.
                    size_t bytes = samples / m.out_packet_samples() * m.out_packet_bytes();
                    if (bytes)
                        m.consume_out(urb.data.data(), bytes, m_cursors.out);
                    // Advanced after consume_out(), which needs the index of the transfer's first
                    // sample.
                    m_cursors.out += samples;
                    m_cursors.out_active_at = now;
                    // Other threads can query the device while this reply is being written,
                    // however slowly the host reads.
                    lk.unlock();
                    m_broken = !reply(urb, 0, urb.length, false);
                    lk.lock();
                    progressed = true;
                } else {
                    next = std::min(next, m_dev.m_clock.real_at(d.paced));
                }
            }
            if (!m_in.empty() && !m_broken) {
                uint64_t samples = transfer_samples(m, m_in.front().length, true);
                HeadDue d = in_head_due(st, m_cursors, samples, !m_out.empty(), t, now, false);
                if (d.when == Due::now) {
                    Urb urb = std::move(m_in.front());
                    m_in.pop_front();
                    size_t bytes = samples / m.in_packet_samples() * m.in_packet_bytes();
                    if (bytes)
                        m.produce_in(urb.data.data(), bytes, m_cursors.in);
                    m_cursors.in += samples;
                    // Producing samples may have made the model hold outputs for want of OUT data.
                    // The new shift delays later OUT URBs to match: with out at 100 and a shift of
                    // 8, the next one is due at sample 108.
                    m_cursors.out_shift = m.out_shift();
                    lk.unlock();
                    m_broken = !reply(urb, 0, uint32_t(bytes), true);
                    lk.lock();
                    progressed = true;
                } else if (d.when == Due::at_real) {
                    // The grace is measured in real time, so this instant does not go through the
                    // paced clock.
                    next = std::min(next, d.real);
                } else if (d.when == Due::at_paced) {
                    next = std::min(next, m_dev.m_clock.real_at(d.paced));
                }
            }
        }
        // An IN head that waits with Due::after_out adds no instant of its own: OUT is queued
        // then, and its head has already put its due time into next.
        return next;
    }

    // Called without the device lock. Empties both queues with a stall, stopping early if the
    // connection fails.
    void stall_all()
    {
        for (auto* queue : {&m_in, &m_out}) {
            while (!queue->empty() && !m_broken) {
                Urb urb = std::move(queue->front());
                queue->pop_front();
                m_broken = !reply(urb, -EPIPE, 0, false);
            }
        }
    }

    // Uses up the URB: its buffer goes back to the spares whether or not the write succeeded, so
    // callers must not touch the data afterwards. False means the connection is lost. Only IN
    // replies carry bytes; an OUT reply has just the count.
    bool reply(Urb& urb, int status, uint32_t actual, bool with_data)
    {
        unsigned char h[urb_header_size];
        put_reply_header(h, ret_submit, urb.seqnum, status, actual);
        bool ok = write_all(m_fd, h, sizeof h) &&
                  (!with_data || !actual || write_all(m_fd, urb.data.data(), actual));
        give_back(std::move(urb));
        return ok;
    }

    bool send_unlink_reply(uint32_t seqnum, int status)
    {
        unsigned char h[urb_header_size];
        put_reply_header(h, ret_unlink, seqnum, status, 0);
        return write_all(m_fd, h, sizeof h);
    }

    // URB buffers are reused, so a running stream does not allocate per transfer.
    Urb take_buffer()
    {
        Urb u;
        if (!m_spare.empty()) {
            u.data = std::move(m_spare.back());
            m_spare.pop_back();
        }
        return u;
    }
    void give_back(Urb&& urb)
    {
        // At most 64 buffers are kept; beyond that the buffer is freed along with its URB.
        if (m_spare.size() < 64)
            m_spare.push_back(std::move(urb.data));
    }

    ExportedDevice& m_dev;
    const int m_fd;
    // Set when a bulk reply cannot be written; run() then ends the connection.
    bool m_broken = false;
    // Configuration and alternate setting belong to the connection, so each new host starts again
    // from 0.
    uint8_t m_configuration = 0;
    uint8_t m_alt = 0;
    StreamCursors m_cursors;
    std::deque<Urb> m_in, m_out;
    std::vector<std::vector<unsigned char>> m_spare;
};

ExportedDevice::ExportedDevice(int id, std::unique_ptr<Model> model, const ServerClock& clock)
    : m_id(id), m_clock(clock), m_model(std::move(model))
{
}

// The serving thread uses this object, so it has to be joined before the members go.
ExportedDevice::~ExportedDevice()
{
    unplug();
}

// Device 3 is "1-3", in line with the bus number 1 and device number that record() reports.
std::string ExportedDevice::busid() const
{
    return "1-" + std::to_string(m_id);
}

std::string ExportedDevice::serial() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_model->serial();
}

UsbDevice ExportedDevice::record() const
{
    // Zeroed first, so the unused tail of each text field goes out as zeros.
    UsbDevice d{};
    std::snprintf(d.path, sizeof d.path, "/sys/devices/ivxsim/%s", busid().c_str());
    std::snprintf(d.busid, sizeof d.busid, "%s", busid().c_str());
    put_be32(d.busnum, 1);
    put_be32(d.devnum, uint32_t(m_id));
    put_be32(d.speed, speed_high);
    libusb_device_descriptor dd;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        fill_device_descriptor(*m_model, &dd);
    }
    put_be16(d.idVendor, dd.idVendor);
    put_be16(d.idProduct, dd.idProduct);
    put_be16(d.bcdDevice, dd.bcdDevice);
    d.bDeviceClass = dd.bDeviceClass;
    d.bDeviceSubClass = dd.bDeviceSubClass;
    d.bDeviceProtocol = dd.bDeviceProtocol;
    d.bConfigurationValue = 0;
    d.bNumConfigurations = dd.bNumConfigurations;
    d.bNumInterfaces = 1;
    return d;
}

// Takes over fd in either case: it is closed here when another connection is being served, and
// otherwise by the serving thread or unplug().
bool ExportedDevice::serve(int fd)
{
    bool expected = false;
    if (!m_serving.compare_exchange_strong(expected, true)) {
        close(fd);
        return false;
    }
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (m_thread.joinable())
        m_thread.join(); // the previous connection's thread has ended
    // Stored before the thread starts, since the thread compares against it to decide who closes
    // the socket.
    m_fd = fd;
    m_thread = std::thread([this, fd] {
        Connection(*this, fd).run();
        // Whoever ends the connection, the host sees it close now.
        int mine = fd;
        // Whichever of this thread and unplug() swaps in -1 first closes the descriptor, so it is
        // closed once.
        if (m_fd.compare_exchange_strong(mine, -1))
            close(fd);
        // Cleared last, so a new connection is accepted only after this one has finished with
        // m_fd.
        m_serving = false;
    });
    return true;
}

void ExportedDevice::unplug()
{
    int fd = m_fd.exchange(-1);
    if (fd >= 0) {
        // Wakes the serving thread from poll or a blocked read or write. The descriptor is closed
        // only after the join, so its number cannot be reused while the thread still holds it.
        shutdown(fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        close(fd);
    } else if (m_thread.joinable()) {
        m_thread.join();
    }
}

// Applies the words in order and stops at the first bad one; those before it stay in force. A word
// is split at its first '=', so "k=v=w" sets k to "v=w". An empty key is refused, and error may be
// null.
bool ExportedDevice::set(const std::string& settings, std::string* error)
{
    std::istringstream words(settings);
    std::string word;
    std::lock_guard<std::mutex> lk(m_lock);
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0 ||
            !m_model->set(word.substr(0, eq), word.substr(eq + 1))) {
            if (error)
                *error = "bad setting '" + word + "'";
            return false;
        }
    }
    return true;
}

StreamState ExportedDevice::stream() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_model->stream(m_clock.time(Clock::now()));
}

// The lock keeps the serving thread from feeding the model more OUT data during the read.
size_t ExportedDevice::output(unsigned channel, uint64_t first, float* values, int* modes,
                              size_t n) const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_model->driven.read(channel, first, n, values, modes);
}

std::string ExportedDevice::log() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_log;
}

// The caller holds m_lock, which is not recursive and so is not taken here. Text beyond 127
// characters is cut. Past 1 MiB the older half is dropped by bytes, so the first remaining line
// may be partial.
void ExportedDevice::log_line(const char* fmt, ...)
{
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // A server may run for days: the log keeps its latest part.
    if (m_log.size() > (1u << 20))
        m_log.erase(0, m_log.size() / 2);
    m_log += line;
    m_log += '\n';
}

} // namespace usbip
} // namespace ivxsim
