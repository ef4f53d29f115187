// Event handling and hotplug on the virtual bus, with real threads: callbacks run on the
// thread that handles events, one handler at a time; a synchronous call waits for another
// handler or handles events itself; interrupts, closes, timeouts and *completed end a call;
// hotplug events arrive only inside event handling, filtered and deregistrable.
#include "sim_fixture.hpp"

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>

using namespace simtest;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An asynchronous control request: the bus answers it at submission, so only its callback
// is left for event handling.
struct AsyncControl {
    // The object owns the transfer and the destructor frees it, so the transfer must have
    // completed before the object goes out of scope.
    libusb_transfer* t = libusb_alloc_transfer(0);
    // The setup packet takes 8 bytes and the reply lands behind it, so 16 bytes hold a request for
    // up to 8 bytes of data.
    unsigned char buf[LIBUSB_CONTROL_SETUP_SIZE + 8] = {0};
    AsyncControl(libusb_device_handle* h, libusb_transfer_cb_fn cb, void* user,
                 unsigned timeout = 100)
    {
        // The setup packet must be filled first: libusb_fill_control_transfer reads its length
        // field to set the transfer length, here 8 + 8 = 16.
        libusb_fill_control_setup(buf, 0xC0, rq_hello, 0, 0, 8);
        libusb_fill_control_transfer(t, h, buf, cb, user, timeout);
    }
    ~AsyncControl() { libusb_free_transfer(t); }
};

// One open instrument plus any number of background threads that handle events. A test that starts
// none is itself the sole handler, which several tests below depend on.
class SimEvents : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        id = add_test_model();
        h = open_first();
        ASSERT_NE(h, nullptr);
    }
    // Starts a thread that handles events until stop is set.
    void run_handler()
    {
        // The 20 ms time-out bounds how long a quiet handler takes to notice stop; without it
        // join() could block for as long as libusb's own default wait.
        handlers.emplace_back([this] {
            while (!stop) {
                timeval tv{0, 20000};
                libusb_handle_events_timeout(ctx, &tv);
            }
        });
    }
    void TearDown() override
    {
        // The flag has to be set before the joins, and the joins have to come before the base
        // teardown, because the threads still use ctx.
        stop = true;
        for (auto& t : handlers)
            t.join();
        SimTest::TearDown();
    }
    // Polls without handling events, so whatever done() waits for must be brought about by another
    // thread. The condition is tested once more after the 10 s limit, so success at the last
    // moment still counts.
    bool wait_for(const std::function<bool()>& done)
    {
        auto end = Clock::now() + 10s;
        while (!done() && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return done();
    }

    int id = 0;
    libusb_device_handle* h = nullptr;
    std::atomic<bool> stop{false};
    std::vector<std::thread> handlers;
};

