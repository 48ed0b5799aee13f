#include "api/api.h"
#include "serial/serial.h"
#include "table/driver.h"
#include "table/table.h"

namespace tavrin {
namespace {

constexpr int32_t kMaxRetries = 5;

// The seven range checks in argument order; the first failing one decides. -1 on failure.
int tavrin_check_open_arguments(int COMPort, int baudRate, double timeout_seconds, int blockCheck,
                                int groupAddress, int userAddress, int resetDevice) {
    if (tavrin_check_int(COMPort, 1, 8, TAVRIN_ERR_ARG1) != 0 ||
        tavrin_check_int(baudRate, 1200, 19200, TAVRIN_ERR_ARG2) != 0 ||
        tavrin_check_real(timeout_seconds, 0.0, 72000.0, TAVRIN_ERR_ARG3) != 0 ||
        tavrin_check_int(blockCheck, 0, 1, TAVRIN_ERR_ARG4) != 0 ||
        tavrin_check_int(groupAddress, 0, 15, TAVRIN_ERR_ARG5) != 0 ||
        tavrin_check_int(userAddress, 0, 15, TAVRIN_ERR_ARG6) != 0 ||
        tavrin_check_int(resetDevice, 0, 1, TAVRIN_ERR_ARG7) != 0) {
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace tavrin

extern "C" {

TAVRIN_API int TAVRIN_CALL tavrin_init(int COMPort, int baudRate, double timeout_seconds,
                                       int blockCheck, int groupAddress, int userAddress,
                                       int resetDevice, int* instrumentID) {
    using namespace tavrin;
    status() = TAVRIN_OK;
    tavrin_setup_tables();
    if (tavrin_check_open_arguments(COMPort, baudRate, timeout_seconds, blockCheck, groupAddress,
                                    userAddress, resetDevice) != 0) {
        return status();
    }
    if (instrumentID == nullptr) {
        status() = TAVRIN_ERR_ARG8;
        return status();
    }
    const int slot =
        tavrin_alloc_instrument(COMPort, baudRate, timeout_seconds, groupAddress, userAddress);
    if (slot < 0) return status();

    serial::set_timeout(COMPort, timeout_seconds);
    // Returned as it is, not kept in the driver status; the slot stays in use with its port open.
    if (const int timeout_error = serial::last_error()) return timeout_error;

    link().max_retries = kMaxRetries;
    link().block_check = blockCheck;
    if (resetDevice == 1 && tavrin_send_text(slot, "*RST") != TAVRIN_OK) return status();
    *instrumentID = slot;
    return status();
}

TAVRIN_API int TAVRIN_CALL tavrin_close(int instrumentID) {
    using namespace tavrin;
    status() = TAVRIN_OK;
    if (tavrin_check_int(instrumentID, 1, TAVRIN_MAX_INSTR - 1, TAVRIN_ERR_ARG1) != 0) {
        return status();
    }
    if (tavrin_instrument_free(instrumentID) != 0) return status();
    tavrin_release_instrument(instrumentID);
    return status();
}

}  // extern "C"
