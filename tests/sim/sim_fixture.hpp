// Test model and fixture for the virtual bus's own tests. The model is the smallest
// instrument that shows the transport's rules: a few vendor requests, a stream started and
// stopped by request, tiny bulk packets whose IN samples carry their own index and the OUT
// code the model consumed for the same sample.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus.hpp"
#include "ivxsim.h"

namespace simtest {

// Requests of the test model (bmRequestType 0xC0 for IN, 0x40 for OUT).
constexpr uint8_t rq_hello = 0x01; // IN: "hello"
constexpr uint8_t rq_store = 0x02; // OUT: keeps the data bytes
constexpr uint8_t rq_fetch = 0x03; // IN: the bytes kept by rq_store
constexpr uint8_t rq_start = 0x10; // OUT: stream at wValue * 100 samples/s from now
constexpr uint8_t rq_stop = 0x11;  // OUT
constexpr uint8_t rq_frame = 0x12; // IN: the frame counter the model sees, little-endian

// Packets: IN 8 bytes = 2 samples of (u16 sample index, u16 OUT code or 0xffff);
// OUT 4 bytes = 2 samples of u16 code. All little-endian.
constexpr unsigned in_pkt = 8, out_pkt = 4, samples_per_pkt = 2;
constexpr uint16_t no_code = 0xffff;

class TestModel : public ivxsim::Model {
public:
    explicit TestModel(std::string serial, uint16_t vid = 0x1209, uint16_t pid = 0x0001,
                       bool needs_alt = false)
        : m_serial(std::move(serial)), m_vid(vid), m_pid(pid), m_needs_alt(needs_alt)
    {
    }

    int control(const ivxsim::ControlRequest& r, unsigned char* data,
                const ivxsim::BusTime& now) override
    {
        const bool in = r.bmRequestType == 0xC0, out = r.bmRequestType == 0x40;
        if (in && r.bRequest == rq_hello)
            return reply(data, r.wLength, "hello", 5);
        if (out && r.bRequest == rq_store) {
            m_stored.assign(data, data + r.wLength);
            return 0;
        }
        if (in && r.bRequest == rq_fetch)
            return reply(data, r.wLength, m_stored.data(), m_stored.size());
        if (out && r.bRequest == rq_start) {
            m_stream.running = true;
            m_stream.rate = r.wValue * 100.0;
            m_stream.t0 = now.t;
            m_stream.generation++;
            m_codes.clear();
            return 0;
        }
        if (out && r.bRequest == rq_stop) {
            m_stream.running = false;
            return 0;
        }
        if (in && r.bRequest == rq_frame) {
            const unsigned char f[2] = {uint8_t(now.frame), uint8_t(now.frame >> 8)};
            return reply(data, r.wLength, f, 2);
        }
        return LIBUSB_ERROR_PIPE;
    }

    void set_alt_setting(int, int alt, const ivxsim::BusTime&) override { m_alt = alt; }
    ivxsim::StreamState stream(const ivxsim::BusTime&) const override { return m_stream; }
    bool bulk_ready() const override { return !m_needs_alt || m_alt == 1; }
    unsigned in_packet_bytes() const override { return in_pkt; }
    unsigned in_packet_samples() const override { return samples_per_pkt; }
    unsigned out_packet_bytes() const override { return out_pkt; }
    unsigned out_packet_samples() const override { return samples_per_pkt; }

    void consume_out(const unsigned char* buf, size_t len, uint64_t first) override
    {
        for (size_t k = 0; k < len / 2; ++k)
            m_codes[first + k] = uint16_t(buf[2 * k] | buf[2 * k + 1] << 8);
    }

    void produce_in(unsigned char* buf, size_t len, uint64_t first) override
    {
        for (size_t k = 0; k < len / 4; ++k) {
            auto it = m_codes.find(first + k);
            uint16_t idx = uint16_t(first + k), code = it == m_codes.end() ? no_code : it->second;
            const unsigned char s[4] = {uint8_t(idx), uint8_t(idx >> 8), uint8_t(code),
                                        uint8_t(code >> 8)};
            std::memcpy(buf + 4 * k, s, 4);
        }
    }