// Streams through two competing handler threads: every callback runs on one of them, never
// two at once, and every transfer keeps its order.
TEST_F(SimEvents, CallbacksRunOnHandlingThreadsOneAtATime)
{
    ASSERT_EQ(vendor_out(h, rq_start, 1000), 0);
    struct Shared {
        std::atomic<int> inside{0}, completions{0};
        std::atomic<bool> overlap{false}, stopping{false};
        std::mutex lock;
        std::set<std::thread::id> threads;
    } s;
    // The counter goes up on entry and down before the transfer is resubmitted, so a value above 1
    // means that two callbacks overlapped. The 50 us sleep widens the window in which a second
    // handler could be caught inside.
    auto cb = [](libusb_transfer* t) {
        auto* s = static_cast<Shared*>(t->user_data);
        if (++s->inside > 1)
            s->overlap = true;
        {
            // The lock keeps the set intact even if callbacks do overlap, so that such a failure
            // shows up as the overlap flag and not as a crash.
            std::lock_guard<std::mutex> hold(s->lock);
            s->threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(50us);
        --s->inside;
        // The 400th completion is not resubmitted and sets stopping, after which the other
        // transfers run out one by one. They are still counted: with 8 transfers the total can
        // reach 407, hence the test for at least 400. A bad status also sets stopping, and then
        // the low count fails the test.
        if (t->status == LIBUSB_TRANSFER_COMPLETED && ++s->completions < 400 && !s->stopping)
            libusb_submit_transfer(t);
        else
            s->stopping = true;
    };
    std::vector<std::unique_ptr<Xfer>> xs;
    for (int k = 0; k < 4; ++k) {
        xs.push_back(std::make_unique<Xfer>(h, 0x02, 8 * int(out_pkt)));
        xs.push_back(std::make_unique<Xfer>(h, 0x81, 8 * int(in_pkt)));
    }
    for (auto& x : xs) {
        x->t->callback = cb;
        x->t->user_data = &s;
        ASSERT_EQ(libusb_submit_transfer(x->t), 0);
    }
    run_handler();
    run_handler();
    // The callbacks use s and the transfers, which are locals here, so it is not enough that the
    // stream is stopping: nothing may be left in flight either.
    ASSERT_TRUE(
        wait_for([&] { return s.stopping.load() && ivxsim_counter(id, "in_flight") == 0; }));
    stop = true;
    for (auto& t : handlers)
        t.join();
    // TearDown joins whatever is in the list, and joining a thread twice throws.
    handlers.clear();
    EXPECT_FALSE(s.overlap);
    EXPECT_GE(s.completions, 400);
    // This thread submitted and polled but handled no events, so no callback may have run on it.
    EXPECT_EQ(s.threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(ivxsim_counter(id, "in_samples"), ivxsim_counter(id, "in_transfers") * 16);
}

// Holds a callback at a known point. The callback sets entered and waits for released; the test
// does the reverse. Both directions share one condition variable, so each wait checks its own
// flag, and m guards all the fields.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::thread::id thread;
};

// One handler thread is parked inside a callback while a second callback is due. A synchronous
// call made now has to wait for that thread instead of running the second callback itself.
TEST_F(SimEvents, SyncCallWaitsForTheThreadHandlingEvents)
{
    Latch latch;
    // The handler thread gets stuck in this callback until the latch is released.
    AsyncControl blocker(
        h,
        [](libusb_transfer* t) {
            auto* l = static_cast<Latch*>(t->user_data);
            std::unique_lock<std::mutex> lk(l->m);
            l->entered = true;
            l->thread = std::this_thread::get_id();
            l->cv.notify_all();
            // Waiting gives up the mutex, which lets the test see entered and lets the releaser
            // set released while the callback is stuck here.
            l->cv.wait(lk, [l] { return l->released; });
        },
        &latch);
    ASSERT_EQ(libusb_submit_transfer(blocker.t), 0);
    run_handler();
    {
        std::unique_lock<std::mutex> lk(latch.m);
        // The synchronous call must not start before the handler is known to be stuck; otherwise
        // this thread could become the event handler itself and the test would prove nothing.
        ASSERT_TRUE(latch.cv.wait_for(lk, 10s, [&] { return latch.entered; }));
    }
    std::atomic<int> other_calls{0};
    std::thread::id other_thread;
    struct Other {
        std::atomic<int>* calls;
        std::thread::id* thread;
    } other{&other_calls, &other_thread};
    AsyncControl x(
        h,
        [](libusb_transfer* t) {
            auto* o = static_cast<Other*>(t->user_data);
            *o->thread = std::this_thread::get_id();
            // The thread id is stored before the atomic count goes up, so a reader that sees the
            // count at 1 also sees the id.
            ++*o->calls;
        },
        &other);
    ASSERT_EQ(libusb_submit_transfer(x.t), 0);

    // The moment is fixed before the call starts, so a call that returns sooner cannot have waited
    // for the handler. The call's own limit of 1000 ms leaves ample room after the 50 ms.
    auto released_at = Clock::now() + 50ms;
    std::thread releaser([&] {
        std::this_thread::sleep_until(released_at);
        std::lock_guard<std::mutex> lk(latch.m);
        latch.released = true;
        latch.cv.notify_all();
    });
    unsigned char buf[8];
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, buf, 8, 1000), 5);
    EXPECT_GE(Clock::now(), released_at); // it waited for the busy handler
    releaser.join();
    ASSERT_EQ(other_calls, 1);
    EXPECT_EQ(other_thread, latch.thread); // the handler thread ran the other callback
}

// No handler thread is started here, so the pending callback of x can only run inside the
// synchronous call, on this thread. That is also why plain variables are enough.
TEST_F(SimEvents, SyncCallHandlesEventsItselfWhenNobodyElseDoes)
{
    int calls = 0;
    std::thread::id thread;
    struct Seen {
        int* calls;
        std::thread::id* thread;
    } seen{&calls, &thread};
    AsyncControl x(
        h,
        [](libusb_transfer* t) {
            auto* s = static_cast<Seen*>(t->user_data);
            ++*s->calls;
            *s->thread = std::this_thread::get_id();
        },
        &seen);
    ASSERT_EQ(libusb_submit_transfer(x.t), 0);
    unsigned char buf[8];
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, buf, 8, 1000), 5);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(SimEvents, InterruptAndCloseWakeTheHandler)
{
    // A call to libusb_handle_events on a thread of its own. Each use below waits until a handler
    // is active, so that the wake-up meets a call already under way and not one yet to begin.
    auto handle_once = [this] {
        return std::async(std::launch::async, [this] { return libusb_handle_events(ctx); });
    };
    auto f = handle_once();
    ASSERT_TRUE(wait_for([&] { return libusb_event_handler_active(ctx) != 0; }));
    libusb_interrupt_event_handler(ctx);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);

    f = handle_once();
    ASSERT_TRUE(wait_for([&] { return libusb_event_handler_active(ctx) != 0; }));
    // Closing a handle must end the other thread's wait as well. The handle is invalid from here
    // on, so the fixture's list is emptied too.
    libusb_close(h);
    handles.clear();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
}

