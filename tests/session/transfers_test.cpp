// The transfer pool on the virtual bus: allocation and its fields, failed(), the messages
// and results of cancel(), and that clearing, re-allocating or destroying a pool with
// transfers in flight drains them first (the bus aborts on freeing a transfer it holds, so
// surviving is the proof). Also the constrain clamp.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal.hpp"
#include "ivxsim.h"

namespace {

using ivx::Transfers;
using ::testing::ElementsAreArray;

// The driver's part as the pool expects it: lower num_active in the callback, and free a
// transfer whose pool gave up on it (user data null).
struct Owner {
    Transfers* pool = nullptr;
    std::vector<int> statuses;
};

void LIBUSB_CALL completion(libusb_transfer* t)
{
    if (!t->user_data) {
        libusb_free_transfer(t);
        return;
    }
    auto* owner = static_cast<Owner*>(t->user_data);
    owner->pool->num_active--;
    owner->statuses.push_back(t->status);
}

class Pool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ivxsim_reset();
        id = ivxsim_add("wren serial=POOL");
        ASSERT_EQ(libusb_init(&ctx), 0);
        libusb_device** list;
        ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
        ASSERT_EQ(libusb_open(list[0], &handle), 0);
        libusb_free_device_list(list, 1);
        // Interface 0 in alternate setting 1 accepts bulk transfers; with no stream running
        // they stay in flight until cancelled.
        ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
        ASSERT_EQ(libusb_set_interface_alt_setting(handle, 0, 1), 0);
    }
    void TearDown() override
    {
        pool.reset();
        libusb_close(handle);
        libusb_exit(ctx);
        ivxsim_reset();
    }

    Transfers& make(unsigned count)
    {
        pool = std::make_unique<Transfers>();
        pool->m_ctx = ctx;
        owner.pool = pool.get();
        pool->alloc(count, handle, 0x81, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, completion, &owner);
        pool->num_active = 0;
        return *pool;
    }
    void submit_all()
    {
        for (libusb_transfer* t : *pool) {
            ASSERT_EQ(libusb_submit_transfer(t), 0);
            pool->num_active++;
        }
    }
    void handle_events_for(int ms)
    {
        timeval tv{0, ms * 1000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }

    int id = 0;
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    std::unique_ptr<Transfers> pool;
    Owner owner;
};

TEST_F(Pool, AllocZeroLeavesAnEmptyPool)
{
    Transfers& p = make(0);
    EXPECT_EQ(p.size(), 0u);
    EXPECT_TRUE(p.begin() == p.end());
    EXPECT_EQ(p.cancel(), 0);
}

