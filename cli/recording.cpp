#include "recording.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "identity.h"
#include "trace.h"

namespace tavrin::tool {
namespace {

constexpr std::string_view kReplayScheme = "replay://";
constexpr std::string_view kPaced = "?paced";

bool has_replay_scheme(std::string_view device) {
    if (device.size() < kReplayScheme.size()) return false;
    for (std::size_t i = 0; i < kReplayScheme.size(); ++i) {
        const char c = device[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kReplayScheme[i]) {
            return false;
        }
    }
    return true;
}

// The caller must have matched the prefix already; substr throws on a line shorter than it.
std::string_view after(std::string_view line, std::string_view prefix) {
    return line.substr(prefix.size());
}

void note_line(RecordingNotes& notes, std::string_view line) {
    constexpr std::string_view kIdentity = "# identity: ";
    constexpr std::string_view kSource = "# source: ";
    constexpr std::string_view kMeter = "# meter: ";
    constexpr std::string_view kEnd = "# end:";
    // The first value that is not empty wins for identity, source and meter; for the end line a
    // later valid count replaces an earlier one.
    if (line.starts_with(kIdentity) && notes.identity.empty()) {
        notes.identity = after(line, kIdentity);
    } else if (line.starts_with(kSource) && notes.source.empty()) {
        notes.source = after(line, kSource);
    } else if (line.starts_with(kMeter) && notes.meter.empty()) {
        notes.meter = after(line, kMeter);
    } else if (line.starts_with(kEnd)) {
        notes.ended = true;
        const std::string count(after(line, kEnd));
        long readings = 0;
        char word[16] = "";
        // " 12 readings" stores 12 and " 1 reading" stores 1. Any other text still marks the
        // recording as ended but leaves the count alone.
        if (std::sscanf(count.c_str(), " %ld %15s", &readings, word) == 2 && readings >= 0 &&
            std::string_view(word).starts_with("reading")) {
            notes.readings = readings;
        }
    }
}

}  // namespace

bool RecordingNotes::simulated() const {
    // A source line decides alone; identity and meter are consulted only without one.
    if (!source.empty()) return source == "simulated";
    return is_simulated_identity(identity) || meter.starts_with("the simulated meter");
}

std::optional<std::string> replay_file(std::string_view device) {
    if (!has_replay_scheme(device)) return std::nullopt;
    std::string_view path = device.substr(kReplayScheme.size());
    if (path.ends_with(kPaced)) path.remove_suffix(kPaced.size());
    return std::string(path);
}

bool replay_paced(std::string_view device) {
    return has_replay_scheme(device) && device.ends_with(kPaced);
}

std::optional<RecordingNotes> read_recording_notes(const std::string& path) {
    struct stat st {};
    // A FIFO or a device would hold the read: only a regular file is read.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    RecordingNotes notes;
    notes.path = path;
    for (std::string line; std::getline(in, line);) {
        // A carriage return left in place would end up in the value, and a source of "simulated"
        // would no longer compare equal.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("#")) note_line(notes, line);
    }
    return notes;
}

std::string recorded_text(std::string_view text) {
    std::string out;
    for (const char c : text)
        out += byte_name(static_cast<std::uint8_t>(c));
    return out;
}

}  // namespace tavrin::tool
