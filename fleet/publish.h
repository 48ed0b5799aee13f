// measure --publish: each reading as a message to an MQTT broker. The reading only puts its
// message on a queue; a thread of its own sends them, holds them (up to a bound) while the broker
// is away and sends them again when it is back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker_url.h"
#include "message_format.h"

namespace tavrin::fleet {

// What --publish and its company say: the broker, the names in the topics, the buffer.
struct PublishOptions {
    BrokerOptions broker;
    std::string station;          // default: the host name
    std::string meter;            // default: from the meter the run talks to
    long buffer = 10000;          // readings kept while the broker is away
    double drain_timeout = 30.0;  // seconds the end of a run waits for the last ones to go out
};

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

}  // namespace tavrin::fleet
