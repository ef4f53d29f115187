// The virtual instrument bus itself: the process-wide registry of instruments, the paced
// clock and microframe counter, the IVXSIM_DEVICES / IVXSIM_SPEEDUP environment, and the
// C control API of ivxsim.h (add, remove, settings, faults, log, counters).
#include "bus.hpp"
#include "ivxsim.h"
#include "model_description.hpp"
#include "transport.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ivxsim {

namespace {

// Every instrument ever added since the bus was created or reset, present or departed, so
// that the log and counters of a departed one stay readable. Guarded by Bus::lock.
std::vector<std::shared_ptr<Instrument>>& registry()
{
    // The vector is allocated once and not destroyed at process exit, so a call made from another
    // static object's destructor still finds it.
    static auto* r = new std::vector<std::shared_ptr<Instrument>>();
    return *r;
}

// Linear search by id that also finds departed instruments. The pointer is borrowed from the
// registry: it holds while the caller keeps the bus lock, and ivxsim_reset drops the registry's
// ownership.
Instrument* find(int id)
{
    for (auto& i : registry())
        if (i->id == id)
            return i.get();
    return nullptr;
}

// For operations that need an instrument still on the bus; the log and counter functions use
// find() instead, so they go on working after departure.
Instrument* find_present(int id)
{
    Instrument* i = find(id);
    return i && i->present ? i : nullptr;
}

// Looks at present instruments alone, so the address of a departed one becomes free again.
bool address_in_use(const Bus& b, uint8_t a)
{
    for (auto& i : b.instruments)
        if (i->address == a)
            return true;
    return false;
}

// Common end of every way to add an instrument; the caller must hold b.lock. A null model or a
// full bus gives -1 and leaves the bus as it was. Ids come from a running counter that
// ivxsim_reset does not rewind, so an old id is not handed out again after a reset.
int add_locked(Bus& b, std::unique_ptr<Model> model)
{
    if (!model)
        return -1;
    // USB device addresses run from 1 to 127. The limit also lets the address search below end:
    // with at most 126 instruments present, one address is still free.
    if (b.instruments.size() >= 127) {
        std::fprintf(stderr, "ivxsim: bus full (127 instruments)\n");
        return -1;
    }
    auto inst = std::make_shared<Instrument>();
    inst->id = b.next_id++;
    inst->model = std::move(model);
    // The search goes round from 127 to 1. Because next_address moves on after each use, an
    // address just given up is not reused at once: add at 5, remove, and the next instrument gets
    // 6 if that is free.
    while (address_in_use(b, b.next_address))
        b.next_address = b.next_address >= 127 ? 1 : b.next_address + 1;
    inst->address = b.next_address;
    b.next_address = b.next_address >= 127 ? 1 : b.next_address + 1;
    b.instruments.push_back(inst);
    registry().push_back(inst);
    // Comes last, when the instrument has its id, model and address and stands in both lists,
    // since the event leads programs to look at it.
    announce(b, inst, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return inst->id;
}

// Builds the model first and touches the bus only if that worked. The reason for a failure goes to
// stderr, as the caller gets nothing but -1.
int add_description_locked(Bus& b, const std::string& description)
{
    std::string error;
    std::unique_ptr<Model> model = make_model(description, &error);
    if (!model) {
        std::fprintf(stderr, "ivxsim: cannot add \"%s\": %s\n", description.c_str(),
                     error.empty() ? "bad description" : error.c_str());
        return -1;
    }
    return add_locked(b, std::move(model));
}

std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(a, e - a + 1);
}

// Splits at runs of white space, so repeated or trailing blanks yield no empty words. A null text
// counts as empty and gives an empty list.
std::vector<std::string> words(const char* text)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool parse_long(const std::string& s, long* out)
{
    // At least one character must follow the prefix. A bare "0x" is therefore read as decimal,
    // stops at the x and is refused by the end check.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* start = s.c_str() + (hex ? 2 : 0);
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(start, &end, hex ? 16 : 10);
    // strtol itself would accept a sign or leading blanks, so the first character is checked too;
    // "0x-5" fails here because start is already past the prefix. An empty text leaves end at
    // start, and a value out of range shows in errno, which is why errno is cleared before the
    // call.
    if (errno || end == start || *end || *start == '-' || *start == '+' || *start == ' ')
        return false;
    *out = v;
    return true;
}

// Accepts a number from 0 to 6, a short name, or the full libusb name: "4", "STALL" and
// "LIBUSB_TRANSFER_STALL" all give 4. Names are case-sensitive, and *out is untouched on failure.
bool parse_status(const std::string& s, int* out)
{
    // The position in this table is the result, so the order must stay that of enum
    // libusb_transfer_status.
    static const char* const names[] = {"COMPLETED", "ERROR",     "TIMED_OUT", "CANCELLED",
                                        "STALL",     "NO_DEVICE", "OVERFLOW"};
    long v;
    if (parse_long(s, &v)) {
        if (v < 0 || v > 6)
            return false;
        *out = static_cast<int>(v);
        return true;
    }
    std::string name = s.compare(0, 16, "LIBUSB_TRANSFER_") == 0 ? s.substr(16) : s;
    for (int i = 0; i < 7; ++i)
        if (name == names[i]) {
            *out = i;
            return true;
        }
    return false;
}

// Runs once, inside the initialization of the static in bus(). The helpers get the bus as a
// parameter for that reason: calling bus() from here would re-enter the initialization that is
// still going on.
Bus* create_bus()
{
    Bus* b = new Bus();
    b->created = Clock::now();
    b->base_real = b->created;
    // Under construction nobody else can see the bus; the lock is taken for the helpers'
    // sake, which expect it held.
    std::lock_guard<std::mutex> lk(b->lock);
    if (const char* s = std::getenv("IVXSIM_SPEEDUP")) {
        char* end = nullptr;
        double f = std::strtod(s, &end);
        // Blanks after the number are accepted, other text is not: "2 " passes and "2x" is
        // refused. strtod also understands "inf" and "nan", which isfinite keeps out. A refused
        // value leaves the default speed-up in place.
        if (end != s && *trim(end).c_str() == 0 && std::isfinite(f) && f >= 0)
            b->speedup = f;
        else
            std::fprintf(stderr, "ivxsim: IVXSIM_SPEEDUP=\"%s\" is not a number >= 0\n", s);
    }
    if (const char* s = std::getenv("IVXSIM_DEVICES")) {
        std::string all(s);
        size_t start = 0;
        // The comparison includes the end so that the last entry, which has no semicolon after it,
        // is handled too. For "a;b" start goes 0, 2, 4 and the loop ends. Blank entries are
        // skipped, and a bad one is reported without stopping those after it.
        while (start <= all.size()) {
            size_t semi = all.find(';', start);
            if (semi == std::string::npos)
                semi = all.size();
            std::string entry = trim(all.substr(start, semi - start));
            if (!entry.empty())
                add_description_locked(*b, entry);
            start = semi + 1;
        }
    }
    return b;
}

} // namespace

