// measure --publish: each reading as a message to an MQTT broker. The reading only puts its
// message on a queue; a thread of its own sends them, holds them (up to a bound) while the broker
// is away and sends them again when it is back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleet.h"

namespace tavrin::tool {

class Publisher {
  public:
    virtual ~Publisher() = default;
    // The run's facts, retained on .../run; once before the first reading, again at the end.
    virtual void run(const RunMessage& run) = 0;
    virtual void reading(const ReadingMessage& reading) = 0;
    // Waits (up to the drain time-out, or until interrupted() says so) for the broker to take
    // what is queued, says the station is offline and disconnects. The summary's lines go to
    // *lines; false when a reading was dropped or could not be delivered.
    virtual bool finish(std::vector<std::string>* lines,
                        const std::function<bool()>& interrupted) = 0;
};

// Connects before the run measures anything: nullptr and a sentence in *error when the broker
// cannot be reached or refuses the connection.
std::unique_ptr<Publisher> connect_publisher(const PublishOptions& options, std::string* error);

}  // namespace tavrin::tool
