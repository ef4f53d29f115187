// The run core of both drivers: starting a run, submitting and resubmitting its bulk
// transfers, the two completion handlers that read as the run's state machine, cancelling,
// and draining what an earlier run left in flight; the OUT queue's lead, output underruns and
// the indices of output changes. Lock order: the device's m_state, then the session's m_lock
// (inside completion and handle_error), then the pools' own locks.
#include "bulk_run.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ivx {

namespace {

const libusb_transfer_cb_fn in_callback = forward_completion<BulkRun, &BulkRun::in_completion>;
const libusb_transfer_cb_fn out_callback = forward_completion<BulkRun, &BulkRun::out_completion>;

// The output queue's first level: transfers of about 2 ms, about 10 ms of them queued ahead
// of the instrument, so that a new setting reaches the output within about 12 ms. Each
// underrun doubles both, up to the whole pool of full transfers.
const double out_chunk_seconds = 0.002;
const double out_lead_seconds = 0.010;

} // namespace

BulkRun::BulkRun(BulkDriver& driver, const BulkTags& tags, Session* session, std::mutex& state,
                 sample_t& requested, std::atomic<sample_t>& in_count, sample_t& out_count,
                 Signal (&signals)[2][2])
    : m_driver(driver), m_tags(tags), m_session(session), m_state(state), m_requested(requested),
      m_in_count(in_count), m_out_count(out_count), m_signals(signals)
{
    // The pools drain through the session's context before they free a batch.
    m_in.m_ctx = session->m_usb_cx;
    m_out.m_ctx = session->m_usb_cx;
}

// The driver's destructor drains first, while the signals its completions use still exist.
BulkRun::~BulkRun() = default;

void BulkRun::configure(libusb_device_handle* usb, const BulkShape& shape)
{
    drain();
    m_shape = shape;
    m_shape.transfers = std::min<unsigned>(shape.transfers, 64);
    // alloc drains whatever of the previous batch is still in flight before freeing it.
    m_in.alloc(m_shape.transfers, usb, shape.in_endpoint, LIBUSB_TRANSFER_TYPE_BULK, shape.in_bytes,
               shape.timeout_ms, in_callback, this);
    m_out.alloc(m_shape.transfers, usb, shape.out_endpoint, LIBUSB_TRANSFER_TYPE_BULK,
                shape.out_bytes, shape.timeout_ms, out_callback, this);
    m_out.num_active = 0;
    m_in.num_active = 0;
    std::lock_guard<std::mutex> hold(m_state);
    m_out_level = 0;
    size_out();
}

void BulkRun::drain()
{
    State s = State::running;
    m_run_state.compare_exchange_strong(s, State::cancelling);
    drain_pools(m_in, m_out, m_session, m_state);
    // Whatever was in flight has come back (or was given up and reported): no run is left.
    std::lock_guard<std::mutex> hold(m_state);
    m_run_state = State::idle;
}

void BulkRun::size_out()
{
    const BulkShape& s = m_shape;
    if (s.out_packet_samples == 0 || s.out_packet_bytes == 0 || s.transfers == 0) {
        m_out_chunk = m_out_lead = 0;
        return;
    }
    const uint64_t full = s.out_bytes / s.out_packet_bytes;
    const double scale = std::ldexp(1.0, int(m_out_level));
    const double rate = s.rate > 0 ? s.rate : 1.0;
    const double want = out_chunk_seconds * scale * rate / s.out_packet_samples;
    // A divisor of the full transfer, the nearest to the time wanted, so that the output of a
    // finite run ends where its last IN transfer does.
    uint64_t packets = full;
    double best = 1e300;
    for (uint64_t d = 1; d <= full; ++d) {
        if (full % d != 0)
            continue;
        const double off = std::fabs(double(d) - want);
        if (off <= best) {
            best = off;
            packets = d;
        }
    }
    m_out_chunk = std::max<uint64_t>(1, packets) * s.out_packet_samples;
    uint64_t count = uint64_t(out_lead_seconds * scale * rate / double(m_out_chunk));
    count = std::max<uint64_t>(1, std::min<uint64_t>(count, s.transfers));
    m_out_lead = count * m_out_chunk;
}

