// The call-back ties' bounds: asks kept at most 256 and 60 s each, one
// ask per tie, one tie per connection and per low id.
#include "net/callbackties.h"

#include <gtest/gtest.h>

#include "tests/support/stub_connections.h"

namespace {

int64_t nowMs = 0;
int64_t scriptedNow() { return nowMs; }

class CallbackTiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        nowMs = 0;
        ties_.setClock(&scriptedNow);
    }
    CallbackTies ties_;
    vxtest::StubConnection a_, b_;
};

TEST_F(CallbackTiesTest, OnlyLowIdsOtherThanZeroAreAsked) {
    for (uint32_t id : {0u, 0x01000000u, 0x0100007fu}) ties_.asked(id);
    EXPECT_EQ(0u, ties_.askCount());
    ties_.asked(0x00FFFFFF);
    ties_.asked(0x00FFFFFF);  // asked again: renewed, not doubled
    EXPECT_EQ(1u, ties_.askCount());
    EXPECT_FALSE(ties_.tie(&a_, 0));
    EXPECT_FALSE(ties_.tie(nullptr, 0x00FFFFFF));
}

TEST_F(CallbackTiesTest, AtTheBoundTheOldestAskGoes) {
    for (uint32_t id = 1; id <= CallbackTies::kMaxAsks + 1; ++id) ties_.asked(id);
    EXPECT_EQ(CallbackTies::kMaxAsks, ties_.askCount());
    EXPECT_FALSE(ties_.tie(&a_, 1));
    EXPECT_TRUE(ties_.tie(&a_, 2));
    EXPECT_TRUE(ties_.tie(&b_, CallbackTies::kMaxAsks + 1));
}

TEST_F(CallbackTiesTest, ARenewedAskCountsFromItsLatestTime) {
    ties_.asked(7);
    nowMs = 50000;
    ties_.asked(7);
    nowMs = 50000 + CallbackTies::kAskMs - 1;
    EXPECT_TRUE(ties_.tie(&a_, 7));
}

TEST_F(CallbackTiesTest, ALowIdAndAConnectionHoldOneTieEach) {
    ties_.asked(5);
    ties_.asked(6);
    ASSERT_TRUE(ties_.tie(&a_, 5));
    ASSERT_TRUE(ties_.tie(&a_, 6));  // the connection's newer tie replaces its older one
    EXPECT_EQ(6u, ties_.tiedId(&a_));
    EXPECT_EQ(nullptr, ties_.tiedTo(5));
    ties_.asked(6);
    ASSERT_TRUE(ties_.tie(&b_, 6));  // the low id's newer connection wins
    EXPECT_EQ(&b_, ties_.tiedTo(6));
    EXPECT_EQ(0u, ties_.tiedId(&a_));
    EXPECT_EQ(1u, ties_.tieCount());
    ties_.forget(&b_);
    EXPECT_EQ(0u, ties_.tieCount());
}

}  // namespace