    bool set(const std::string& key, const std::string& value) override
    {
        if (key != "serial")
            return false;
        m_serial = value;
        return true;
    }

    uint16_t vendor_id() const override { return m_vid; }
    uint16_t product_id() const override { return m_pid; }
    const std::string& serial() const override { return m_serial; }

private:
    static int reply(unsigned char* data, uint16_t len, const void* src, size_t n)
    {
        size_t k = n < len ? n : len;
        std::memcpy(data, src, k);
        return int(k);
    }

    std::string m_serial;
    uint16_t m_vid, m_pid;
    bool m_needs_alt;
    int m_alt = 0;
    ivxsim::StreamState m_stream;
    std::vector<unsigned char> m_stored;
    std::map<uint64_t, uint16_t> m_codes;
};

inline int add_test_model(const std::string& serial = "SIMTEST0001", uint16_t vid = 0x1209,
                          uint16_t pid = 0x0001, bool needs_alt = false)
{
    return ivxsim::add_model(std::make_unique<TestModel>(serial, vid, pid, needs_alt));
}

inline std::string log_of(int id)
{
    std::string text(ivxsim_log(id, nullptr, 0), '\0');
    ivxsim_log(id, &text[0], text.size() + 1);
    return text;
}

// One context on a fresh, unpaced bus; open() opens the first instrument of the list.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ivxsim_reset();
        ivxsim_set_speedup(0);
        ASSERT_EQ(libusb_init(&ctx), 0);
    }

    void TearDown() override
    {
        for (libusb_device_handle* h : handles)
            libusb_close(h);
        libusb_exit(ctx);
        ivxsim_reset();
    }

    libusb_device_handle* open_first()
    {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device_handle* h = nullptr;
        if (n > 0) {
            EXPECT_EQ(libusb_open(list[0], &h), 0);
        }
        libusb_free_device_list(list, 1);
        if (h)
            handles.push_back(h);
        return h;
    }

    int vendor_out(libusb_device_handle* h, uint8_t rq, uint16_t value = 0)
    {
        return libusb_control_transfer(h, 0x40, rq, value, 0, nullptr, 0, 100);
    }

    // Handles events until `done` holds, for at most `seconds`.
    template <class Pred> bool handle_until(Pred done, double seconds = 10)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            timeval tv{0, 10000};
            libusb_handle_events_timeout(ctx, &tv);
        }
        return true;
    }

    libusb_context* ctx = nullptr;
    std::vector<libusb_device_handle*> handles;
};

// A transfer with its own buffer, whose callback records the status and the thread.
struct Xfer {
    libusb_transfer* t = nullptr;
    std::vector<unsigned char> buf;
    // Written by whichever thread runs the callback: status and thread before calls.
    std::atomic<int> calls{0};
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    std::thread::id thread;

    Xfer(libusb_device_handle* h, unsigned char ep, int len, unsigned timeout = 0)
        : t(libusb_alloc_transfer(0)), buf(size_t(len), 0)
    {
        libusb_fill_bulk_transfer(t, h, ep, buf.data(), len, &Xfer::done, this, timeout);
    }
    ~Xfer() { libusb_free_transfer(t); }
    Xfer(const Xfer&) = delete;
    Xfer& operator=(const Xfer&) = delete;

    static void LIBUSB_CALL done(libusb_transfer* t)
    {
        auto* x = static_cast<Xfer*>(t->user_data);
        x->status = t->status;
        x->thread = std::this_thread::get_id();
        x->calls++;
    }
    uint16_t u16(size_t at) const { return uint16_t(buf[at] | buf[at + 1] << 8); }
};

} // namespace simtest
