// Transfers of the virtual libusb-1.0: alloc, submit, cancel and free, and the scheduler
// that decides when a queued transfer is due. Control requests are answered at submission
// (the transport answers the standard descriptor requests itself, the model the rest);
// bulk transfers on 0x81 and 0x02 follow the model's stream at the paced clock. A transfer
// that becomes due only gets its status here: its callback runs later, in event handling.
#include "transport.hpp"

#include "descriptors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace ivxsim;

namespace ivxsim {

// Appends in constant time using links inside the transfer itself, so a transfer can be on one
// list at a time and must be off any other before this call.
void TransferList::push_back(TransferPriv* p)
{
    p->prev = tail;
    p->next = nullptr;
    if (tail)
        tail->next = p;
    else
        head = p;
    tail = p;
    p->list = this;
    ++size;
}

// p must be on this list: the head, tail and size changed here are this list's own. Clearing
// p->list afterwards tells complete() that the transfer is no longer queued.
void TransferList::remove(TransferPriv* p)
{
    if (p->prev)
        p->prev->next = p->next;
    else
        head = p->next;
    if (p->next)
        p->next->prev = p->prev;
    else
        tail = p->prev;
    p->prev = p->next = nullptr;
    p->list = nullptr;
    --size;
}

TransferPriv* TransferList::pop_front()
{
    TransferPriv* p = head;
    if (p)
        remove(p);
    return p;
}

// Moves a transfer from its queue to its context's completed list, with the bus lock held. The
// in-flight counts stay as they are until deliver() takes the transfer off that list, just before
// its callback.
void complete(TransferPriv* p, libusb_transfer_status status, int actual_length)
{
    // A control request answered at submission was never queued and has no list. A queued transfer
    // must be unlinked first, since push_back overwrites its links.
    if (p->list)
        p->list->remove(p);
    libusb_transfer* t = pub_of(p);
    t->status = status;
    t->actual_length = actual_length;
    p->state = XState::done;
    p->handle->dev->ctx->completed.push_back(p);
}

StreamState follow_stream(Instrument& inst, const BusTime& t)
{
    return follow_stream(*inst.model, inst.cursors, t, Clock::now());
}

} // namespace ivxsim

