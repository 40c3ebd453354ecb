/*
 * Tests Deliveries, a per-window count of outstanding deliveries with a limit. reserve(label,
 * wait) takes a slot and returns a token that is false when it fails. finish gives back that one
 * slot, release gives back all of a window's slots, and close wakes any waiter and refuses further
 * reservations. A 100 ms timeout shows that a thread is still blocked, and the 5 s bound checks
 * that it was let go.
 */
#include "shell/deliveries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace morvo::shell {
namespace {

using namespace std::chrono_literals;

TEST(Deliveries, AnEmitterWaitsAtTheLimitUntilASlotIsGivenBack) {
    Deliveries d(2);
    const auto first = d.reserve("pet", true);
    ASSERT_TRUE(first && d.reserve("pet", true));
    // The window loop itself never waits: it would wait for itself.
    EXPECT_TRUE(d.reserve("pet", false));
    EXPECT_EQ(d.pending(), 3u);

    auto waiting = std::async(std::launch::async, [&] { return d.reserve("pet", true); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    // Finishing one slot leaves 3 − 1 = 2 pending, which is still at the limit.
    d.finish(*first);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);  // still at the limit
    // Releasing pet drops every pet slot, so the waiter can reserve.
    d.release("pet");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

TEST(Deliveries, APageThatWentAwayGivesBackOnlyItsOwnSlots) {
    Deliveries d(8);
    const auto pet = d.reserve("pet", true);
    const auto walk = d.reserve("walk", true);
    ASSERT_TRUE(pet && walk);
    d.release("pet");
    EXPECT_EQ(d.pending(), 1u);
    // The late completion of a delivery given back already frees nothing else.
    d.finish(*pet);
    EXPECT_EQ(d.pending(), 1u);
    d.finish(*walk);
    EXPECT_EQ(d.pending(), 0u);
}

TEST(Deliveries, ClosingLetsAWaitingEmitterGoAndGivesNoMoreSlots) {
    Deliveries d(1);
    ASSERT_TRUE(d.reserve("pet", true));
    auto waiting = std::async(std::launch::async, [&] { return d.reserve("pet", true); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    d.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    // After close, even a reserve that would not wait fails.
    EXPECT_FALSE(d.reserve("walk", false));
}

}  // namespace
}  // namespace morvo::shell