// The first call from any thread creates the bus, and the language makes the other threads wait
// until that is done. The bus is not destroyed at exit.
Bus& bus()
{
    static Bus* b = create_bus();
    return *b;
}

// Does not return. Callers rely on this and go on after a failed check as though it had passed.
void misuse(const char* what)
{
    std::fprintf(stderr, "ivxsim: misuse: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Converts paced seconds to microframes of 125 microseconds and keeps the low 14 bits, so the
// counter wraps every 2.048 s. At t = 2.5 with no offset there are 20000 ticks, and the frame is
// 20000 - 16384 = 3616.
BusTime Bus::time(Clock::time_point now) const
{
    double t = paced(now);
    int64_t ticks = static_cast<int64_t>(std::floor(t * 8000.0)) + frame_offset;
    return BusTime{t, static_cast<uint16_t>(ticks & 0x3fff)};
}

// Tells when, in real time, the paced clock reaches t, for use as a wake-up time. With a speed-up
// of 4 and base_paced at 10, t = 18 lies 2 s after base_real. A speed-up of 0 means no pacing, so
// the answer is now.
Clock::time_point Bus::real_at(double t, Clock::time_point now) const
{
    if (speedup <= 0)
        return now;
    double secs = (t - base_paced) / speedup;
    // Beyond this the wait counts as endless; it also keeps the nanosecond count below about 1e18,
    // which fits in 64 bits.
    if (secs > 1e9)
        return Clock::time_point::max();
    // Rounded up, so that waking at this instant finds the paced time reached.
    auto ns = std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(secs * 1e9)) + 1);
    return base_real + ns;
}

