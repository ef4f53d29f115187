// A USB/IP server of virtual instruments: it holds the exported instruments, answers USB/IP
// clients (`usbip list -r`, `usbip attach -r`) on a TCP port, and can hand an instrument
// straight to this machine's own vhci_hcd. Thread-safe; every instrument is served on a
// thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exported_device.hpp"

namespace ivxsim {
namespace usbip {

constexpr uint16_t default_port = 3240;
// A client's request (device list or import) must arrive whole within this time.
constexpr int request_timeout_ms = 5000;
// Clients whose requests are being read at once; a connection beyond them is closed.
constexpr size_t max_pending_clients = 32;

class Server {
public:
    // speedup: paced time (streams, frame counter) runs that many times faster than real
    // time; above 0.
    explicit Server(double speedup = 1) : m_clock(speedup > 0 ? speedup : 1) {}
    ~Server(); // unplugs every instrument and stops listening
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A new instrument from a description ("wren serial=X load_a=1000"); its id (1, 2, ...,
    // never reused), or -1 with a message in *error.
    int add(const std::string& description, std::string* error);
    // Unplugs the instrument (its host sees it leave) and forgets it; false for an unknown id.
    bool remove(int id);
    std::shared_ptr<ExportedDevice> find(int id) const;
    std::vector<std::shared_ptr<ExportedDevice>> devices() const;
    // The clock all instruments of this server share (their frame counters).
    BusTime time() const { return m_clock.time(Clock::now()); }

    // Answers USB/IP clients on host:port (port 0: any free one); returns the port, or a
    // negative errno with a message in *error.
    int listen(const std::string& host, uint16_t port, std::string* error);
    // Attaches the instrument to this machine's vhci_hcd (needs root and the vhci-hcd module)
    // over a connected socket pair; returns the vhci port, or a negative errno with a message.
    int attach_local(int id, std::string* error);

private:
    void accept_loop(int listen_fd);
    // One client's request on a thread of its own; true when the connection went to an
    // instrument (which then owns it, also to close it), false when the caller closes it.
    bool answer(int fd);

    const ServerClock m_clock;
    mutable std::mutex m_lock; // the list and the id counter
    std::vector<std::shared_ptr<ExportedDevice>> m_devices;
    int m_next_id = 1;
    int m_listen_fd = -1;
    std::thread m_listener;
    // The connections whose requests are being read, each on its own thread: the destructor
    // shuts them down and waits until every such thread is done.
    std::mutex m_clients_lock;
    std::condition_variable m_clients_done;
    std::vector<int> m_pending_clients;
    bool m_stopping = false;
};

} // namespace usbip
} // namespace ivxsim