namespace {

libusb_transfer_status status_of_error(int r)
{
    switch (r) {
    case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
    default: return LIBUSB_TRANSFER_ERROR;
    }
}

// Compares the whole request type, so just a standard request to the device counts. A vendor
// request with the same bRequest, or one addressed to an interface, goes on to the model.
bool is_get_descriptor(const ControlRequest& rq)
{
    return rq.bmRequestType == LIBUSB_ENDPOINT_IN && rq.bRequest == LIBUSB_REQUEST_GET_DESCRIPTOR;
}

void log_control(Instrument& inst, const ControlRequest& rq)
{
    // String requests are logged by index alone: wValue 0x0303 gives "string 3".
    if (is_get_descriptor(rq) && (rq.wValue >> 8) == LIBUSB_DT_STRING)
        log_line(inst, "string %u", rq.wValue & 0xffu);
    else
        log_line(inst, "ctrl %02x %02x %04x %04x %u", rq.bmRequestType, rq.bRequest, rq.wValue,
                 rq.wIndex, rq.wLength);
}

// The scripted reply for a device-to-host request, or null.
const ScriptedReply* scripted_reply(const Instrument& inst, const ControlRequest& rq)
{
    // Host-to-device requests have no reply to script. For the others the first entry matching
    // request, value and index wins; wLength plays no part in the match.
    if (!(rq.bmRequestType & LIBUSB_ENDPOINT_IN))
        return nullptr;
    for (const ScriptedReply& r : inst.faults.replies)
        if (r.request == rq.bRequest && r.value == rq.wValue && r.index == rq.wIndex)
            return &r;
    return nullptr;
}

// Answers one logged control request: the byte count or a negative libusb error.
int answer_control(Instrument& inst, const ControlRequest& rq, unsigned char* data,
                   const BusTime& t)
{
    // The order below sets the precedence: lasting stalls, counted stalls, scripted replies,
    // standard descriptors, then the model. A request caught by an earlier stage does not reach
    // the model, so it leaves the model's state unchanged.
    bool get_descriptor = is_get_descriptor(rq);
    if (inst.faults.stall.test(rq.bRequest))
        return LIBUSB_ERROR_PIPE;
    auto left = inst.faults.stall_left.find(rq.bRequest);
    if (left != inst.faults.stall_left.end() && left->second > 0) {
        // With a count of 2, two such requests stall and the third is answered.
        left->second--;
        return LIBUSB_ERROR_PIPE;
    }
    if (const ScriptedReply* reply = scripted_reply(inst, rq)) {
        // A scripted reply is cut to what the host asked for: 8 bytes against wLength 4 returns 4.
        // For an empty one the copy is skipped, as its data pointer may be null.
        const size_t n = std::min<size_t>(reply->bytes.size(), rq.wLength);
        if (n)
            std::memcpy(data, reply->bytes.data(), n);
        return static_cast<int>(n);
    }
    if (get_descriptor)
        return descriptor_reply(*inst.model, rq.wValue, data, rq.wLength);
    bool in = rq.bmRequestType & LIBUSB_ENDPOINT_IN;
    int r = inst.model->control(rq, rq.wLength ? data : nullptr, t);
    // A control request may have changed the model's stream, so the cursors follow at once, also
    // when the request failed.
    follow_stream(inst, t);
    if (r < 0)
        return r;
    // For host-to-device requests a non-negative model result just means accepted; the length
    // reported is the full wLength.
    if (!in)
        return rq.wLength;
    // A model result above wLength is cut, so 64 against a request for 16 reports 16.
    return r > rq.wLength ? rq.wLength : r;
}

// A bulk transfer has reached its due time: the model fills or takes its whole packets.
void complete_bulk(Instrument& inst, TransferPriv* p, bool in)
{
    libusb_transfer* t = pub_of(p);
    Faults& f = inst.faults;
    if (f.depart_after > 0)
        f.depart_after--; // 0 now: the caller lets the instrument leave after this one
    // Counts the transfers that still complete normally: with status_after at 2, two pass and the
    // third ends with status_value. That one reports no data and leaves the sample cursors where
    // they were. The fault then switches itself off with -1.
    if (f.status_after == 0) {
        f.status_after = -1;
        complete(p, static_cast<libusb_transfer_status>(f.status_value), 0);
        return;
    }
    if (f.status_after > 0)
        f.status_after--;
    Model& m = *inst.model;
    unsigned pkt = in ? m.in_packet_bytes() : m.out_packet_bytes();
    unsigned spp = in ? m.in_packet_samples() : m.out_packet_samples();
    // Just whole packets reach the model: a length of 1000 with 512-byte packets gives one packet
    // and 512 bytes. The test for zero avoids a division by zero.
    size_t packets = pkt ? static_cast<size_t>(t->length) / pkt : 0;
    size_t bytes = packets * pkt;
    uint64_t samples = packets * spp;
    int actual;
    if (in) {
        // The model is given the cursor before it moves, which is the position of this transfer's
        // first sample; advancing it earlier would skip samples.
        if (bytes)
            m.produce_in(t->buffer, bytes, inst.cursors.in);
        inst.cursors.in += samples;
        inst.cursors.out_shift = m.out_shift();
        inst.in_transfers++;
        actual = static_cast<int>(bytes);
    } else {
        if (bytes)
            m.consume_out(t->buffer, bytes, inst.cursors.out);
        inst.cursors.out += samples;
        inst.out_transfers++;
        inst.cursors.out_active_at = Clock::now();
        actual = t->length;
    }
    // An OUT transfer reports its full length above, so this flag can fail just an IN one: 512
    // bytes delivered for 1000 asked ends as an error, with actual_length still 512.
    bool short_fail = (t->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) && actual < t->length;
    complete(p, short_fail ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED, actual);
}

// Completes what is due on one instrument; false when the instrument left the bus.
bool run_instrument(Bus& b, Instrument& inst, Clock::time_point now, const BusTime& t,
                    Clock::time_point* next)
{
    for (TransferList* q : {&inst.queue_in, &inst.queue_out, &inst.controls}) {
        for (TransferPriv* p = q->head; p;) {
            // Saved before complete(), which moves p to the completed list and overwrites its next
            // link.
            TransferPriv* nx = p->next;
            // Time-outs are handled before the stream, so they also work on a silent instrument. A
            // stuck one holds back its bulk transfers even past their time-out, while its control
            // transfers still expire.
            if (p->has_timeout && !(inst.faults.stuck && q != &inst.controls)) {
                if (p->timeout_at <= now)
                    complete(p, LIBUSB_TRANSFER_TIMED_OUT, 0);
                else if (p->timeout_at < *next)
                    *next = p->timeout_at;
            }
            p = nx;
        }
    }
    if (inst.faults.silent || inst.faults.stuck ||
        (inst.queue_in.empty() && inst.queue_out.empty()))
        return true;
    Model& m = *inst.model;
    // Without a ready bulk interface all queued transfers stall at once. complete() takes the head
    // off the queue, which is what ends these loops.
    if (!m.bulk_ready()) {
        while (!inst.queue_in.empty())
            complete(inst.queue_in.head, LIBUSB_TRANSFER_STALL, 0);
        while (!inst.queue_out.empty())
            complete(inst.queue_out.head, LIBUSB_TRANSFER_STALL, 0);
        return true;
    }
    StreamState st = follow_stream(inst, t);
    // The transfers stay queued with no stream wake-up time. The negated comparison also turns
    // away a rate that is not a number.
    if (!st.running || !(st.rate > 0))
        return true;
    const bool unpaced = b.speedup <= 0;
    bool progressed = true;
    // Each completion moves a cursor, which can make the other direction due, so OUT and IN heads
    // are tried in turn until a full pass completes nothing.
    while (progressed) {
        progressed = false;
        TransferPriv* late = inst.queue_out.head;
        // A held transfer at the head also blocks the OUT transfers behind it, which keeps their
        // order.
        const bool held_late = late && late->hold_until > now;
        if (held_late)
            *next = std::min(*next, late->hold_until);
        if (TransferPriv* p = held_late ? nullptr : inst.queue_out.head) {
            HeadDue d = out_head_due(st, inst.cursors, t, unpaced);
            if (d.when == Due::now) {
                complete_bulk(inst, p, false);
                progressed = true;
                // The countdown ran out on this OUT transfer, so no IN transfer may complete
                // before the instrument leaves.
                if (inst.faults.depart_after == 0)
                    break;
            } else {
                *next = std::min(*next, b.real_at(d.paced, now));
            }
        }
        if (TransferPriv* p = inst.queue_in.head) {
            uint64_t samples = transfer_samples(m, pub_of(p)->length, true);
            // A transfer held late is not there for the instrument: IN does not wait for it.
            const bool out_queued = !inst.queue_out.empty() && !held_late;
            HeadDue d = in_head_due(st, inst.cursors, samples, out_queued, t, now, unpaced);
            if (d.when == Due::now) {
                complete_bulk(inst, p, true);
                progressed = true;
            } else if (d.when == Due::at_real) {
                *next = std::min(*next, d.real);
            } else if (d.when == Due::at_paced) {
                *next = std::min(*next, b.real_at(d.paced, now));
            } // Due::after_out: the OUT head's due time wakes us
        }
        if (inst.faults.depart_after == 0)
            break;
    }
    if (inst.faults.depart_after == 0) {
        // Reset to -1, the value for no pending departure, so that the fault fires once.
        inst.faults.depart_after = -1;
        depart(inst, true);
        return false;
    }
    return true;
}

} // namespace