void Bus::set_speedup(double f)
{
    auto now = Clock::now();
    // The paced time must be read while the old base and factor are still in force. Starting the
    // new rate from that point keeps the paced clock from jumping when the factor changes.
    base_paced = paced(now);
    base_real = now;
    speedup = f;
}

void log_line(Instrument& inst, const char* fmt, ...)
{
    char buf[96];
    va_list ap;
    va_start(ap, fmt);
    // An entry longer than 95 characters is cut. The newline is appended separately, so even a cut
    // entry ends its line.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    inst.log += buf;
    inst.log += '\n';
    // The log keeps its newest entries: once it is twice the limit long, the oldest whole
    // lines go, down to the limit, so that a long run costs bounded memory and, now and
    // then, one copy of the limit's size.
    if (inst.log.size() > 2 * log_limit) {
        // Starting one character early keeps a line that begins exactly at the limit. With a limit
        // of 100 and a log of 250, the search starts at 149: a newline there leaves 100
        // characters, one at 160 leaves 89. A newline is found because the log ends with one.
        const size_t cut = inst.log.find('\n', inst.log.size() - log_limit - 1);
        inst.log.erase(0, cut + 1);
    }
}

// Takes an instrument off the bus; the caller holds the lock. A second call does nothing. The
// instrument stays in the registry, so references to it remain good afterwards.
void depart(Instrument& inst, bool with_announcement)
{
    Bus& b = bus();
    if (!inst.present)
        return;
    inst.present = false;
    std::shared_ptr<Instrument> keep;
    for (auto it = b.instruments.begin(); it != b.instruments.end(); ++it)
        if (it->get() == &inst) {
            // This copy is taken before the erase because announce() needs the shared pointer, not
            // just the reference.
            keep = *it;
            b.instruments.erase(it);
            break;
        }
    // Pending transfers, control transfers included, end with NO_DEVICE before the departure is
    // announced. The loop relies on complete() taking the transfer off its queue.
    for (TransferList* q : {&inst.queue_in, &inst.queue_out, &inst.controls})
        while (!q->empty())
            complete(q->head, LIBUSB_TRANSFER_NO_DEVICE, 0);
    if (with_announcement && keep)
        announce(b, keep, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    b.cv.notify_all();
}

// Queues the event in each context where some registered callback asked for this kind of event; no
// callback is called from here, where the lock is held.
void announce(Bus& b, const std::shared_ptr<Instrument>& inst, libusb_hotplug_event event)
{
    for (libusb_context* ctx : b.contexts) {
        bool wanted = false;
        for (auto& r : ctx->hotplugs)
            wanted = wanted || (r.events & event);
        if (!wanted)
            continue;
        libusb_device* dev = device_for(ctx, inst);
        // The queued event holds its own reference to the device. destroy() in context.cpp gives
        // back those of events still queued when the context ends.
        dev->refs++;
        ctx->hotplug_events.push_back(HotplugEvent{event, dev});
    }
    b.cv.notify_all();
}

int add_model(std::unique_ptr<Model> model)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    return add_locked(b, std::move(model));
}

} // namespace ivxsim

