// Internal state of the virtual instrument bus, shared by the transport's sources: the one
// bus lock, the instruments with their queues, and the structures behind libusb's opaque
// context, device and handle types. Everything here is guarded by Bus::lock unless a field
// says otherwise; models are called with it held.
#pragma once

#include <libusb.h>

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model.hpp"
#include "pacing.hpp"

namespace ivxsim {

struct Instrument;
struct TransferPriv;

// An intrusive FIFO of transfers: a transfer sits in at most one list at a time (its
// endpoint's queue, the silent-control list, or its context's completion queue), so
// queueing never allocates on the streaming path.
struct TransferList {
    TransferPriv* head = nullptr;
    TransferPriv* tail = nullptr;
    size_t size = 0;

    bool empty() const { return head == nullptr; }
    void push_back(TransferPriv* p);
    void remove(TransferPriv* p);
    TransferPriv* pop_front();
};

enum class XState : uint8_t {
    idle,   // allocated, or its callback has started: free, fill and submit are allowed
    queued, // submitted, waiting on its endpoint (or, silent control, on its timeout)
    done,   // status set, waiting in its context's completion queue for event handling
};

// The transport's part of a transfer; the public libusb_transfer (with its isochronous
// descriptors) follows it in the same allocation.
struct TransferPriv {
    uint32_t magic;
    XState state = XState::idle;
    bool has_timeout = false;
    bool cancel_asked = false; // a cancellation a stuck instrument has not carried out yet
    TransferPriv* prev = nullptr;
    TransferPriv* next = nullptr;
    TransferList* list = nullptr;
    libusb_device_handle* handle = nullptr; // the handle it was submitted on
    Instrument* inst = nullptr;             // set while queued or done
    Clock::time_point timeout_at{};
    Clock::time_point hold_until{}; // late_out: the instrument sees it only from then on
};

constexpr uint32_t kTransferMagic = 0x58667231;
constexpr uint32_t kTransferDead = 0xdead7172;
constexpr size_t kPrivSize = (sizeof(TransferPriv) + alignof(std::max_align_t) - 1) /
                             alignof(std::max_align_t) * alignof(std::max_align_t);

inline libusb_transfer* pub_of(TransferPriv* p)
{
    return reinterpret_cast<libusb_transfer*>(reinterpret_cast<char*>(p) + kPrivSize);
}
inline TransferPriv* priv_of(libusb_transfer* t)
{
    return reinterpret_cast<TransferPriv*>(reinterpret_cast<char*>(t) - kPrivSize);
}

// A device-to-host control request answered with given bytes instead of by the model.
struct ScriptedReply {
    uint8_t request;
    uint16_t value;
    uint16_t index;
    std::vector<unsigned char> bytes;
};

// Fault words of ivxsim_fault that the transport carries out itself. Counts of -1: not set.
struct Faults {
    std::bitset<256> stall;
    std::map<uint8_t, long> stall_left; // stall=REQ,N: stalls still to come for request REQ
    bool fail_open = false;
    long fail_open_left = 0; // opens still to refuse (fail_open=N) before they succeed
    bool fail_descriptor = false;
    bool refuse_all = false;
    bool refuse_cancel = false; // bulk cancellations fail with LIBUSB_ERROR_IO
    long refuse_submit = -1;    // submissions still to pass before the refused one
    long status_after = -1;     // due completions still to pass before the one with status_value
    int status_value = 0;
    long depart_after = -1; // due completions still to happen before departure
    bool silent = false;
    bool stuck = false;                 // bulk transfers neither answered, timed out nor cancelled
    long late_out_after = -1;           // OUT submissions still to pass before the late one
    long late_out_ms = 0;               // how long the late one is held from the instrument
    std::vector<ScriptedReply> replies; // at most one per request
};

struct Instrument {
    int id = 0;
    uint8_t address = 0;
    bool present = true;
    std::unique_ptr<Model> model;
    Faults faults;
    std::string log;

    StreamCursors cursors;

    long in_transfers = 0;
    long out_transfers = 0;
    long in_flight = 0; // bulk transfers submitted whose callback has not started

    TransferList queue_in;  // 0x81, in submission order
    TransferList queue_out; // 0x02, in submission order
    TransferList controls;  // control transfers a silent instrument leaves unanswered

    libusb_device_handle* claimed_by = nullptr; // interface 0
};

struct HotplugReg {
    int handle;
    int events;
    int flags;
    int vendor, product, dev_class;
    libusb_hotplug_callback_fn cb;
    void* user_data;
};

struct HotplugEvent {
    libusb_hotplug_event event;
    libusb_device* dev; // the queue holds one reference
};

struct Bus {
    std::mutex lock;
    // Every change a waiting thread may care about (a submission, a completion, a hotplug
    // event, an interrupt, the end of an event-handling round) notifies all waiters.
    std::condition_variable cv;

