#include "table/driver.h"
#include "table/table.h"

namespace tavrin {

int tavrin_check_int(int32_t value, int32_t min, int32_t max, int32_t code) {
    if (value >= min && value <= max) return 0;
    status() = code;
    return -1;
}

int tavrin_check_real(double value, double min, double max, int32_t code) {
    // Written so that a NaN, which compares false with everything, fails.
    if (value >= min && value <= max) return 0;
    status() = code;
    return -1;
}

}  // namespace tavrin