using namespace ivxsim;

extern "C" {

int ivxsim_add(const char* description)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    return add_description_locked(b, description ? description : "");
}

int ivxsim_remove(int id)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    Instrument* inst = find_present(id);
    if (!inst)
        return -1;
    depart(*inst, true);
    return 0;
}

// Instruments leave without hotplug events, and with the registry empty their old ids are unknown.
// The environment is not read again: the speed-up becomes 1 whatever IVXSIM_SPEEDUP said. The
// paced clock runs on from where it was.
void ivxsim_reset(void)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    // Each depart() removes the front element, so the list is taken from the front anew instead of
    // being iterated.
    while (!b.instruments.empty())
        depart(*b.instruments.front(), false);
    registry().clear();
    b.set_speedup(1);
    b.frame_offset = 0;
    b.debug_level = -1;
    b.fail_init = 0;
    b.cv.notify_all();
}

// Settings are applied word by word and the first refused one ends the call. For "a=1 bad b=2", a
// is set, the result is -1 and b is not tried. The split is at the first '=', so "a=" passes an
// empty value.
int ivxsim_set(int id, const char* settings)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    Instrument* inst = find_present(id);
    if (!inst)
        return -1;
    for (const std::string& w : words(settings)) {
        size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0 ||
            !inst->model->set(w.substr(0, eq), w.substr(eq + 1)))
            return -1;
    }
    b.cv.notify_all();
    return 0;
}

void ivxsim_set_speedup(double factor)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    if (!std::isfinite(factor) || factor < 0) {
        std::fprintf(stderr, "ivxsim: speed-up %g ignored (must be a number >= 0)\n", factor);
        return;
    }
    b.set_speedup(factor);
    // Threads waiting on a time computed with the old factor must wake and compute it again.
    b.cv.notify_all();
}

