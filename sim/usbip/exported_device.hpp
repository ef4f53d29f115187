// One virtual instrument exported over USB/IP: its model, and the thread that serves the
// URBs of one connection (control requests at once, bulk transfers at the pace of the
// model's stream) until the peer closes it or the instrument is unplugged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "model.hpp"
#include "pacing.hpp"
#include "wire.hpp"

namespace ivxsim {
namespace usbip {

// The clock every instrument of one server shares, so that instruments started at the same
// frame number share their sample instants. Paced time runs at `speedup` times real time
// (streams and the frame counter alike).
struct ServerClock {
    explicit ServerClock(double speedup = 1) : speedup(speedup) {}
    Clock::time_point created = Clock::now();
    double speedup;
    BusTime time(Clock::time_point now) const;
    Clock::time_point real_at(double paced) const;
};

class ExportedDevice {
public:
    ExportedDevice(int id, std::unique_ptr<Model> model, const ServerClock& clock);
    ~ExportedDevice(); // unplugs

    int id() const { return m_id; }
    // "1-ID": the bus id under which the server offers the instrument.
    std::string busid() const;
    std::string serial() const;
    // The record of the device list and of the import reply.
    UsbDevice record() const;

    // Serves URBs on the connected stream socket `fd` (the device takes it over) on a thread of
    // its own. False, with the socket closed, while another connection is being served.
    bool serve(int fd);
    bool serving() const { return m_serving; }
    // Ends the connection, as a cable pulled out: the host's USB stack sees the device leave.
    // Waits for the serving thread.
    void unplug();

    // key=value words, as Model::set; false (nothing changed by the bad word) for a bad one.
    bool set(const std::string& settings, std::string* error);
    // The model's stream now (tests compare the start instants of instruments).
    StreamState stream() const;
    // The instrument's output history (with record=1), as ivxsim_output reads it.
    size_t output(unsigned channel, uint64_t first, float* values, int* modes, size_t n) const;
    // Control requests and interface selections so far, one line each, as the virtual
    // libusb's request log writes them.
    std::string log() const;

private:
    class Connection;
    // Appends to the request log; the lock is held.
    void log_line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    const int m_id;
    const ServerClock& m_clock;
    mutable std::mutex m_lock; // the model and the log
    std::unique_ptr<Model> m_model;
    std::string m_log;
    std::atomic<bool> m_serving{false};
    std::atomic<int> m_fd{-1};
    std::thread m_thread;
};

} // namespace usbip
} // namespace ivxsim
