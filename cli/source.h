// Where a run's readings come from: the meter, the simulated one, or a replay of a recording of
// either. One wording for the terminal, the CSV's source column and the published messages.
#pragma once

#include <string>

namespace tavrin::tool {

struct ReadingSource {
    bool simulated = false;  // the simulated meter, or a recording made with it
    bool replayed = false;   // a replay:// recording

    // "meter", "simulated", "replay:meter" or "replay:simulated".
    std::string label() const {
        const std::string meter = simulated ? "simulated" : "meter";
        return replayed ? "replay:" + meter : meter;
    }
    // What follows a line on the terminal: "", "  [simulated]", "  [replay]" or
    // "  [replay, simulated]".
    std::string mark() const {
        if (replayed) return simulated ? "  [replay, simulated]" : "  [replay]";
        return simulated ? "  [simulated]" : "";
    }
};

}  // namespace tavrin::tool
