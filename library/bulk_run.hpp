// The streaming core both drivers share: a run's two pools of bulk transfers (IN measured
// samples, OUT output codes), their start, submission, completion, cancellation and drain,
// and the run's state. A driver supplies only what is its model's: the transfers' sizes, the
// packet fill and decode, the names its reports carry and the lines it prints.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <libusb.h>

#include "internal.hpp"
#include "libivx.hpp"

namespace ivx {

// What the core asks of the driver that owns it. Every call runs with the device's m_state
// held (start_run or a completion), on the thread that called start or handles events.
class BulkDriver {
public:
    virtual ~BulkDriver() = default;
    // Fills the whole OUT transfer from the channels' sources and advances m_out_sampleno.
    virtual void fill_out_transfer(libusb_transfer* t) = 0;
    // Decodes the packets that arrived into the sinks, advances m_in_sampleno and reports
    // progress.
    virtual void handle_in_transfer(libusb_transfer* t) = 0;
    // A submission libusb refused, before the core reports it to the session: a driver that
    // prints a line of its own does so here. `in` names the direction.
    virtual void submission_refused(bool in, int code)
    {
        (void)in;
        (void)code;
    }
};

// The names a driver's reports carry to the session's handle_error ("WREN_Device::...").
struct BulkTags {
    const char* start_run;
    const char* submit_in;
    const char* submit_out;
    const char* in_completion;
    const char* out_completion;
};

// The shape of a run's transfers, fixed by the driver's configure.
struct BulkShape {
    unsigned transfers;            // per direction
    size_t in_bytes, out_bytes;    // buffer of one transfer
    uint64_t samples_per_transfer; // sample instants one transfer carries, either way
    unsigned timeout_ms;
    uint8_t in_endpoint, out_endpoint;
};

class BulkRun {
public:
    // idle: nothing in flight, no run. running: the transfers circulate (and drain by
    // themselves once the requested samples are asked for). cancelling: the session or the
    // driver asked the transfers back; nothing is resubmitted. failed: a transfer was lost
    // or refused and reported; nothing is resubmitted. The completion that leaves no transfer
    // in flight reports the device's part of the run over and returns to idle.
    enum class State { idle, running, cancelling, failed };

    BulkRun(BulkDriver& driver, const BulkTags& tags, Session* session, std::mutex& state,
            sample_t& requested, std::atomic<sample_t>& in_count, sample_t& out_count);
    ~BulkRun();
    BulkRun(const BulkRun&) = delete;
    BulkRun& operator=(const BulkRun&) = delete;

    // Client's thread, no lock held, not streaming: lets leftovers come back, then rebuilds
    // both pools for `shape`.
    void configure(libusb_device_handle* usb, const BulkShape& shape);
    // Client's thread, no lock held: asks back whatever an earlier run left in flight (a run
    // whose end timed out) and waits until it has come back, so nothing it uses changes
    // under it. The driver calls it before its own start request and before it goes away.
    void drain();
    // Client's thread, after drain and the driver's start request: takes m_state, resets the
    // counters and submits the IN transfers, then the OUT ones. A device that puts nothing in
    // flight reports its failure and its completion at once.
    void start(sample_t nsamples);
    // Client's thread: the driver's start request failed with `code`; reports it and the
    // device's completion, since no transfer will.
    void start_failed(int code);
    // Any thread, also inside a completion that holds m_state: neither waits nor locks the
    // device. The pools' results (0 or a libusb error code).
    void cancel(int& in_result, int& out_result);

    // Event-handling thread; take m_state.
    void in_completion(libusb_transfer* t);
    void out_completion(libusb_transfer* t);
    // m_state held. False when the run needs no more transfers that way or libusb refused.
    bool submit_in(libusb_transfer* t);
    bool submit_out(libusb_transfer* t);

    State state() const { return m_run_state.load(); }
    uint64_t samples_per_transfer() const { return m_shape.samples_per_transfer; }

    Transfers m_in;
    Transfers m_out;

private:
    bool cancel_requested() const;
    // m_state held: a lost or refused transfer, reported once through the session.
    void fail(int status, const char* tag);
    // m_state held: the device's part of the run is over once nothing is in flight.
    void complete_if_idle();

    BulkDriver& m_driver;
    const BulkTags m_tags;
    Session* const m_session;
    std::mutex& m_state;
    sample_t& m_requested;
    std::atomic<sample_t>& m_in_count;
    sample_t& m_out_count;
    BulkShape m_shape{};
    sample_t m_sample_count = 0; // 0: until cancelled
    // Written under m_state, except cancel's move from running to cancelling (any thread).
    std::atomic<State> m_run_state{State::idle};
};

} // namespace ivx