void BulkRun::start(sample_t nsamples)
{
    std::lock_guard<std::mutex> hold(m_state);
    m_run_state = State::running;
    m_sample_count = nsamples;
    m_out_count = 0;
    m_in_count.store(0, std::memory_order_relaxed);
    m_requested = 0;
    // Whole IN transfers are asked for: the output covers every sample they measure.
    const uint64_t spt = std::max<uint64_t>(1, m_shape.samples_per_transfer);
    m_out_target = nsamples == 0 ? 0 : (nsamples + spt - 1) / spt * spt;
    m_out_queued = 0;
    m_shift = 0;
    m_underrun_open = false;
    m_underruns.store(0, std::memory_order_relaxed);
    m_pending_count = m_events_first = m_events_count = 0;
    for (unsigned c = 0; c < 2; ++c) {
        for (unsigned s = 0; s < 2; ++s)
            m_seen_changes[c][s] = m_signals[c][s].m_src_changes;
    }
    m_out_idle_count = 0;
    for (libusb_transfer* t : m_out)
        m_out_idle[m_out_idle_count++] = t;
    std::reverse(m_out_idle, m_out_idle + m_out_idle_count); // pool order, from the back

    // A refused submission stops the walk of its pool (and fails the run).
    for (libusb_transfer* t : m_in)
        if (!submit_in(t))
            break;
    top_up_out();

    // Nothing in flight means no completion will ever report the end of this run. With no
    // transfer to submit (never configured, or a batch given up) the run would look complete
    // having streamed nothing; a refused submission has reported already, and handle_error
    // reports only the first failure of a run.
    if (m_in.num_active == 0 && m_out.num_active == 0) {
        m_session->handle_error(LIBUSB_ERROR_OTHER, m_tags.start_run);
        complete_if_idle();
    }
}

void BulkRun::start_failed(int code)
{
    std::lock_guard<std::mutex> hold(m_state);
    m_session->handle_error(code, m_tags.start_run);
    m_session->completion();
}

bool BulkRun::submit_in(libusb_transfer* t)
{
    if (m_sample_count != 0 && m_requested >= m_sample_count)
        return false;
    const int r = libusb_submit_transfer(t);
    if (r != 0) {
        // The transfer stays in its pool, idle: libusb does not hold it, and the next run
        // (or configure) finds a whole batch.
        m_driver.submission_refused(true, r);
        fail(r, m_tags.submit_in);
        return false;
    }
    m_in.num_active++;
    m_requested += m_shape.samples_per_transfer;
    return true;
}

bool BulkRun::out_wanted() const
{
    if (m_out_target != 0 && m_out_count >= m_out_target)
        return false;
    return m_out_queued == 0 || m_out_queued + m_out_chunk <= m_out_lead;
}

bool BulkRun::submit_out(libusb_transfer* t)
{
    if (m_out_target != 0 && m_out_count >= m_out_target)
        return false;
    const uint64_t packets = m_out_chunk / std::max(1u, m_shape.out_packet_samples);
    t->length = int(packets * m_shape.out_packet_bytes);
    note_source_changes();
    const sample_t first = m_out_count;
    m_driver.fill_out_transfer(t);
    m_driver.filled(first);
    const int r = libusb_submit_transfer(t);
    if (r != 0) {
        m_driver.submission_refused(false, r);
        fail(r, m_tags.submit_out);
        return false;
    }
    m_out.num_active++;
    m_out_queued += m_out_count - first;
    return true;
}

void BulkRun::top_up_out()
{
    while (m_out_idle_count > 0 && out_wanted()) {
        libusb_transfer* t = m_out_idle[m_out_idle_count - 1];
        if (!submit_out(t))
            return;
        --m_out_idle_count;
    }
}

// The state machine of the run, for one returning IN transfer:
//   completed  -> its samples go to the sinks; resubmitted while the run is running
//   cancelled  -> asked for (cancelling, failed, the session's cancel): dropped; else lost
//   any other  -> lost: reported, the run fails
//   and the last transfer back ends the device's part of the run.
void BulkRun::in_completion(libusb_transfer* t)
{
    std::lock_guard<std::mutex> hold(m_state);
    m_in.num_active--;
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        const bool streaming =
            m_run_state == State::running && m_session->m_cancellation.load() == 0;
        const uint64_t packets =
            uint64_t(std::max(t->actual_length, 0)) / std::max(1u, m_shape.in_packet_bytes);
        const sample_t measured =
            m_in_count.load(std::memory_order_relaxed) + packets * m_shape.in_packet_samples;
        if (streaming)
            check_underrun(measured);
        resolve(measured);
        m_driver.handle_in_transfer(t);
        if (streaming) {
            m_driver.stream_reached(m_in_count.load(std::memory_order_relaxed));
            submit_in(t);
            top_up_out();
        }
    } else if (const int lost = lost_transfer_status(t->status, cancel_requested())) {
        fail(lost, m_tags.in_completion);
    }
    complete_if_idle();
}

