// measure --publish: each reading as a message to an MQTT broker. The reading only puts its
// message on a queue; a thread of its own sends them, holds them (up to a bound) while the broker
// is away and sends them again when it is back. The collector says on .../stored what its
// database holds: the station keeps each reading until it is confirmed so, sends again the ones
// the collector lacks, and at its end waits for the confirmation of the last.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker_url.h"
#include "message_format.h"

namespace tavrin::fleet {

// What --publish and its company say: the broker, the names in the topics, the buffer, the end.
struct PublishOptions {
    BrokerOptions broker;
    std::string station;  // default: the host name
    std::string meter;    // default: from the meter the run talks to
    // Readings kept until the collector confirms them stored (or, with no collector, for one
    // that may come): those the broker has not taken yet among them.
    long buffer = 100000;
    // Seconds the end of a run waits in all: for the broker to take the last readings, then for
    // the collector to confirm them stored (when one is known to serve the station).
    double end_timeout = 30.0;
    bool confirm = false;  // a run whose readings are not all confirmed stored fails
};

class Publisher {
  public:
    virtual ~Publisher() = default;
    // The run's facts, retained on .../run; once before the first reading, again at the end.
    virtual void run(const RunMessage& run) = 0;
    virtual void reading(const ReadingMessage& reading) = 0;
    // Waits (up to the end time-out, or until interrupted() says so) for the broker to take
    // what is queued and, when a collector has answered on the station's stored topic or
    // options.confirm asks for it, for the collector to confirm every reading stored; then says
    // the station is offline and disconnects. The summary's lines go to *lines; false when a
    // reading was dropped or could not be delivered, or with options.confirm not confirmed.
    virtual bool finish(std::vector<std::string>* lines,
                        const std::function<bool()>& interrupted) = 0;
    // After finish() returned false: what failed, as a sentence.
    virtual std::string failure() const = 0;
};

// Connects before the run measures anything: nullptr and a sentence in *error when the broker
// cannot be reached or refuses the connection.
std::unique_ptr<Publisher> connect_publisher(const PublishOptions& options, std::string* error);

}  // namespace tavrin::fleet
