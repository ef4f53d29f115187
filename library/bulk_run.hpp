// The streaming core both drivers share: a run's two pools of bulk transfers (IN measured
// samples, OUT output codes), their start, submission, completion, cancellation and drain,
// and the run's state; how far ahead of the instrument the output is queued, output underruns,
// and the sample index at which each output change took effect. A driver supplies only what
// is its model's: the transfers' sizes, the packet fill and decode, its requests, the names its
// reports carry and the lines it prints.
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
    // Fills the OUT transfer (its whole length: t->length bytes of whole packets) from the
    // channels' sources and advances m_out_sampleno.
    virtual void fill_out_transfer(libusb_transfer* t) = 0;
    // After a fill whose first sample is `first` (OUT numbering): a driver whose packets
    // carry the mode notes a mode change here (BulkRun::note_change).
    virtual void filled(sample_t first) { (void)first; }
    // Decodes the packets that arrived into the sinks, advances m_in_sampleno and reports
    // progress.
    virtual void handle_in_transfer(libusb_transfer* t) = 0;
    // After an IN transfer was decoded while the run streams: the instrument has measured
    // (and so played) every sample below `measured`.
    virtual void stream_reached(sample_t measured) { (void)measured; }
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
    uint64_t samples_per_transfer; // sample instants one IN transfer carries
    unsigned in_packet_bytes, in_packet_samples;
    unsigned out_packet_bytes, out_packet_samples;
    double rate; // sample instants per second the instrument really runs at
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
            sample_t& requested, std::atomic<sample_t>& in_count, sample_t& out_count,
            Signal (&signals)[2][2]);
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

    // m_state held: a change that took effect at `index` of the measured stream (a driver
    // whose instrument applies a request of its own, not the codes of a transfer).
    void changed(OutputEvent::Kind kind, unsigned chan, uint64_t value, sample_t index);
    // m_state held: a change carried from OUT sample `first` on; published once the stream
    // has played it, at its index in the measured stream.
    void note_change(OutputEvent::Kind kind, unsigned chan, uint64_t value, sample_t first);
    // m_state held: see Device::take_output_events.
    size_t take_events(OutputEvent* out, size_t max);
    uint64_t underruns() const { return m_underruns.load(std::memory_order_relaxed); }

    State state() const { return m_run_state.load(); }
    uint64_t samples_per_transfer() const { return m_shape.samples_per_transfer; }
    // Output samples queued ahead of the instrument at most, and per OUT transfer, now.
    uint64_t out_lead() const { return m_out_lead; }
    uint64_t out_chunk() const { return m_out_chunk; }

    Transfers m_in;
    Transfers m_out;

private:
    bool cancel_requested() const;
    // m_state held: a lost or refused transfer, reported once through the session.
    void fail(int status, const char* tag);
    // m_state held: the device's part of the run is over once nothing is in flight.
    void complete_if_idle();
    // m_state held: submits idle OUT transfers while the queue is short of its lead.
    void top_up_out();
    bool out_wanted() const;
    // m_state held: the OUT transfer size and queue length of the current lead level.
    void size_out();
    // m_state held, before an IN transfer reaching `measured` is decoded: an instrument that
    // measured past the output it had been given ran dry.
    void check_underrun(sample_t measured);
    // m_state held, before a fill: a source or mode that changed since the last fill.
    void note_source_changes();
    // m_state held: events whose sample the stream reaches by `measured` become visible.
    void resolve(sample_t measured);
    void publish(const OutputEvent& e);

    BulkDriver& m_driver;
    const BulkTags m_tags;
    Session* const m_session;
    std::mutex& m_state;
    sample_t& m_requested;
    std::atomic<sample_t>& m_in_count;
    sample_t& m_out_count;
    Signal (&m_signals)[2][2];
    BulkShape m_shape{};
    sample_t m_sample_count = 0; // 0: until cancelled
    // Written under m_state, except cancel's move from running to cancelling (any thread).
    std::atomic<State> m_run_state{State::idle};

    // The OUT queue (all under m_state). Idle transfers wait in m_out_idle; the queue holds
    // at most m_out_lead samples, in transfers of m_out_chunk. A detected underrun raises the
    // level: both double, up to the whole pool of full transfers.
    libusb_transfer* m_out_idle[64] = {};
    unsigned m_out_idle_count = 0;
    uint64_t m_out_chunk = 0;
    uint64_t m_out_lead = 0;
    unsigned m_out_level = 0;
    uint64_t m_out_queued = 0; // samples in OUT transfers in flight
    sample_t m_out_target = 0; // a finite run: the output covers every sample IN asks for

    // Underruns: the instrument plays OUT sample j at measured index j + m_shift.
    sample_t m_shift = 0;
    bool m_underrun_open = false; // no OUT transfer was taken since the last one was seen
    std::atomic<uint64_t> m_underruns{0};

    // Changes seen at a fill, in OUT sample numbering, until the stream reaches them; then
    // published, in measured numbering, for take_events.
    uint32_t m_seen_changes[2][2] = {};
    static constexpr size_t pending_capacity = 64;
    OutputEvent m_pending[pending_capacity];
    size_t m_pending_count = 0;
    static constexpr size_t event_capacity = 256;
    OutputEvent m_events[event_capacity];
    size_t m_events_first = 0, m_events_count = 0;
};

} // namespace ivx
