// A serial line for tests: it records every operation and byte per port and plays the meter's
// replies from a script. Each reply is released onto the line by the next write on its port, so
// the discard at the start of an exchange cannot remove it. A read with nothing left to deliver
// times out at once, without waiting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::serial::scripted {

struct Event {
    enum class Kind { kOpen, kClose, kFlush, kWrite, kReadTimeout } kind;
    std::string bytes;  // kWrite: the bytes written
    int baud = 0;       // kOpen
};

// Closes every port and forgets all scripts, records and injected failures.
void reset();

// Queues bytes that the next write on the port releases onto the line (empty: the write gets no
// reply, and the next read times out).
void reply(int port, std::string_view bytes);
// Bytes already on the line, before any write.
void arrive(int port, std::string_view bytes);

// The next open, write or read on the port fails with code (a negative TAVRIN_SERIAL_* value).
void fail_next_open(int port, int code);
void fail_next_write(int port, int code);
void fail_next_read(int port, int code);

// Every byte written to the port since the last reset, in order.
const std::string& written(int port);
void clear_written(int port);
const std::vector<Event>& events(int port);
int count(int port, Event::Kind kind);
// Bytes on the line that nobody has read, and replies not yet released.
std::string unread(int port);
std::size_t queued_replies(int port);
bool is_open(int port);
int baud(int port);

}  // namespace tavrin::serial::scripted
