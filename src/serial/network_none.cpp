#include "serial/backend.h"

namespace tavrin::serial {

// This build has no network transport: network names do not open.
const Backend* network_backend(const char* /*device*/) {
    return nullptr;
}

}  // namespace tavrin::serial
