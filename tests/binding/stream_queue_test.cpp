// libpyivx's stream queue without Python: a producer on the event thread's side appending
// instants value by value while a consumer takes and waits, the end of a stream (by the
// module, or by a run that failed), trims after a pause and the share of a paused script,
// and instants that never completed. Meant for ThreadSanitizer (label concurrency).
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_queue.hpp"

namespace {

using ivx::binding::Item;
using ivx::binding::QUEUE_LIMIT;
using ivx::binding::QUEUE_SPACE;
using ivx::binding::Stream;

// Instant i carries i, i + 0.25, i + 0.5 and i + 0.75 (exact in a float below 2^21).
void push_instant(Stream& s, unsigned i)
{
    for (unsigned k = 0; k < 4; k++)
        s.push_value(k, float(i) + 0.25f * k);
}

// The instant an item holds, or -1 when its values come from different instants.
long instant_of(const Item& item)
{
    const unsigned i = unsigned(item.v[0]);
    for (unsigned k = 0; k < 4; k++)
        if (item.v[k] != float(i) + 0.25f * k)
            return -1;
    return long(i);
}

std::vector<long> take_all(Stream& s, uint64_t id)
{
    std::vector<Item> batch(QUEUE_SPACE);
    std::vector<long> got;
    for (long r; (r = s.take(id, batch.data(), batch.size())) > 0;)
        for (long k = 0; k < r; k++)
            got.push_back(instant_of(batch[k]));
    return got;
}

class StreamQueue : public ::testing::Test {
protected:
    std::unique_ptr<Stream> s = std::make_unique<Stream>(); // a ring of QUEUE_SPACE items
};

// The producer appends as the event thread does; the consumer takes as a script's loop does,
// waiting when nothing is queued; the module ends the stream while both run. The consumer
// gets whole instants in order (those a full queue dropped are missing), then the end.
TEST_F(StreamQueue, ConsumerTakesWholeInstantsInOrderUntilTheModuleEndsTheStream)
{
    s->begin(1);
    s->started();
    const unsigned n = 300000;
    std::atomic<unsigned> pushed{0};
    std::thread producer([&] {
        for (unsigned i = 0; i < n; i++) {
            push_instant(*s, i);
            pushed.store(i + 1);
        }
    });
    std::thread module([&] {
        while (pushed.load() < n / 2)
            std::this_thread::yield();
        s->ending(1);
        s->ended(1, false); // the run was cancelled: not a failure
    });
    std::vector<Item> batch(QUEUE_SPACE);
    long last = -1, taken = 0, r = 1;
    bool in_order = true;
    while (r != 0) {
        s->enter_next(1);
        r = s->take(1, batch.data(), batch.size());
        if (r < 0)
            r = s->wait_and_take(1, batch.data(), batch.size(), 20, [] { return false; });
        for (long k = 0; k < r; k++) {
            const long i = instant_of(batch[k]);
            in_order = in_order && i > last;
            last = i;
        }
        taken += r > 0 ? r : 0;
    }
    producer.join();
    module.join();
    EXPECT_TRUE(in_order) << "an item out of order or mixing instants, after " << taken;
    EXPECT_GT(taken, 0);
    EXPECT_FALSE(s->take_failure(1));
    EXPECT_EQ(s->take(1, batch.data(), batch.size()), 0) << "the stream is over";
}

// A run that completed by itself failed: its iterator takes what is queued, raises once
// (take_failure), then stops; an iterator of an older stream takes nothing.
TEST_F(StreamQueue, ARunThatCompletedByItselfEndsTheStreamAsFailed)
{
    s->begin(7);
    s->started();
    for (unsigned i = 0; i < 10; i++)
        push_instant(*s, i);
    std::vector<Item> batch(QUEUE_SPACE);
    EXPECT_EQ(s->take(6, batch.data(), batch.size()), 0) << "an older stream's iterator";
    EXPECT_EQ(s->take(7, batch.data(), 4), 4);
    std::atomic<bool> completed{false};
    std::thread waiter([&] {
        long r;
        std::vector<Item> mine(QUEUE_SPACE);
        do // the six left, then waits until the run has completed: the end
            r = s->wait_and_take(7, mine.data(), mine.size(), 5, [&] { return completed.load(); });
        while (r != 0);
    });
    completed.store(true);
    waiter.join();
    EXPECT_TRUE(s->take_failure(7));
    EXPECT_FALSE(s->take_failure(7)) << "said once";
}

// A script that is not iterating gets QUEUE_LIMIT items kept for it; one that iterates may
// have QUEUE_SPACE queued, and back from a pause keeps the oldest QUEUE_LIMIT of them.
TEST_F(StreamQueue, APausedScriptKeepsTheOldestShareOfWhatCame)
{
    s->begin(1); // never given to a script that took from it: not iterating
    for (unsigned i = 0; i < QUEUE_LIMIT + 500; i++)
        push_instant(*s, i);
    std::vector<long> got = take_all(*s, 1);
    ASSERT_EQ(got.size(), QUEUE_LIMIT);
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), long(QUEUE_LIMIT) - 1);

    s->waiting.store(1); // a script waiting in next: the queue holds more than the limit
    for (unsigned i = 0; i < 3 * QUEUE_LIMIT; i++)
        push_instant(*s, 10000 + i);
    s->waiting.store(0);
    EXPECT_EQ(s->q.size(), 3 * QUEUE_LIMIT);
    s->last_next_ms.store(ivx::binding::now_ms() - 10 * ivx::binding::ITERATING_MS);
    s->enter_next(1); // back from a pause
    got = take_all(*s, 1);
    ASSERT_EQ(got.size(), QUEUE_LIMIT);
    EXPECT_EQ(got.front(), 10000);
    EXPECT_EQ(got.back(), 10000 + long(QUEUE_LIMIT) - 1);
}

// Only whole instants are queued: one whose values did not all come, or that an earlier run
// left unfinished, never pairs with values of another.
TEST_F(StreamQueue, AnInstantThatNeverCompletedIsDropped)
{
    s->begin(1);
    s->started();
    s->push_value(0, 99.0f); // a capture took the other signals: A only
    s->push_value(1, 99.25f);
    push_instant(*s, 1);
    s->push_value(0, 2.0f);
    s->push_value(1, 2.25f);
    s->push_value(2, 2.5f);
    s->forget_pending_instant(); // a new run starts
    s->push_value(3, 2.75f);
    push_instant(*s, 3);
    EXPECT_EQ(take_all(*s, 1), (std::vector<long>{1, 3}));
    push_instant(*s, 4);
    s->push_value(0, 5.0f);
    s->clear(); // the module empties the queues: the instant arriving goes too
    s->push_value(1, 5.25f);
    s->push_value(2, 5.5f);
    s->push_value(3, 5.75f);
    push_instant(*s, 6);
    EXPECT_EQ(take_all(*s, 1), (std::vector<long>{6}));
    s->ending(1);
    s->ended(1, false);
    EXPECT_EQ(take_all(*s, 1), std::vector<long>{});
}

} // namespace