// The same for one returning OUT transfer: the instrument has taken its samples; it goes
// back to the idle ones, and the queue is topped up to its lead while the run is running.
void BulkRun::out_completion(libusb_transfer* t)
{
    std::lock_guard<std::mutex> hold(m_state);
    m_out.num_active--;
    const uint64_t samples = uint64_t(std::max(t->length, 0)) /
                             std::max(1u, m_shape.out_packet_bytes) * m_shape.out_packet_samples;
    m_out_queued -= std::min(m_out_queued, samples);
    m_out_idle[m_out_idle_count++] = t;
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        m_underrun_open = false;
        if (m_run_state == State::running && m_session->m_cancellation.load() == 0)
            top_up_out();
    } else if (const int lost = lost_transfer_status(t->status, cancel_requested())) {
        fail(lost, m_tags.out_completion);
    }
    complete_if_idle();
}

void BulkRun::cancel(int& in_result, int& out_result)
{
    State s = State::running;
    m_run_state.compare_exchange_strong(s, State::cancelling);
    in_result = m_in.cancel();
    out_result = m_out.cancel();
}

// Whether a cancelled transfer was asked for: by the session's cancel (its code is set first)
// or by this core (cancel, drain, a failure).
bool BulkRun::cancel_requested() const
{
    return m_run_state.load() != State::running || m_session->m_cancellation.load() != 0;
}

void BulkRun::fail(int status, const char* tag)
{
    if (m_run_state != State::idle)
        m_run_state = State::failed;
    m_session->handle_error(status, tag);
}

void BulkRun::complete_if_idle()
{
    if (m_in.num_active != 0 || m_out.num_active != 0 || m_run_state == State::idle)
        return;
    m_run_state = State::idle;
    m_session->completion();
}

// The OUT transfers the instrument has taken end at m_out_count - m_out_queued (in OUT
// numbering; completions of both directions come back in the order the instrument finished
// them). A measured sample beyond them played nothing new: the instrument held its latest
// output, and everything it plays later comes that much late.
void BulkRun::check_underrun(sample_t measured)
{
    const sample_t covered = m_out_count - m_out_queued + m_shift;
    if (measured <= covered || m_out_count == 0)
        return;
    const sample_t held = measured - covered;
    m_shift += held;
    if (m_underrun_open) {
        // The same underrun goes on: the held length grows.
        for (size_t k = m_events_count; k-- > 0;) {
            OutputEvent& e = m_events[(m_events_first + k) % event_capacity];
            if (e.kind == OutputEvent::UNDERRUN) {
                e.value += held;
                break;
            }
        }
        return;
    }
    m_underrun_open = true;
    m_underruns.fetch_add(1, std::memory_order_relaxed);
    publish(OutputEvent{OutputEvent::UNDERRUN, 2, held, covered});
    ErrorLine(LOG_WARNING) << "output underrun at sample " << covered;
    const uint64_t full =
        m_shape.out_bytes / std::max(1u, m_shape.out_packet_bytes) * m_shape.out_packet_samples;
    if (m_out_lead < uint64_t(m_shape.transfers) * full) {
        ++m_out_level;
        size_out();
    }
}

void BulkRun::note_source_changes()
{
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned s = 0; s < 2; ++s) {
            const uint32_t now = m_signals[c][s].m_src_changes;
            if (now == m_seen_changes[c][s])
                continue;
            m_seen_changes[c][s] = now;
            note_change(OutputEvent::SOURCE, c, s, m_out_count);
        }
}

void BulkRun::note_change(OutputEvent::Kind kind, unsigned chan, uint64_t value, sample_t first)
{
    if (m_pending_count < pending_capacity)
        m_pending[m_pending_count++] = OutputEvent{kind, chan, value, first};
}

void BulkRun::changed(OutputEvent::Kind kind, unsigned chan, uint64_t value, sample_t index)
{
    publish(OutputEvent{kind, chan, value, index});
}

void BulkRun::resolve(sample_t measured)
{
    size_t kept = 0;
    for (size_t k = 0; k < m_pending_count; ++k) {
        OutputEvent e = m_pending[k];
        if (e.index + m_shift < measured) {
            e.index += m_shift;
            publish(e);
        } else {
            m_pending[kept++] = e;
        }
    }
    m_pending_count = kept;
}

void BulkRun::publish(const OutputEvent& e)
{
    if (m_events_count == event_capacity) {
        m_events_first = (m_events_first + 1) % event_capacity;
        --m_events_count;
    }
    m_events[(m_events_first + m_events_count++) % event_capacity] = e;
}

size_t BulkRun::take_events(OutputEvent* out, size_t max)
{
    size_t n = 0;
    for (; n < max && m_events_count > 0; ++n) {
        out[n] = m_events[m_events_first];
        m_events_first = (m_events_first + 1) % event_capacity;
        --m_events_count;
    }
    return n;
}

} // namespace ivx