    Clock::time_point created;
    // Paced time is continuous across changes of the speed-up: paced = base_paced +
    // (real - base_real) * speedup.
    double speedup = 1;
    Clock::time_point base_real;
    double base_paced = 0;
    int64_t frame_offset = 0;

    int debug_level = -1;
    int fail_init = 0; // what the next libusb_init returns instead of a context (0: none)
    int next_id = 1;
    uint8_t next_address = 1;
    std::vector<std::shared_ptr<Instrument>> instruments; // present ones, in arrival order
    std::vector<libusb_context*> contexts;
    libusb_context* default_ctx = nullptr;

    double paced(Clock::time_point now) const
    {
        return base_paced + std::chrono::duration<double>(now - base_real).count() * speedup;
    }
    BusTime time(Clock::time_point now) const;
    // The real instant at which paced time reaches `t` (speed-up 0: now, everything is due).
    Clock::time_point real_at(double t, Clock::time_point now) const;
    void set_speedup(double f);
};

// The process-wide bus, created (and IVXSIM_DEVICES read) on first use; never destroyed,
// so that nothing runs after static destruction has begun.
Bus& bus();

// Reports a use of the API that the real library leaves undefined, then aborts.
[[noreturn]] void misuse(const char* what);

} // namespace ivxsim

struct libusb_context {
    uint32_t magic;
    bool is_default = false;
    int refs = 1; // libusb_init(NULL) calls on the default context
    int log_level = 0;
    std::vector<libusb_device*> devices; // every device object made here, live or not
    std::vector<libusb_device_handle*> handles;
    std::vector<libusb_device_handle*> closed; // kept until exit, so a late use is caught
    ivxsim::TransferList completed;
    std::deque<ivxsim::HotplugEvent> hotplug_events;
    std::vector<ivxsim::HotplugReg> hotplugs;
    int next_hotplug = 1;
    bool handler_active = false;
    std::thread::id handler;
    bool interrupt = false;
    uint64_t rounds = 0; // event-handling rounds ended, for threads waiting on the handler
};

struct libusb_device {
    uint32_t magic;
    libusb_context* ctx;
    std::shared_ptr<ivxsim::Instrument> inst;
    int refs;
};

struct libusb_device_handle {
    uint32_t magic;
    libusb_device* dev;
    long in_flight = 0;
    bool claimed0 = false;
};

namespace ivxsim {

constexpr uint32_t kCtxMagic = 0x43747831;
constexpr uint32_t kDevMagic = 0x44657631;
constexpr uint32_t kDevDead = 0xdead0de1;
constexpr uint32_t kHandleMagic = 0x48646c31;
constexpr uint32_t kHandleClosed = 0xdead4d1e;

// The helpers below expect Bus::lock to be held.

// The context a call means (null: the default one); aborts when there is none.
libusb_context* ctx_of(libusb_context* ctx);
void check_device(libusb_device* dev);
void check_handle(libusb_device_handle* h);
// The context's device object for an instrument (made with no reference if none lives).
libusb_device* device_for(libusb_context* ctx, const std::shared_ptr<Instrument>& inst);
void unref_locked(libusb_device* dev);
void fill_device_descriptor(const Instrument& inst, libusb_device_descriptor* d);

// Moves a queued transfer to its context's completion queue with a final status.
void complete(TransferPriv* p, libusb_transfer_status status, int actual_length);
// Completes every transfer that is due at `now`, times out the expired ones, and returns
// the next instant at which something may become due (Clock::time_point::max() if none).
Clock::time_point run_due(Clock::time_point now);
// Follows the model's stream: a new generation restarts the cursors.
StreamState follow_stream(Instrument& inst, const BusTime& t);
// The instrument leaves the bus: queued transfers complete with NO_DEVICE, and with
// `announce` every context with a hotplug registration is told.
void depart(Instrument& inst, bool announce);
// Queues an arrival or departure for every context with a registration for that event.
void announce(Bus& b, const std::shared_ptr<Instrument>& inst, libusb_hotplug_event event);
bool hotplug_matches(const HotplugReg& r, libusb_device* dev, libusb_hotplug_event event);

// Appends one line to the instrument's request log, which keeps its newest entries: at most
// 2 * log_limit bytes, trimmed to log_limit bytes of whole lines when it grows beyond.
constexpr size_t log_limit = 64 * 1024;
void log_line(Instrument& inst, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace ivxsim