namespace ivxsim {

// Runs all instruments up to now and returns the earliest time at which more work is due, or
// time_point::max() if none is known. Needs the bus lock; the event handler sleeps until that time
// or its own deadline.
Clock::time_point run_due(Clock::time_point now)
{
    Bus& b = bus();
    BusTime t = b.time(now);
    Clock::time_point next = Clock::time_point::max();
    size_t before = 0;
    for (libusb_context* c : b.contexts)
        before += c->completed.size;
    for (size_t i = 0; i < b.instruments.size();) {
        // This share keeps the instrument alive while it is being run, even if it departs in the
        // middle.
        std::shared_ptr<Instrument> keep = b.instruments[i];
        // The index stays put when the instrument left, because the next one has moved into its
        // slot; stepping on would skip it.
        if (run_instrument(b, *keep, now, t, &next))
            ++i;
    }
    // The lock is held throughout and nothing is delivered in between, so the total can only grow
    // here and a difference means new completions.
    size_t after = 0;
    for (libusb_context* c : b.contexts)
        after += c->completed.size;
    // Completions may belong to another context, whose handler must wake for them.
    if (after != before)
        b.cv.notify_all();
    return next;
}

} // namespace ivxsim

extern "C" {

// Allocates one block holding the private part, the public transfer and its iso packet
// descriptors. The caller sees just the public part; zeroed memory gives it a null callback, no
// flags and no timeout.
struct libusb_transfer* libusb_alloc_transfer(int iso_packets)
{
    if (iso_packets < 0)
        return nullptr;
    size_t size = kPrivSize + sizeof(libusb_transfer) +
                  static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    void* mem = std::calloc(1, size);
    if (!mem)
        return nullptr;
    auto* p = new (mem) TransferPriv();
    p->magic = kTransferMagic;
    libusb_transfer* t = pub_of(p);
    t->num_iso_packets = iso_packets;
    return t;
}

void libusb_free_transfer(struct libusb_transfer* t)
{
    if (!t)
        return;
    TransferPriv* p = priv_of(t);
    {
        Bus& b = bus();
        std::lock_guard<std::mutex> lk(b.lock);
        if (p->magic == kTransferDead)
            misuse("libusb_free_transfer on a transfer already freed");
        if (p->magic != kTransferMagic)
            misuse("libusb_free_transfer on something libusb_alloc_transfer did not make");
        // A completed transfer whose callback has not run yet is still not idle. deliver() sets it
        // idle before the callback, so the callback itself may free or resubmit it.
        if (p->state != XState::idle)
            misuse("libusb_free_transfer on a transfer in flight");
        p->magic = kTransferDead;
    }
    // The buffer is released with free(), so with this flag it must come from malloc or a
    // relative.
    if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer)
        std::free(t->buffer);
    // The object was built by placement new in calloc memory, so it needs an explicit destructor
    // call and then free() on the start of the block, which is p and not t.
    p->~TransferPriv();
    std::free(p);
}

