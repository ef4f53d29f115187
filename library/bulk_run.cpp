// The run core of both drivers: starting a run, submitting and resubmitting its bulk
// transfers, the two completion handlers that read as the run's state machine, cancelling,
// and draining what an earlier run left in flight. Lock order: the device's m_state, then the
// session's m_lock (inside completion and handle_error), then the pools' own locks.
#include "bulk_run.hpp"

namespace ivx {

namespace {

const libusb_transfer_cb_fn in_callback = forward_completion<BulkRun, &BulkRun::in_completion>;
const libusb_transfer_cb_fn out_callback = forward_completion<BulkRun, &BulkRun::out_completion>;

} // namespace

BulkRun::BulkRun(BulkDriver& driver, const BulkTags& tags, Session* session, std::mutex& state,
                 sample_t& requested, std::atomic<sample_t>& in_count, sample_t& out_count)
    : m_driver(driver), m_tags(tags), m_session(session), m_state(state), m_requested(requested),
      m_in_count(in_count), m_out_count(out_count)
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
    // alloc drains whatever of the previous batch is still in flight before freeing it.
    m_in.alloc(shape.transfers, usb, shape.in_endpoint, LIBUSB_TRANSFER_TYPE_BULK, shape.in_bytes,
               shape.timeout_ms, in_callback, this);
    m_out.alloc(shape.transfers, usb, shape.out_endpoint, LIBUSB_TRANSFER_TYPE_BULK,
                shape.out_bytes, shape.timeout_ms, out_callback, this);
    m_out.num_active = 0;
    m_in.num_active = 0;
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

void BulkRun::start(sample_t nsamples)
{
    std::lock_guard<std::mutex> hold(m_state);
    m_run_state = State::running;
    m_sample_count = nsamples;
    m_out_count = 0;
    m_in_count.store(0, std::memory_order_relaxed);
    m_requested = 0;

    // A refused submission stops the walk of its pool (and fails the run).
    for (libusb_transfer* t : m_in)
        if (!submit_in(t))
            break;
    for (libusb_transfer* t : m_out)
        if (!submit_out(t))
            break;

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

bool BulkRun::submit_out(libusb_transfer* t)
{
    if (m_sample_count != 0 && m_out_count >= m_sample_count)
        return false;
    m_driver.fill_out_transfer(t);
    const int r = libusb_submit_transfer(t);
    if (r != 0) {
        m_driver.submission_refused(false, r);
        fail(r, m_tags.submit_out);
        return false;
    }
    m_out.num_active++;
    return true;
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
        m_driver.handle_in_transfer(t);
        if (m_run_state == State::running && m_session->m_cancellation.load() == 0)
            submit_in(t);
    } else if (const int lost = lost_transfer_status(t->status, cancel_requested())) {
        fail(lost, m_tags.in_completion);
    }
    complete_if_idle();
}

// The same for one returning OUT transfer: completed -> refilled from the sources and
// resubmitted while the run is running.
void BulkRun::out_completion(libusb_transfer* t)
{
    std::lock_guard<std::mutex> hold(m_state);
    m_out.num_active--;
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        if (m_run_state == State::running && m_session->m_cancellation.load() == 0)
            submit_out(t);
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

} // namespace ivx
