// The instrument table's operations and the argument range checks.
#pragma once

#include <cstdint>

namespace tavrin {

// Sets every slot 1..15 free on the first call; later calls change nothing.
void tavrin_setup_tables();

// 0 when min <= value <= max; otherwise the driver status becomes code and the result is -1.
int tavrin_check_int(int32_t value, int32_t min, int32_t max, int32_t code);
// As tavrin_check_int on doubles; a value that is not a number fails.
int tavrin_check_real(double value, double min, double max, int32_t code);

// The slot of the address pair on this port (or the lowest free one) with its port open, the open bounded by
// the time-out the port is about to get: 1..15, or -1 with the driver status holding 220 or the
// serial layer's code.
int tavrin_alloc_instrument(int32_t COMPort, int32_t baudRate, double timeout_seconds,
                            int32_t groupAddress, int32_t userAddress);
// Closes the slot's port and frees the slot. Other slots on that port keep it (closed) as theirs.
void tavrin_release_instrument(int32_t instrumentID);
// -1 with the driver status 232 when the slot is free, 0 when it is in use.
int tavrin_instrument_free(int32_t instrumentID);

// The slot's fields; instrumentID must lie in 0..15.
int32_t tavrin_instrument_port(int32_t instrumentID);
int32_t tavrin_instrument_group(int32_t instrumentID);
int32_t tavrin_instrument_device(int32_t instrumentID);

}  // namespace tavrin