TEST_F(SimEvents, TimeoutAndCompletedFormsReturnWhenTheySay)
{
    timeval tv{0, 50000};
    auto t0 = Clock::now();
    EXPECT_EQ(libusb_handle_events_timeout(ctx, &tv), 0);
    EXPECT_GE(Clock::now() - t0, 50ms);
    // A negative microsecond count is refused as a bad argument, not taken as a time-out that has
    // already passed.
    timeval bad{0, -1};
    EXPECT_EQ(libusb_handle_events_timeout(ctx, &bad), LIBUSB_ERROR_INVALID_PARAM);

    // An early completion does not end a call that waits for *completed; the flag does.
    ASSERT_EQ(ivxsim_fault(id, "silent"), 0);
    // late is submitted while the instrument is silent, so only its 40 ms time-out can finish it.
    // soon is submitted after the fault is cleared and is answered at once. A call that returned
    // after soon would leave completed at 0; waiting for the flag gives 1 for both.
    int completed = 0;
    AsyncControl late(
        h, [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }, &completed,
        40); // times out after 40 ms
    ASSERT_EQ(libusb_submit_transfer(late.t), 0);
    ASSERT_EQ(ivxsim_fault(id, "clear"), 0);
    int early = 0;
    AsyncControl soon(
        h, [](libusb_transfer* t) { ++*static_cast<int*>(t->user_data); }, &early);
    ASSERT_EQ(libusb_submit_transfer(soon.t), 0);
    t0 = Clock::now();
    EXPECT_EQ(libusb_handle_events_completed(ctx, &completed), 0);
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(early, 1);
    EXPECT_EQ(late.t->status, LIBUSB_TRANSFER_TIMED_OUT);
}

// Callbacks that keep arriving do not hold a call past its time-out, whether it waits for a
// *completed that nobody sets or for nothing.
TEST_F(SimEvents, TimeOutHoldsWhileCallbacksKeepArriving)
{
    // go lets the callback resubmit itself; pending stays true while the transfer is in flight, so
    // the test knows when it may be freed.
    struct Loop {
        std::atomic<bool> go{true}, pending{true};
        std::atomic<long> rounds{0};
    } loop;
    AsyncControl again(
        h,
        [](libusb_transfer* t) {
            auto* l = static_cast<Loop*>(t->user_data);
            l->rounds++;
            // Resubmitting from inside the callback keeps a completion ready at nearly every
            // moment. Once go is false the submission is skipped and pending turns false; a
            // refused submission has the same effect.
            l->pending = l->go && libusb_submit_transfer(t) == 0;
        },
        &loop);
    ASSERT_EQ(libusb_submit_transfer(again.t), 0);
    // The first pass gives no flag, the second a flag that stays 0. Deleting the null pointer of
    // the first pass does nothing.
    for (int* completed : {static_cast<int*>(nullptr), new int(0)}) {
        timeval tv{0, 50000};
        auto t0 = Clock::now();
        long before = loop.rounds;
        // Without *completed a round that ran callbacks ends the call, as libusb's does;
        // with one, the call goes on until its time-out.
        for (int i = 0; i < 100000 && Clock::now() - t0 < 50ms; i++)
            EXPECT_EQ(libusb_handle_events_timeout_completed(ctx, &tv, completed), 0);
        EXPECT_LT(Clock::now() - t0, 2s);
        EXPECT_GT(loop.rounds.load(), before);
        delete completed;
    }
    // The transfer must come back before again is destroyed. The loop allows at most 500 rounds of
    // 20 ms, about 10 s, for the last callback to clear pending.
    loop.go = false;
    timeval tv{0, 20000};
    for (int i = 0; i < 500 && loop.pending; i++)
        libusb_handle_events_timeout(ctx, &tv);
    ASSERT_FALSE(loop.pending);
}

TEST_F(SimEvents, EventHandlingDoesNotNestInsideCallbacks)
{
    // The start value 1 means that the callback has not run: libusb_handle_events returns 0 or a
    // negative code. Both calls are made from inside a callback, where waiting for events would
    // mean waiting for itself.
    struct Nested {
        libusb_context* ctx;
        int events = 1, control = 1;
    } n{ctx};
    AsyncControl x(
        h,
        [](libusb_transfer* t) {
            auto* n = static_cast<Nested*>(t->user_data);
            n->events = libusb_handle_events(n->ctx);
            unsigned char buf[8];
            n->control = libusb_control_transfer(t->dev_handle, 0xC0, rq_hello, 0, 0, buf, 8, 100);
        },
        &n);
    ASSERT_EQ(libusb_submit_transfer(x.t), 0);
    ASSERT_TRUE(handle_until([&] { return n.events != 1; }));
    EXPECT_EQ(n.events, LIBUSB_ERROR_BUSY);
    EXPECT_EQ(n.control, LIBUSB_ERROR_BUSY);
}

