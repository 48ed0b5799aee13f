#include "scpi.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "output.h"
#include "tavrin.h"

namespace tavrin::tool {
namespace {

// The meter's queue holds a few entries; more than this many means it does not empty.
constexpr int kMostErrors = 32;

// The entries of the meter's error queue up to "0,..." (no error); false when a query failed.
bool read_error_queue(const MeterSession& session, std::vector<std::string>* errors) {
    for (int i = 0; i < kMostErrors; ++i) {
        std::array<char, MAX_BYTE> buffer{};
        std::snprintf(buffer.data(), buffer.size(), "SYST:ERR?");
        if (const int rc = tavrin_receive_scpi(session.id(), buffer.data(), buffer.data());
            rc != 0) {
            session.report("query \"SYST:ERR?\"", rc);
            return false;
        }
        char* end = nullptr;
        const long code = std::strtol(buffer.data(), &end, 10);
        if (end != buffer.data() && code == 0) return true;
        errors->emplace_back(buffer.data());
    }
    return true;
}

}  // namespace

int run_scpi(const MeterOptions& meter, const ScpiOptions& options, std::int64_t start_ns) {
    MeterSession session(meter, start_ns);
    if (const int rc = session.open(); rc != 0) {
        session.report("opening the meter", rc);
        return 1;
    }
    const std::string& message = options.message;
    // What an earlier command left in the queue is read first, so that it is not blamed on this
    // one.
    std::vector<std::string> earlier;
    if (options.check_errors && !read_error_queue(session, &earlier)) {
        session.note("# end: scpi");
        session.close();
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
    }
    // A port that failed, or a meter that was never reached, has no queue to read.
    const bool reachable = rc >= 0 && rc != TAVRIN_ERR_WRITE;
    std::vector<std::string> errors;
    const bool queue_read =
        !options.check_errors || !reachable || read_error_queue(session, &errors);
    // Nothing extra is asked: an answer that is the simulated meter's identity says it.
    if (rc == 0 && query) session.learn_answer(buffer.data());
    session.note(std::string("# source: ") + (session.simulated() ? "simulated" : "meter"));
    session.note("# end: scpi");
    session.close();
    for (const std::string& error : earlier) {
        std::fprintf(stderr, "tavrin: %s: before \"%s\" the meter's queue already held: %s\n",
                     session.where().c_str(), message.c_str(), error.c_str());
    }
    for (const std::string& error : errors) {
        std::fprintf(stderr, "tavrin: %s: after \"%s\" the meter reports: %s\n",
                     session.where().c_str(), message.c_str(), error.c_str());
    }
    CheckedOutput out(stdout, "stdout");
    if (rc == 0 && query && !out.line(buffer.data() + session.source().mark())) {
        std::fprintf(stderr, "tavrin: %s\n", out.failure().c_str());
        return 1;
    }
    if (session.record_failed()) {
        std::fprintf(stderr, "tavrin: %s\n", session.record_failure().c_str());
        return 1;
    }
    return rc == 0 && queue_read && errors.empty() && earlier.empty() ? 0 : 1;
}

}  // namespace tavrin::tool