// New faults are added to those already set, until the word "clear". Words work from left to
// right: "silent clear stuck" leaves just stuck. An unknown id, a departed instrument or a bad
// word gives -1.
int ivxsim_fault(int id, const char* faults)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    Instrument* inst = find_present(id);
    if (!inst)
        return -1;
    // Every word is checked before any takes effect, so a bad word changes nothing.
    Faults f = inst->faults;
    std::vector<std::pair<std::string, std::string>> model_words;
    bool depart_now = false;
    for (const std::string& w : words(faults)) {
        size_t eq = w.find('=');
        std::string key = w.substr(0, eq);
        std::string val = eq == std::string::npos ? "" : w.substr(eq + 1);
        bool has_val = eq != std::string::npos;
        long n = 0;
        // The comma form needs its own branch below, since parse_long refuses "5,3" as a whole.
        // "stall=5" sets a flag for 5, while "stall=5,3" stores a count of 3 for it.
        if (key == "stall" && has_val && parse_long(val, &n) && n >= 0 && n <= 255) {
            f.stall.set(static_cast<size_t>(n));
        } else if (key == "stall" && has_val && val.find(',') != std::string::npos) {
            const size_t comma = val.find(',');
            long count = 0;
            if (!parse_long(val.substr(0, comma), &n) || n < 0 || n > 255 ||
                !parse_long(val.substr(comma + 1), &count) || count < 1)
                return -1;
            f.stall_left[static_cast<uint8_t>(n)] = count;
        } else if (w == "fail_open") {
            f.fail_open = true;
        } else if (key == "fail_open" && has_val && parse_long(val, &n) && n >= 1) {
            f.fail_open_left = n;
        } else if (w == "fail_descriptor") {
            f.fail_descriptor = true;
        } else if (key == "refuse_submit" && val == "all") {
            f.refuse_all = true;
        } else if (w == "refuse_cancel") {
            f.refuse_cancel = true;
        } else if (key == "refuse_submit" && has_val && parse_long(val, &n) && n >= 1) {
            // Words count from 1 and the field from 0, so refuse_submit=1 stores 0. The status and
            // late_out words are converted the same way.
            f.refuse_submit = n - 1;
        } else if (key == "status" && has_val) {
            // For "status=3,STALL", status_after becomes 2 and status_value 4.
            size_t comma = val.find(',');
            int s = 0;
            if (comma == std::string::npos || !parse_long(val.substr(0, comma), &n) || n < 1 ||
                !parse_status(val.substr(comma + 1), &s))
                return -1;
            f.status_after = n - 1;
            f.status_value = s;
        } else if (key == "depart_after" && has_val && parse_long(val, &n) && n >= 0) {
            f.depart_after = n;
            // Departure waits until all words have been accepted. A later depart_after with a
            // count above 0 in the same call takes it back.
            depart_now = n == 0;
        } else if (w == "silent") {
            f.silent = true;
        } else if (w == "stuck") {
            f.stuck = true;
        } else if (key == "late_out" && has_val) {
            // late_out=N,MS: the Nth OUT submission from now reaches the instrument MS ms late.
            size_t comma = val.find(',');
            long ms = 0;
            if (comma == std::string::npos || !parse_long(val.substr(0, comma), &n) || n < 1 ||
                !parse_long(val.substr(comma + 1), &ms) || ms < 0 || ms > 60000)
                return -1;
            f.late_out_after = n - 1;
            f.late_out_ms = ms;
        } else if (key == "reply" && has_val) {
            // reply=REQUEST,VALUE,INDEX,HEX: every field checked, bytes at most 255.
            std::vector<std::string> parts;
            // Empty fields are kept, so the number of parts is the number of commas plus one.
            // After the last comma the length passed to substr is far too large, which substr cuts
            // to the rest of the text.
            for (size_t start = 0;;) {
                size_t comma = val.find(',', start);
                parts.push_back(val.substr(start, comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            uint64_t rq = 0, value = 0, index = 0;
            ScriptedReply reply;
            // The count is tested first, as the other tests index the parts.
            if (parts.size() != 4 || !parse_uint(parts[0], 0xFF, &rq) ||
                !parse_uint(parts[1], 0xFFFF, &value) || !parse_uint(parts[2], 0xFFFF, &index) ||
                !parse_hex(parts[3], &reply.bytes))
                return -1;
            reply.request = static_cast<uint8_t>(rq);
            reply.value = static_cast<uint16_t>(value);
            reply.index = static_cast<uint16_t>(index);
            // A later word for the same request replaces the earlier one.
            auto same =
                std::find_if(f.replies.begin(), f.replies.end(), [&](const ScriptedReply& r) {
                    return r.request == reply.request && r.value == reply.value &&
                           r.index == reply.index;
                });
            if (same != f.replies.end())
                *same = std::move(reply);
            else
                f.replies.push_back(std::move(reply));
        } else if ((key == "drop" || key == "drop_every") && has_val) {
            // Model::set acts at once, so these words are collected and passed on after the whole
            // text has been parsed.
            model_words.emplace_back(key, val);
        } else if (w == "clear") {
            f = Faults();
            depart_now = false;
            model_words.clear();
            model_words.emplace_back("drop", "off");
            model_words.emplace_back("drop_every", "off");
        } else {
            return -1;
        }
    }
    for (auto& mw : model_words)
        if (!inst->model->set(mw.first, mw.second) && mw.second != "off")
            return -1; // a model without dropped packets may ignore "clear" for them
    inst->faults = f;
    if (!f.stuck) {
        // Cancellations a stuck instrument held back are carried out now.
        for (TransferList* q : {&inst->queue_in, &inst->queue_out})
            for (TransferPriv* p = q->head; p;) {
                // The successor is read first, because p may no longer be linked, or exist, once
                // complete() has run.
                TransferPriv* nx = p->next;
                if (p->cancel_asked)
                    complete(p, LIBUSB_TRANSFER_CANCELLED, 0);
                p = nx;
            }
    }
    if (depart_now) {
        // The departure is carried out here, so the stored count is switched off.
        inst->faults.depart_after = -1;
        depart(*inst, true);
    }
    b.cv.notify_all();
    return 0;
}

// Returns the full length of the log without the terminator, however little was copied. With 10
// characters and len 4, three and a terminating zero are written and 10 is returned. A null buf
// just asks for the size. An unknown id reads as an empty log.
size_t ivxsim_log(int id, char* buf, size_t len)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    Instrument* inst = find(id);
    const std::string empty;
    const std::string& log = inst ? inst->log : empty;
    if (buf && len > 0) {
        size_t n = log.size() < len - 1 ? log.size() : len - 1;
        std::memcpy(buf, log.data(), n);
        buf[n] = 0;
    }
    return log.size();
}

void ivxsim_clear_log(int id)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    if (Instrument* inst = find(id))
        inst->log.clear();
}

