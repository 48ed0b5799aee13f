// The codes tavrin_meas_read can return once its arguments have passed: success and the
// failures of the line and of the meter's answers. Fuzz targets and the soak check every result
// against this list.
#pragma once

#include "tavrin.h"

namespace tavrin::test {

inline bool is_meas_read_code(int rc) {
    switch (rc) {
        case TAVRIN_OK:
        case TAVRIN_ERR_WRITE:
        case TAVRIN_ERR_READ:
        case TAVRIN_ERR_RETRIES:
        case TAVRIN_ERR_REFUSED:
        case TAVRIN_ERR_NOT_MEASURING:
        case TAVRIN_ERR_OVERRANGE:
        case TAVRIN_ERR_RANGE:
        case TAVRIN_ERR_BAD_ANSWER:
            return true;
        default:
            return false;
    }
}

}  // namespace tavrin::test
