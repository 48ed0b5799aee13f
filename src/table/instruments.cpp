#include "serial/serial.h"
#include "table/driver.h"
#include "table/table.h"

namespace tavrin {
namespace {

constexpr int32_t kFirstSlot = 1;
constexpr int32_t kLastSlot = TAVRIN_MAX_INSTR - 1;

// Line settings of every port the driver opens: no parity, 8 data bits, 1 stop bit, 512-byte
// input and output queues.
constexpr int kParityNone = 0;
constexpr int kDataBits = 8;
constexpr int kStopBits = 1;
constexpr int kQueueSize = 512;

bool slot_free(int32_t slot) {
    return table().group[slot] < 0 && table().device[slot] < 0;
}

void clear_slot(int32_t slot) {
    table().port[slot] = 0;
    table().group[slot] = -1;
    table().device[slot] = -1;
}

// The slot already holding the address pair on this port. The same pair on another port is
// another meter (two fixtures at the factory addresses): matching it would hand this open the
// other meter's ID and leave that meter's port open under nobody's slot.
int32_t find_pair(int32_t COMPort, int32_t groupAddress, int32_t userAddress) {
    for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (table().port[slot] == COMPort && table().group[slot] == groupAddress &&
            table().device[slot] == userAddress) {
            return slot;
        }
    }
    return -1;
}

int32_t find_free() {
    for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (slot_free(slot)) return slot;
    }
    return -1;
}

}  // namespace

void tavrin_setup_tables() {
    if (table().set_up != 0) return;
    for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot)
        clear_slot(slot);
    table().set_up = 1;
}

int tavrin_alloc_instrument(int32_t COMPort, int32_t baudRate, double timeout_seconds,
                            int32_t groupAddress, int32_t userAddress) {
    int32_t slot = find_pair(COMPort, groupAddress, userAddress);
    if (slot < 0) slot = find_free();
    if (slot < 0) {
        status() = TAVRIN_ERR_NO_SLOT;
        return -1;
    }
    table().port[slot] = COMPort;
    // The open is bounded by the caller's time-out as well.
    serial::preset_timeout(COMPort, timeout_seconds);
    serial::open_config(COMPort, "", baudRate, kParityNone, kDataBits, kStopBits, kQueueSize,
                        kQueueSize);
    const int open_error = serial::last_error();
    if (open_error != 0) {
        serial::close(COMPort);
        clear_slot(slot);  // a reused slot is freed as well
        status() = open_error;
        return -1;
    }
    table().group[slot] = groupAddress;
    table().device[slot] = userAddress;
    return slot;
}

void tavrin_release_instrument(int32_t instrumentID) {
    serial::close(table().port[instrumentID]);
    clear_slot(instrumentID);
}

int tavrin_instrument_free(int32_t instrumentID) {
    if (!slot_free(instrumentID)) return 0;
    status() = TAVRIN_ERR_NOT_OPEN;
    return -1;
}

int32_t tavrin_instrument_port(int32_t instrumentID) {
    return table().port[instrumentID];
}
int32_t tavrin_instrument_group(int32_t instrumentID) {
    return table().group[instrumentID];
}
int32_t tavrin_instrument_device(int32_t instrumentID) {
    return table().device[instrumentID];
}

}  // namespace tavrin
