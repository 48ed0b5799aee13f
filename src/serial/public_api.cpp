// The serial layer as the public header shows it: C types at the edge over the layer's own
// device_name(), set_trace() and last_detail().
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"

namespace tavrin::serial {
namespace {

// The public header states the port range on its own; changing only one side stops the build here,
// before callers see limits that differ from the layer's.
static_assert(TAVRIN_SERIAL_FIRST_PORT == kFirstPort && TAVRIN_SERIAL_LAST_PORT == kLastPort);

struct PublicTrace {
    tavrin_trace_callback callback = nullptr;
    void* context = nullptr;
};

PublicTrace& public_trace() {
    static PublicTrace instance;
    return instance;
}

// A value outside the enum leaves the switch and is reported as a discard.
tavrin_trace_direction public_direction(Direction direction) {
    switch (direction) {
        case Direction::kOut:
            return TAVRIN_TRACE_OUT;
        case Direction::kIn:
            return TAVRIN_TRACE_IN;
        case Direction::kDiscard:
            break;
    }
    return TAVRIN_TRACE_DISCARD;
}

// The layer's context goes unused because the caller's own pointer travels in public_trace().
void forward_trace(void* /*context*/, int port, Direction direction, const std::uint8_t* bytes,
                   std::size_t count, std::int64_t time_ns) {
    const PublicTrace& trace = public_trace();
    // Clearing the trace empties the pair before it removes this hook, so a call in between must
    // find nothing to do.
    if (trace.callback == nullptr) return;
    trace.callback(trace.context, port, public_direction(direction), bytes, count, time_ns);
}

}  // namespace
}  // namespace tavrin::serial

extern "C" TAVRIN_API int TAVRIN_CALL tavrin_serial_device_name(int port, char* name, int size) {
    int code = 0;
    const char* device = tavrin::serial::device_name(port, &code);
    if (device == nullptr) return code;
    // A null name is accepted with size 0, which asks for the length alone. The port was looked up
    // first, so a bad port is reported ahead of a bad buffer.
    if (name == nullptr && size != 0) return TAVRIN_ERR_ARG2;
    if (size < 0) return TAVRIN_ERR_ARG3;
    const std::size_t length = std::strlen(device);
    if (size > 0) {
        // One place is kept for the NUL: with size 4 and a name of 10 characters, 3 are copied and
        // 10 is returned, so a result of at least size tells the caller the name was cut.
        const std::size_t copied =
            length < static_cast<std::size_t>(size) ? length : static_cast<std::size_t>(size) - 1;
        std::memcpy(name, device, copied);
        name[copied] = '\0';
    }
    return static_cast<int>(length);
}

extern "C" TAVRIN_API void TAVRIN_CALL tavrin_serial_set_trace(tavrin_trace_callback callback,
                                                               void* context) {
    using namespace tavrin::serial;
    // Stored before the hook goes in, so the first forwarded call already finds its callback.
    public_trace() = PublicTrace{callback, context};
    if (callback != nullptr) {
        set_trace(&forward_trace, nullptr);
    } else {
        set_trace(nullptr, nullptr);
    }
}

extern "C" TAVRIN_API int TAVRIN_CALL tavrin_serial_last_detail(char* text, int size) {
    if (text != nullptr && size > 0)
        std::snprintf(text, static_cast<std::size_t>(size), "%s", tavrin::serial::last_detail());
    return tavrin::serial::last_error();
}
