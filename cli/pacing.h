// When the readings of a series are due: on a grid of one every interval from the first. A
// reading that took longer than its slot lets the slots it overran go by, so readings are never
// taken back to back to make up for them.
#pragma once

#include <chrono>

namespace tavrin::tool {

template <typename TimePoint, typename Duration>
TimePoint next_slot(TimePoint due, Duration interval, TimePoint now) {
    due += interval;
    if (interval <= Duration::zero() || due >= now) return due;
    const auto missed = (now - due + interval - Duration(1)) / interval;  // rounded up
    return due + missed * interval;
}

}  // namespace tavrin::tool
