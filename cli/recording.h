// What a recording (--record) says about itself in its comment lines: the meter's identity and
// the source it was made with, and how many readings it holds. The tool reads them before a
// replay; the events themselves are the library's (replay://).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::tool {

struct RecordingNotes {
    std::string path;
    std::string identity;          // "# identity: ..."; "" in a recording without one
    std::string source;            // "# source: meter|simulated"; "" without one
    std::string meter;             // "# meter: ...": what the recording tool talked to
    std::optional<long> readings;  // "# end: N readings"
    bool ended = false;            // any "# end:" line: the conversation is whole

    // Made with the simulated meter: as its source says; without one (an older recording) as
    // its identity or its meter line says.
    bool simulated() const;
};

// The file that a replay:// device name plays, without "?paced"; nullopt for another name.
std::optional<std::string> replay_file(std::string_view device);
// True for a replay:// name that keeps the recorded pace ("?paced").
bool replay_paced(std::string_view device);

// The notes of the recording at path; nullopt when it is not a regular file that can be read
// (the library then refuses it with its reason).
std::optional<RecordingNotes> read_recording_notes(const std::string& path);

// A comment line's text from outside (the meter's identity) as the recording keeps it: control
// characters and bytes beyond ASCII by name, as the trace shows them.
std::string recorded_text(std::string_view text);

}  // namespace tavrin::tool
