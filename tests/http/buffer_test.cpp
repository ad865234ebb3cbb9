#include "http/buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

using http::Buffer;
using http::BufferPool;

// Takes `count` buffers from the pool, each given room for a partial request.
std::vector<std::unique_ptr<Buffer>> take(BufferPool &pool, std::size_t count) {
    std::vector<std::unique_ptr<Buffer>> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(pool.acquire());
        (void)out.back()->space(5000);
    }
    return out;
}

void giveBack(BufferPool &pool, std::vector<std::unique_ptr<Buffer>> &buffers) {
    for (auto &buffer : buffers) {
        pool.release(std::move(buffer));
    }
    buffers.clear();
}

TEST(BufferPool, aBurstIsGivenBackWithinTwoTicksOfQuiet) {
    BufferPool pool;
    auto burst = take(pool, 100);
    giveBack(pool, burst);
    EXPECT_EQ(pool.pooled(), 100U);
    EXPECT_TRUE(pool.spare());
    // The tick the burst happened in still counts as its need; the quiet one after does not.
    EXPECT_EQ(pool.trim(), 0U);
    EXPECT_EQ(pool.pooled(), 100U);
    EXPECT_GE(pool.trim(), 100U * 5000);
    EXPECT_EQ(pool.pooled(), 0U);
    EXPECT_FALSE(pool.spare());
    EXPECT_EQ(pool.trim(), 0U);
}

TEST(BufferPool, steadyTrafficKeepsItsBuffersAcrossTicks) {
    BufferPool pool;
    std::set<const Buffer *> first;
    auto batch = take(pool, 10);
    for (const auto &buffer : batch) {
        first.insert(buffer.get());
    }
    giveBack(pool, batch);
    for (int tick = 0; tick < 5; ++tick) {
        (void)pool.trim();
        EXPECT_EQ(pool.pooled(), 10U) << "tick " << tick;
        batch = take(pool, 10);
        for (const auto &buffer : batch) {
            EXPECT_TRUE(first.contains(buffer.get())) << "tick " << tick << ": a new buffer";
        }
        giveBack(pool, batch);
    }
}

TEST(BufferPool, buffersStillOutAreNotCountedAsSpare) {
    BufferPool pool;
    auto held = take(pool, 5);
    auto done = take(pool, 3);
    giveBack(pool, done);
    // Eight were out at once and five still are: three free ones are this tick's need.
    EXPECT_EQ(pool.trim(), 0U);
    EXPECT_EQ(pool.pooled(), 3U);
    EXPECT_GT(pool.trim(), 0U);
    EXPECT_EQ(pool.pooled(), 0U);
    EXPECT_EQ(pool.inUse(), 5U);
    EXPECT_FALSE(pool.spare());
    giveBack(pool, held);
    EXPECT_EQ(pool.inUse(), 0U);
    EXPECT_TRUE(pool.spare());
}

} // namespace
