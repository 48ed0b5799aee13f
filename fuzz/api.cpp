// Fuzzes the open call, the pass-through and the other exported functions with arbitrary
// arguments, message lengths and contents, in any order, while the meter's replies, bytes already
// on a line, failures of the port and device names come from the input as well.
//
// Input: a sequence of operations, each an opcode byte followed by its arguments (see run_one).
// Message and name buffers are allocated at their exact size, so that AddressSanitizer sees any
// read or write past their end.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>

#include "fuzz_support.h"

namespace {

using fuzz::expect;
namespace scripted = fuzz::scripted;
constexpr char kCanary = '\x5A';
constexpr int kNoId = -777;
// Frames, NAK and ACK one call may write: up to eight exchanges of a hundred transmissions each.
constexpr int kMaxWritesPerCall = 8 * 100 + 8 * 7;

bool one_of(int rc, std::initializer_list<int> codes) {
    return std::ranges::any_of(codes, [rc](int c) { return rc == c; });
}

bool serial_code(int rc) {
    return rc <= TAVRIN_SERIAL_UNKNOWN_PORT && rc >= TAVRIN_SERIAL_REPLAY_END;
}

struct Totals {
    std::array<std::size_t, 9> events{};
    int opens = 0;
    int writes = 0;
};

Totals totals() {
    Totals t;
    for (int port = 1; port <= 8; ++port) {
        t.events[static_cast<std::size_t>(port)] = scripted::events(port).size();
        t.opens += scripted::count(port, scripted::Event::Kind::kOpen);
        t.writes += scripted::count(port, scripted::Event::Kind::kWrite);
    }
    return t;
}

// Every write since `before` is a well-formed frame or ACK/NAK, and there are not too many.
void expect_traffic(const Totals& before) {
    const bool block_check = tavrin::link().block_check == 1;
    int writes = 0;
    for (int port = 1; port <= 8; ++port)
        writes += fuzz::expect_host_writes(port, before.events[static_cast<std::size_t>(port)],
                                           block_check);
    expect(writes <= kMaxWritesPerCall, "one call wrote too much", writes);
}

// A NUL-terminated message of exactly the chunk's length (cut at its first NUL).
std::unique_ptr<char[]> message_from(const std::string& bytes, std::size_t capacity) {
    auto m = std::make_unique<char[]>(capacity);
    std::memcpy(m.get(), bytes.data(), bytes.size());
    m[bytes.size()] = '\0';
    return m;
}

void op_init(fuzz::Input& in) {
    const int port = in.small();
    const int baud = (in.u8() & 1) ? in.i32() : 1200 + in.u8() * 72;
    const double timeout = (in.u8() & 1) ? in.f64() : in.u8() / 10.0;
    const int block_check = in.small();
    const int group = in.small();
    const int device = in.small();
    const int reset = in.small();
    const bool null_id = (in.u8() & 1) != 0;
    int id = kNoId;
    const Totals before = totals();
    // device is the user address: the arguments are in the function's order.
    // NOLINTNEXTLINE(readability-suspicious-call-argument)
    const int rc = tavrin_init(port, baud, timeout, block_check, group, device, reset,
                               null_id ? nullptr : &id);
    expect(rc == 0 || (rc >= TAVRIN_ERR_ARG8 && rc <= TAVRIN_ERR_ARG1) || serial_code(rc) ||
               one_of(rc, {TAVRIN_ERR_NO_SLOT, TAVRIN_ERR_WRITE, TAVRIN_ERR_READ,
                           TAVRIN_ERR_RETRIES, TAVRIN_ERR_REFUSED, TAVRIN_ERR_BAD_ANSWER}),
           "init returned a code outside its catalogue", rc);
    if (rc == 0) {
        expect(null_id || (id >= 1 && id <= 15), "init handed out an ID outside 1..15", id);
    } else {
        expect(id == kNoId, "init wrote the ID on failure", rc);
    }
    if (rc < 0 && rc >= TAVRIN_ERR_ARG8) {
        const Totals after = totals();
        expect(after.opens == before.opens && after.writes == before.writes,
               "init opened or wrote after an argument failure", rc);
    }
    expect_traffic(before);
}

void op_close(fuzz::Input& in) {
    const int rc = tavrin_close(in.small());
    expect(one_of(rc, {0, TAVRIN_ERR_ARG1, TAVRIN_ERR_NOT_OPEN}), "close returned an unknown code",
           rc);
}

// The pass-through: a message of any length and content, the answer buffer separate or the same.
void op_scpi(fuzz::Input& in, bool query) {
    const int id = in.small();
    const std::uint8_t flags = in.u8();
    std::string text = in.long_chunk();
    text = text.substr(0, text.find('\0'));
    const bool same_buffer = query && (flags & 1) != 0 && text.size() < MAX_BYTE;
    auto message = message_from(text, same_buffer ? std::size_t{MAX_BYTE} : text.size() + 1);
    auto answer = std::make_unique<char[]>(MAX_BYTE);
    std::memset(answer.get(), kCanary, MAX_BYTE);
    char* message_arg = (flags & 2) ? nullptr : message.get();
    char* answer_arg = (flags & 4) ? nullptr : same_buffer ? message.get() : answer.get();
    // What the buffer the answer goes to holds before the call: it must hold it after a failure.
    const std::string before_answer(answer_arg ? answer_arg : "", answer_arg ? MAX_BYTE : 0);

    const bool check = tavrin::link().block_check == 1;
    const std::size_t limit = check ? 244 : 245;
    const Totals before = totals();
    const int rc = query ? tavrin_receive_scpi(id, message_arg, answer_arg)
                         : tavrin_send_scpi(id, message_arg);
    expect(one_of(rc, {0, TAVRIN_ERR_ARG1, TAVRIN_ERR_ARG2, TAVRIN_ERR_WRITE, TAVRIN_ERR_READ,
                       TAVRIN_ERR_RETRIES, TAVRIN_ERR_REFUSED}) ||
               (query && one_of(rc, {TAVRIN_ERR_ARG3, TAVRIN_ERR_BAD_ANSWER})),
           "pass-through returned a code outside its catalogue", rc);
    const bool id_ok = id >= 0 && id <= 15;
    const bool message_ok = message_arg != nullptr && text.size() <= limit;
    expect(id_ok || rc == TAVRIN_ERR_ARG1, "ID outside 0..15 not refused", id);
    expect(!id_ok || message_ok || rc == TAVRIN_ERR_ARG2, "NULL or over-long message not refused",
           static_cast<long long>(text.size()));
    expect(!query || !id_ok || !message_ok || answer_arg != nullptr || rc == TAVRIN_ERR_ARG3,
           "NULL answer buffer not refused", rc);
    if (rc < 0) {
        expect(totals().writes == before.writes, "argument failure, yet bytes were written", rc);
    }
    expect_traffic(before);
    if (!query || answer_arg == nullptr) return;
    if (rc != 0) {
        expect(std::memcmp(before_answer.data(), answer_arg, MAX_BYTE) == 0,
               "answer buffer written on failure", rc);
    } else {
        expect(std::memchr(answer_arg, '\0', MAX_BYTE) != nullptr, "answer not terminated");
    }
}

void op_measure(fuzz::Input& in) {
    const int which = in.u8() % 3;
    const int id = in.small();
    const std::uint8_t flags = in.u8();
    const Totals before = totals();
    if (which < 2) {
        const int rc = which == 0 ? tavrin_meas_start(id) : tavrin_meas_stop(id);
        expect(one_of(rc, {0, TAVRIN_ERR_ARG1, TAVRIN_ERR_WRITE, TAVRIN_ERR_READ,
                           TAVRIN_ERR_RETRIES, TAVRIN_ERR_REFUSED}),
               "start or stop returned a code outside its catalogue", rc);
        expect_traffic(before);
        return;
    }
    double value = 0.0;
    auto unit = std::make_unique<char[]>(5);
    const int rc =
        tavrin_meas_read(id, (flags & 1) ? nullptr : &value, (flags & 2) ? nullptr : unit.get());
    expect(rc == 0 || (rc >= TAVRIN_ERR_ARG3 && rc <= TAVRIN_ERR_ARG1) ||
               (rc >= TAVRIN_ERR_WRITE && rc <= TAVRIN_ERR_READ) ||
               (rc >= TAVRIN_ERR_RETRIES && rc <= TAVRIN_ERR_BAD_ANSWER),
           "read returned a code outside its catalogue", rc);
    if (rc < 0) expect(totals().writes == before.writes, "argument failure, yet bytes written", rc);
    expect_traffic(before);
}

// What the meter and the port do: replies, bytes already on the line, failures, device names.
void op_line(fuzz::Input& in) {
    const int what = in.u8() % 6;
    const int port = 1 + in.u8() % 8;
    switch (what) {
        case 0:
            scripted::reply(port, in.chunk());
            break;
        case 1:
            scripted::arrive(port, in.chunk());
            break;
        case 2:
        case 3:
        case 4: {
            const int code = TAVRIN_SERIAL_UNKNOWN_PORT - in.u8() % 14;
            if (what == 2) scripted::fail_next_open(port, code);
            if (what == 3) scripted::fail_next_write(port, code);
            if (what == 4) scripted::fail_next_read(port, code);
            break;
        }
        default: {
            std::string name = in.long_chunk();
            name = name.substr(0, name.find('\0'));
            auto exact = message_from(name, name.size() + 1);
            const int rc = tavrin_serial_set_device(port, name.empty() ? nullptr : exact.get());
            expect(rc == 0 || rc == TAVRIN_SERIAL_BAD_NAME, "set_device: unknown code", rc);
            break;
        }
    }
}

void run_one(fuzz::Input& in) {
    switch (in.u8() % 6) {
        case 0:
            op_init(in);
            break;
        case 1:
            op_close(in);
            break;
        case 2:
            op_scpi(in, false);
            break;
        case 3:
            op_scpi(in, true);
            break;
        case 4:
            op_measure(in);
            break;
        default:
            op_line(in);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reset_all();
    fuzz::Input in(data, size);
    while (!in.empty())
        run_one(in);
    return 0;
}
