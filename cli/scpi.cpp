#include "scpi.h"

#include <array>
#include <cstdio>

#include "tavrin.h"

namespace tavrin::tool {

int run_scpi(const MeterOptions& meter, const std::string& message, std::int64_t start_ns) {
    MeterSession session(meter, start_ns);
    if (const int rc = session.open(); rc != 0) {
        session.report("opening the meter", rc);
        return 1;
    }
    // The driver takes writable MAX_BYTE buffers; message and answer may share one.
    std::array<char, MAX_BYTE> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%s", message.c_str());
    const bool query = !message.empty() && message.back() == '?';
    const int rc = query ? tavrin_receive_scpi(session.id(), buffer.data(), buffer.data())
                         : tavrin_send_scpi(session.id(), buffer.data());
    if (rc != 0) {
        session.report(query ? "query \"" + message + "\"" : "command \"" + message + "\"", rc);
        return 1;
    }
    if (query) std::printf("%s\n", buffer.data());
    return 0;
}

}  // namespace tavrin::tool