int libusb_submit_transfer(struct libusb_transfer* t)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    if (!t)
        misuse("libusb_submit_transfer(NULL)");
    TransferPriv* p = priv_of(t);
    if (p->magic != kTransferMagic)
        misuse("libusb_submit_transfer on a freed transfer, or one libusb_alloc_transfer did not "
               "make");
    if (p->state != XState::idle)
        misuse("libusb_submit_transfer on a transfer already in flight");
    libusb_device_handle* h = t->dev_handle;
    check_handle(h);
    Instrument& inst = *h->dev->inst;
    // Errors returned from here on leave the state idle and the in-flight counts untouched: the
    // callback will not run, and the caller may submit again.
    if (!inst.present)
        return LIBUSB_ERROR_NO_DEVICE;
    if (t->length < 0 || (t->length > 0 && !t->buffer))
        return LIBUSB_ERROR_INVALID_PARAM;

    auto now = Clock::now();
    p->handle = h;
    p->inst = &inst;
    p->cancel_asked = false;
    // A timeout of 0 means the transfer waits without limit; otherwise the time runs from
    // submission, not from reaching the head of the queue.
    p->has_timeout = t->timeout != 0;
    if (p->has_timeout)
        p->timeout_at = now + std::chrono::milliseconds(t->timeout);
    t->actual_length = 0;

    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        if (t->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE))
            return LIBUSB_ERROR_INVALID_PARAM;
        const unsigned char* s = t->buffer;
        // The setup fields are little-endian: bytes 0x34 0x12 at offset 2 give wValue 0x1234.
        ControlRequest rq{s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8),
                          static_cast<uint16_t>(s[4] | s[5] << 8),
                          static_cast<uint16_t>(s[6] | s[7] << 8)};
        // The buffer holds the 8 setup bytes and then the data, so wLength 64 needs a length of at
        // least 72.
        if (t->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE + rq.wLength))
            return LIBUSB_ERROR_INVALID_PARAM;
        p->state = XState::queued;
        // Counted before the answer, as every completed transfer is counted down again on
        // delivery.
        h->in_flight++;
        log_control(inst, rq);
        if (inst.faults.silent) {
            inst.controls.push_back(p); // unanswered until its timeout or a cancel
        } else {
            // Data goes behind the setup packet, and the resulting actual_length counts the data
            // alone. The callback does not run here: complete() just queues it for the event
            // handler.
            int r = answer_control(inst, rq, t->buffer + LIBUSB_CONTROL_SETUP_SIZE, b.time(now));
            if (r >= 0)
                complete(p, LIBUSB_TRANSFER_COMPLETED, r);
            else
                complete(p, status_of_error(r), 0);
        }
        b.cv.notify_all();
        return 0;
    }
    if (t->type != LIBUSB_TRANSFER_TYPE_BULK)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    if (t->endpoint != 0x81 && t->endpoint != 0x02)
        return LIBUSB_ERROR_NOT_FOUND;
    Faults& f = inst.faults;
    if (f.refuse_all)
        return LIBUSB_ERROR_IO;
    // With refuse_submit at 2, two bulk submissions are accepted and the third fails; -1 then
    // switches the fault off.
    if (f.refuse_submit == 0) {
        f.refuse_submit = -1;
        return LIBUSB_ERROR_IO;
    }
    if (f.refuse_submit > 0)
        f.refuse_submit--;
    p->state = XState::queued;
    h->in_flight++;
    inst.in_flight++;
    // Clears a hold left from an earlier submission of the same transfer; the clock's epoch lies
    // in the past, so it delays nothing.
    p->hold_until = Clock::time_point{};
    if (t->endpoint == 0x02) {
        inst.cursors.out_active_at = now;
        // With late_out_after at 1, the first OUT transfer goes normally and the second is held
        // for late_out_ms, once.
        if (f.late_out_after == 0) {
            f.late_out_after = -1;
            p->hold_until = now + std::chrono::milliseconds(f.late_out_ms);
        } else if (f.late_out_after > 0) {
            f.late_out_after--;
        }
    }
    (t->endpoint == 0x81 ? inst.queue_in : inst.queue_out).push_back(p);
    // The sleeping handler worked out its wake-up time without this transfer, so it must run the
    // scheduler again.
    b.cv.notify_all();
    return 0;
}