unsigned ivxsim_frame(void)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    return b.time(Clock::now()).frame;
}

void ivxsim_set_frame(unsigned frame)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    int64_t ticks = static_cast<int64_t>(std::floor(b.paced(Clock::now()) * 8000.0));
    // Chooses the offset that makes time() give the wanted frame now. With 20000 ticks and frame
    // 100, the remainder of -19900 is -3516; adding 16384 makes it 12868, and 20000 + 12868 has
    // 100 in its low 14 bits. The second step is needed because a C++ remainder keeps the sign.
    b.frame_offset = ((static_cast<int64_t>(frame & 0x3fff) - ticks) % 16384 + 16384) % 16384;
}

double ivxsim_stream_start_us(int id)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    Instrument* inst = find(id);
    if (!inst)
        return -1;
    // Brings the stream up to the present moment before its start is read. A departed instrument
    // keeps the values it had.
    if (inst->present)
        follow_stream(*inst, b.time(Clock::now()));
    return inst->cursors.t0_us;
}

// Returns -1 for an unknown id, a null name or an unknown counter. The stream is brought up to now
// first, so the sample counts are current even if no transfer has run lately.
long ivxsim_counter(int id, const char* name)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    Instrument* inst = find(id);
    if (!inst || !name)
        return -1;
    if (inst->present)
        follow_stream(*inst, b.time(Clock::now()));
    if (!std::strcmp(name, "in_transfers"))
        return inst->in_transfers;
    if (!std::strcmp(name, "out_transfers"))
        return inst->out_transfers;
    if (!std::strcmp(name, "in_samples"))
        return static_cast<long>(inst->cursors.in);
    if (!std::strcmp(name, "out_samples"))
        return static_cast<long>(inst->cursors.out);
    if (!std::strcmp(name, "in_flight"))
        return inst->in_flight;
    // Counts both data queues; waiting control transfers are not included.
    if (!std::strcmp(name, "held"))
        return static_cast<long>(inst->queue_in.size + inst->queue_out.size);
    if (!std::strcmp(name, "out_held"))
        return static_cast<long>(inst->model->out_held());
    return -1;
}

// Reads what was driven on channel 0 or 1, also for a departed instrument, whose model the
// registry keeps.
long ivxsim_output(int id, unsigned channel, unsigned long long first, float* values, int* modes,
                   size_t n)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    Instrument* inst = find(id);
    if (!inst || channel > 1)
        return -1;
    return static_cast<long>(inst->model->driven.read(channel, first, n, values, modes));
}

// Arms one failure: the next libusb_init returns this code and clears it. Passing 0 disarms it.
void ivxsim_fail_init(int code)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    b.fail_init = code;
}

// Gives the level last set through libusb_set_debug or libusb_set_option, or -1 after a reset with
// none set since.
int ivxsim_debug_level(void)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    return b.debug_level;
}

} // extern "C"
