// The slot of the next reading: on the grid of the interval, never back to back after a slow one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "pacing.h"

namespace tavrin::tool {
namespace {

using std::chrono::milliseconds;
using Time = std::chrono::time_point<std::chrono::steady_clock, milliseconds>;

Time at(long ms) {
    return Time(milliseconds(ms));
}

TEST(Pacing, ALateReadingLetsTheSlotsItOverranGoBy) {
    const struct {
        long due, interval, now, next;
    } cases[] = {
        {0, 50, 10, 50},     // on time: the next slot
        {0, 50, 50, 50},     // ended just at the next slot
        {0, 50, 51, 100},    // overran one slot: that one is skipped
        {0, 50, 230, 250},   // overran four slots
        {0, 50, 250, 250},   // on a slot's edge
        {100, 0, 130, 100},  // no interval: no waiting at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_slot(at(c.due), milliseconds(c.interval), at(c.now)), at(c.next))
            << "due " << c.due << " interval " << c.interval << " now " << c.now;
    }
}

TEST(Pacing, ReadingsAfterASlowOneAreNeverCloserThanTheInterval) {
    // A series of readings, one of which takes 2.3 intervals.
    const milliseconds interval(50);
    Time due = at(0);
    Time previous_start = at(-50);
    Time previous_end = at(-50);
    for (int i = 0; i < 10; ++i) {
        const Time start = std::max(due, previous_end);  // a reading waits for its slot
        EXPECT_GE(start - previous_start, interval) << "reading " << i;
        previous_end = start + (i == 3 ? milliseconds(115) : milliseconds(5));
        due = next_slot(due, interval, previous_end);
        previous_start = start;
    }
}

}  // namespace
}  // namespace tavrin::tool