int libusb_cancel_transfer(struct libusb_transfer* t)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    if (!t)
        misuse("libusb_cancel_transfer(NULL)");
    TransferPriv* p = priv_of(t);
    if (p->magic != kTransferMagic)
        misuse("libusb_cancel_transfer on a freed transfer, or one libusb_alloc_transfer did not "
               "make");
    // A transfer that is done but not yet delivered can no longer be cancelled; its callback will
    // come with the status it already has.
    if (p->state != XState::queued)
        return LIBUSB_ERROR_NOT_FOUND;
    // A system that cannot cancel: the transfer stays in flight.
    if (p->inst->faults.refuse_cancel && pub_of(p)->type == LIBUSB_TRANSFER_TYPE_BULK)
        return LIBUSB_ERROR_IO;
    // A stuck instrument's bulk transfer takes the request and comes back only once the
    // fault is cleared.
    if (p->inst->faults.stuck && pub_of(p)->type == LIBUSB_TRANSFER_TYPE_BULK) {
        p->cancel_asked = true;
        return 0;
    }
    // The caller must keep the transfer and its buffer until the callback reports the cancellation
    // from event handling.
    complete(p, LIBUSB_TRANSFER_CANCELLED, 0);
    b.cv.notify_all();
    return 0;
}

} // extern "C"