TEST_F(Pool, AllocFillsEveryTransferAndASecondAllocReplacesTheBatch)
{
    Transfers& p = make(3);
    ASSERT_EQ(p.size(), 3u);
    for (libusb_transfer* t : p) {
        EXPECT_EQ(t->dev_handle, handle);
        EXPECT_EQ(t->flags, LIBUSB_TRANSFER_FREE_BUFFER);
        EXPECT_EQ(t->endpoint, 0x81);
        EXPECT_EQ(t->type, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(t->timeout, 0u);
        EXPECT_EQ(t->length, 512);
        EXPECT_EQ(t->callback, &completion);
        EXPECT_EQ(t->user_data, &owner);
        EXPECT_NE(t->buffer, nullptr);
    }
    p.alloc(5, handle, 0x02, LIBUSB_TRANSFER_TYPE_BULK, 64, 100, completion, &owner);
    EXPECT_EQ(p.size(), 5u);
    for (libusb_transfer* t : p)
        EXPECT_EQ(t->endpoint, 0x02);
}

TEST_F(Pool, CancelWithAtMostOneActiveCancelsAndPrintsNothing)
{
    for (int active : {0, 1}) {
        Transfers& p = make(4);
        p.num_active = active;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(p.cancel(), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "num_active " << active;
        p.num_active = 0;
    }
}

TEST_F(Pool, CancelWithEightInFlightAnnouncesEachCancellation)
{
    Transfers& p = make(8);
    submit_all();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(p.cancel(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::string expected;
    for (int i = 0; i < 8; i++)
        expected += "num_active before cancel: 8\n"; // nobody handles events meanwhile
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    for (int i = 0; i < 100 && p.num_active != 0; i++)
        handle_events_for(10);
    EXPECT_EQ(p.num_active, 0);
    EXPECT_EQ(owner.statuses, std::vector<int>(8, LIBUSB_TRANSFER_CANCELLED));
}

// Idle transfers among those in flight (libusb answers them with LIBUSB_ERROR_NOT_FOUND)
// neither stop the walk nor count as a failure, and the last transfer in flight is
// cancelled too; nothing reaches the standard output, where a script's data goes.
TEST_F(Pool, CancelReachesEveryTransferInFlightPastIdleOnes)
{
    struct Case {
        std::vector<bool> in_flight;
        const char* lines; // standard error
    } cases[] = {
        // The line comes before every call while the count is above 1, and nobody handles
        // events meanwhile.
        {{false, true, false, true},
         "num_active before cancel: 2\nnum_active before cancel: 2\n"
         "num_active before cancel: 2\nnum_active before cancel: 2\n"},
        {{false, false, true}, ""},
        {{true}, ""},
    };
    for (const Case& c : cases) {
        Transfers& p = make(static_cast<unsigned>(c.in_flight.size()));
        owner.statuses.clear();
        size_t submitted = 0;
        for (size_t k = 0; k < c.in_flight.size(); ++k) {
            if (!c.in_flight[k])
                continue;
            ASSERT_EQ(libusb_submit_transfer(p.m_transfers[k]), 0);
            p.num_active++;
            ++submitted;
        }
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(p.cancel(), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
        for (int i = 0; i < 100 && p.num_active != 0; i++)
            handle_events_for(10);
        EXPECT_EQ(p.num_active, 0);
        EXPECT_EQ(owner.statuses, std::vector<int>(submitted, LIBUSB_TRANSFER_CANCELLED));
    }
}

// A cancellation libusb refuses is reported on standard error, never on the standard output
// where a script's data goes, and the walk goes on to the others; the first failure is the
// result. The transfers stay in flight until a later cancel succeeds.
TEST_F(Pool, RefusedCancellationIsReportedOnStandardErrorAndTheWalkGoesOn)
{
    Transfers& p = make(3);
    submit_all();
    ASSERT_EQ(ivxsim_fault(id, "refuse_cancel"), 0);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(p.cancel(), LIBUSB_ERROR_IO);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::string expected;
    for (int i = 0; i < 3; i++)
        expected += "num_active before cancel: 3\ncanceled with status: LIBUSB_ERROR_IO\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(ivxsim_counter(id, "in_flight"), 3);

    ASSERT_EQ(ivxsim_fault(id, "clear"), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(p.cancel(), 0);
    ::testing::internal::GetCapturedStderr();
    for (int i = 0; i < 100 && p.num_active != 0; i++)
        handle_events_for(10);
    EXPECT_EQ(p.num_active, 0);
    EXPECT_EQ(owner.statuses, std::vector<int>(3, LIBUSB_TRANSFER_CANCELLED));
}

TEST_F(Pool, FailedFreesOnlyAMemberAndKeepsTheOthersInOrder)
{
    Transfers& p = make(4);
    std::vector<libusb_transfer*> before(p.begin(), p.end());

    libusb_transfer* foreign = libusb_alloc_transfer(0);
    p.failed(foreign);
    EXPECT_THAT(std::vector<libusb_transfer*>(p.begin(), p.end()), ElementsAreArray(before));
    libusb_free_transfer(foreign);

    p.failed(before[1]);
    EXPECT_THAT(std::vector<libusb_transfer*>(p.begin(), p.end()),
                ElementsAreArray({before[0], before[2], before[3]}));
}

enum class Release { clear, alloc, destroy };

const char* name_of(Release r)
{
    return r == Release::clear ? "Clear" : r == Release::alloc ? "Alloc" : "Destroy";
}

void PrintTo(Release r, std::ostream* os)
{
    *os << name_of(r);
}

class PoolInFlight : public Pool, public ::testing::WithParamInterface<Release> {};

TEST_P(PoolInFlight, DrainsBeforeFreeingAndWarnsOfNothing)
{
    make(4);
    submit_all();
    ::testing::internal::CaptureStderr();
    switch (GetParam()) {
    case Release::clear:
        pool->clear();
        EXPECT_EQ(pool->size(), 0u);
        break;
    case Release::alloc:
        pool->alloc(2, handle, 0x81, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, completion, &owner);
        EXPECT_EQ(pool->size(), 2u);
        break;
    case Release::destroy: pool.reset(); break;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(owner.statuses, std::vector<int>(4, LIBUSB_TRANSFER_CANCELLED));
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolInFlight,
                         ::testing::Values(Release::clear, Release::alloc, Release::destroy),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// Nobody delivers the completions in time: the pool leaves the transfers to the callback
// instead of freeing them, reports the count still outstanding and stays usable.
TEST_F(Pool, DrainThatRunsOutLeavesTheTransfersToTheirCallback)
{
    Transfers& p = make(4);
    submit_all();
    std::vector<libusb_transfer*> given_up(p.begin(), p.end());
    // No context: waits for an event thread that does not exist.
    EXPECT_EQ(p.drain(nullptr, 30), 4);
    // A fresh batch of the same shape takes their place; the count is the owner's to reset.
    ASSERT_EQ(p.size(), 4u);
    for (libusb_transfer* t : p) {
        EXPECT_EQ(std::count(given_up.begin(), given_up.end(), t), 0);
        EXPECT_EQ(t->user_data, &owner);
        EXPECT_EQ(t->length, 512);
    }
    EXPECT_EQ(p.num_active, 4);
    for (int i = 0; i < 100 && ivxsim_counter(id, "in_flight") != 0; i++)
        handle_events_for(10); // the last to come back frees the batch (LeakSanitizer checks)
    EXPECT_EQ(ivxsim_counter(id, "in_flight"), 0);
    EXPECT_TRUE(owner.statuses.empty());
    ::testing::internal::CaptureStderr();
    p.clear();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "num_active after free: 4\n");
    p.num_active = 0;
}

struct ClampCase {
    float val, lo, hi, expected;
};

TEST(Constrain, UpperBoundFirstThenLowerAndNaNUnchanged)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ClampCase cases[] = {
        {5.5f, 0, 5, 5}, {-1, 0, 5, 0}, {5, 0, 5, 5}, {2.5f, 0, 5, 2.5f}, {3, 4, 2, 4},
    };
    for (const ClampCase& c : cases)
        EXPECT_EQ(ivx::constrain(c.val, c.lo, c.hi), c.expected)
            << c.val << " in " << c.lo << ".." << c.hi;
    EXPECT_TRUE(std::isnan(ivx::constrain(nan, 0, 5)));
}

} // namespace