// Records the hotplug events it receives. The registration carries a pointer to the object, so one
// static callback serves several recorders, each with its own result.
struct Hotplug {
    struct Event {
        libusb_hotplug_event event;
        uint16_t vid;
        std::thread::id thread;
    };
    std::vector<Event> events;
    int result = 0; // what the callback returns

    static int LIBUSB_CALL cb(libusb_context*, libusb_device* dev, libusb_hotplug_event event,
                              void* user)
    {
        auto* self = static_cast<Hotplug*>(user);
        // Zeroed so that a failed descriptor read is recorded as vendor 0 and not as a stray
        // value.
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(dev, &d);
        self->events.push_back({event, d.idVendor, std::this_thread::get_id()});
        return self->result;
    }
    // Takes the vendor as an int so that a test can also pass the match-any value and numbers
    // beyond 16 bits.
    int reg(libusb_context* ctx, int flags, int vendor,
            libusb_hotplug_callback_handle* handle = nullptr)
    {
        return libusb_hotplug_register_callback(
            ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, flags,
            vendor, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &Hotplug::cb, this, handle);
    }
};

TEST_F(SimTest, HotplugEventsArriveOnlyInsideEventHandling)
{
    Hotplug hp;
    ASSERT_EQ(hp.reg(ctx, 0, LIBUSB_HOTPLUG_MATCH_ANY), 0);
    int id = add_test_model("HOT", 0x1209);
    EXPECT_TRUE(hp.events.empty()); // not inside ivxsim_add
    ASSERT_TRUE(handle_until([&] { return hp.events.size() == 1; }));
    EXPECT_EQ(hp.events[0].event, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    EXPECT_EQ(hp.events[0].vid, 0x1209);
    EXPECT_EQ(hp.events[0].thread, std::this_thread::get_id());
    ASSERT_EQ(ivxsim_remove(id), 0);
    EXPECT_EQ(hp.events.size(), 1u); // not inside ivxsim_remove
    ASSERT_TRUE(handle_until([&] { return hp.events.size() == 2; }));
    EXPECT_EQ(hp.events[1].event, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
}

// With the enumerate flag the callback runs during registration itself, so the first event is
// there before any event handling.
TEST_F(SimTest, HotplugFiltersEnumeratesAndDeregisters)
{
    add_test_model("MATCH", 0x1209);
    add_test_model("OTHER", 0x2000);
    Hotplug hp;
    libusb_hotplug_callback_handle handle;
    ASSERT_EQ(hp.reg(ctx, LIBUSB_HOTPLUG_ENUMERATE, 0x1209, &handle), 0);
    ASSERT_EQ(hp.events.size(), 1u); // the matching instrument already present
    EXPECT_EQ(hp.events[0].vid, 0x1209);
    add_test_model("OTHER2", 0x2000);
    add_test_model("MATCH2", 0x1209);
    // A single call delivers what is pending. The non-matching instrument was added first, so a
    // filter that let it through would put 0x2000 in second place.
    timeval tv{0, 20000};
    libusb_handle_events_timeout(ctx, &tv);
    ASSERT_EQ(hp.events.size(), 2u);
    EXPECT_EQ(hp.events[1].vid, 0x1209);
    libusb_hotplug_deregister_callback(ctx, handle);
    add_test_model("MATCH3", 0x1209);
    libusb_handle_events_timeout(ctx, &tv);
    EXPECT_EQ(hp.events.size(), 2u);

    // A callback that returns 1 is deregistered after that call.
    Hotplug once;
    once.result = 1;
    // Registered without the enumerate flag, so the instruments already present are not reported.
    // A and B are both pending at the next call; the callback returns 1 for the first and must not
    // see the second.
    ASSERT_EQ(once.reg(ctx, 0, LIBUSB_HOTPLUG_MATCH_ANY), 0);
    add_test_model("A");
    add_test_model("B");
    libusb_handle_events_timeout(ctx, &tv);
    EXPECT_EQ(once.events.size(), 1u);

    EXPECT_EQ(libusb_hotplug_register_callback(ctx, 0, 0, -1, -1, -1, &Hotplug::cb, &hp, nullptr),
              LIBUSB_ERROR_INVALID_PARAM);
    // Vendor numbers have 16 bits, so 0x10000 is the first value out of range.
    EXPECT_EQ(hp.reg(ctx, 0, 0x10000), LIBUSB_ERROR_INVALID_PARAM);
}

} // namespace
