#include "table/driver.h"

namespace tavrin {
namespace {

// Every slot counts as free from load on, before the table set-up has run.
constexpr Driver loaded_state() {
    Driver d{};
    d.table.group.fill(-1);
    d.table.device.fill(-1);
    return d;
}

constinit Driver instance = loaded_state();

}  // namespace

Driver& driver() {
    return instance;
}
int32_t& status() {
    return instance.status;
}
InstrumentTable& table() {
    return instance.table;
}
LinkState& link() {
    return instance.link;
}
WorkingBuffers& buffers() {
    return instance.buffers;
}

void tavrin_reset_driver() {
    instance = loaded_state();
}

}  // namespace tavrin
