// What the soak programs share: the clock they time reads by, the simulated meter they soak and
// the driver opened and measuring on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "tavrin_sim.h"

namespace soak_kit {

namespace sim = tavrin::sim;

inline constexpr int kPort = 1;
inline constexpr double kOhms = 0.012345;

inline double now_seconds() {
    return static_cast<double>(tavrin::serial::monotonic_ns()) / 1e9;
}

// One meter at 1:2 measuring kOhms, its faults drawn from seed.
inline sim::Options meter_options(std::uint64_t seed) {
    sim::Options options;
    options.addresses = {sim::Address{1, 2}};
    options.model.resistance = kOhms;
    options.seed = seed;
    return options;
}

// The driver opened at 1:2 on device (block check on) and measuring: the instrument, or minus
// the code of the call that failed.
inline int open_meter(const std::string& device, int baud, double timeout) {
    tavrin_serial_set_device(kPort, device.c_str());
    int id = 0;
    int rc = tavrin_init(kPort, baud, timeout, 1, 1, 2, 0, &id);
    if (rc == 0) rc = tavrin_meas_start(id);
    return rc == 0 ? id : -rc;
}

inline unsigned long long injected(const sim::FaultCounts& faults, sim::FaultKind kind) {
    return static_cast<unsigned long long>(faults[static_cast<std::size_t>(kind)]);
}

}  // namespace soak_kit
