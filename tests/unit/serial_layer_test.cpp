/*
 * Exercises the serial layer directly, below the meter protocol, on scripted ports. Bytes are
 * queued with scripted::arrive or scripted::reply, read back through the layer, and each outcome
 * is confirmed with last_error. Further tests cover how a port number is turned into a device name
 * and what the trace hook reports. Some of them change environment variables or install a hook,
 * both of which outlive a call, so they undo this before they end.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "line_fixture.h"
#include "serial/serial.h"
#include "tavrin_serial.h"

namespace {

namespace serial = tavrin::serial;

// An empty value removes the variable.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
    // An empty value already removes the variable on Windows, so no separate branch is needed.
    _putenv_s(name, value);
#else
    // Here setenv with an empty value would leave the variable defined, so removal needs its own
    // call.
    if (value[0] == '\0') {
        ::unsetenv(name);
    } else {
        ::setenv(name, value, 1);
    }
#endif
}

class SerialLayerTest : public LineTest {
  protected:
    // The port is opened through the serial layer itself, without an instrument. The assertion
    // stops a test whose port did not open.
    void SetUp() override {
        LineTest::SetUp();
        serial::open_config(kPort, "", 9600, 0, 8, 1, 512, 512);
        ASSERT_EQ(serial::last_error(), 0);
    }
};

// Stopping at the terminator consumes it without counting it: the first read returns 3 and the
// next one starts at 'd'. Stopping at the count takes 4 of the 5 letters and leaves 'h' and the
// terminator for later reads.
TEST_F(SerialLayerTest, ReadTermStopsAtTheTerminatorOrTheCount) {
    // The literal is split because a hex escape takes in every hex digit that follows, and "def"
    // would become part of \x03.
    scripted::arrive(kPort,
                     "abc\x03"
                     "defgh\x03");
    char buffer[8] = {};
    EXPECT_EQ(serial::read_term(kPort, buffer, 8, ETX), 3);
    EXPECT_EQ(serial::last_error(), 0);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(serial::read_term(kPort, buffer, 4, ETX), 4);
    EXPECT_EQ(std::string(buffer, 4), "defg");
    EXPECT_EQ(serial::read_byte(kPort), 'h');
    EXPECT_EQ(serial::read_byte(kPort), ETX) << "the terminator was not consumed by the count stop";
}

// The count alone does not show that the text is incomplete. A caller has to look at last_error
// after read_term, while read_byte also returns the code in place of a byte.
TEST_F(SerialLayerTest, ATimeOutInsideReadTermKeepsWhatArrived) {
    scripted::arrive(kPort, "par");
    char buffer[8] = {};
    EXPECT_EQ(serial::read_term(kPort, buffer, 8, ETX), 3);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_TIMEOUT);
    EXPECT_EQ(serial::read_byte(kPort), TAVRIN_SERIAL_TIMEOUT);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_TIMEOUT);
}

// Only "x" has been taken when the flush comes, so "yz" must be gone and the next read times out.
TEST_F(SerialLayerTest, FlushDropsBufferedBytes) {
    scripted::arrive(kPort, "xyz");
    EXPECT_EQ(serial::read_byte(kPort), 'x');
    serial::flush_input(kPort);
    EXPECT_EQ(serial::read_byte(kPort), TAVRIN_SERIAL_TIMEOUT);
}

// Ports 0, 9 and -1 do not exist, while port 2 exists but has not been opened, and the two
// situations have different codes. Every operation has to set last_error itself.
TEST_F(SerialLayerTest, PortsThatAreNoneOrClosedFail) {
    const struct {
        int port;
        int code;
    } cases[] = {{0, TAVRIN_SERIAL_UNKNOWN_PORT},
                 {9, TAVRIN_SERIAL_UNKNOWN_PORT},
                 {-1, TAVRIN_SERIAL_UNKNOWN_PORT},
                 {2, TAVRIN_SERIAL_NOT_OPEN}};
    for (const auto& c : cases) {
        char buffer[4];
        serial::write(c.port, "x", 1);
        EXPECT_EQ(serial::last_error(), c.code) << c.port;
        serial::read_byte(c.port);
        EXPECT_EQ(serial::last_error(), c.code);
        serial::read_term(c.port, buffer, 4, ETX);
        EXPECT_EQ(serial::last_error(), c.code);
        serial::set_timeout(c.port, 1.0);
        EXPECT_EQ(serial::last_error(), c.code);
        serial::flush_input(c.port);
        EXPECT_EQ(serial::last_error(), c.code);
    }
    // Opening is tested apart from the loop, because for port 2 it would be a legitimate call.
    serial::open_config(0, "", 9600, 0, 8, 1, 512, 512);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_UNKNOWN_PORT);
}

// A name set by tavrin_serial_set_device comes before the environment variable, and that comes
// before the built-in name. Setting an empty or null name withdraws the first, so the variable
// shows through again.
TEST_F(SerialLayerTest, PortNamesFollowTheirPrecedence) {
    set_env("TAVRIN_COM3", "");
    EXPECT_STREQ(serial::device_name(3), "scripted:3");
    set_env("TAVRIN_COM3", "/dev/ttyUSB7");
    EXPECT_STREQ(serial::device_name(3), "/dev/ttyUSB7");
    EXPECT_EQ(tavrin_serial_set_device(3, "/dev/pts/9"), 0);
    EXPECT_STREQ(serial::device_name(3), "/dev/pts/9");
    EXPECT_EQ(tavrin_serial_set_device(3, ""), 0);
    EXPECT_STREQ(serial::device_name(3), "/dev/ttyUSB7");
    EXPECT_EQ(tavrin_serial_set_device(3, nullptr), 0);
    set_env("TAVRIN_COM3", "");
    EXPECT_STREQ(serial::device_name(3), "scripted:3");

    EXPECT_EQ(tavrin_serial_set_device(0, "/dev/null"), TAVRIN_SERIAL_UNKNOWN_PORT);
    EXPECT_EQ(tavrin_serial_set_device(9, "/dev/null"), TAVRIN_SERIAL_UNKNOWN_PORT);
    EXPECT_EQ(tavrin_serial_set_device(3, std::string(600, 'x').c_str()), TAVRIN_SERIAL_BAD_NAME);
    EXPECT_EQ(serial::device_name(0), nullptr);

    // A name too long for the layer is refused, never replaced by the default device.
    const std::string long_name(512, 'x');
    set_env("TAVRIN_COM3", long_name.c_str());
    int code = 0;
    EXPECT_EQ(serial::device_name(3, &code), nullptr);
    EXPECT_EQ(code, TAVRIN_SERIAL_BAD_NAME);
    EXPECT_EQ(tavrin_serial_device_name(3, nullptr, 0), TAVRIN_SERIAL_BAD_NAME);
    serial::open_config(3, "", 9600, 0, 8, 1, 512, 512);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_BAD_NAME);
    EXPECT_FALSE(scripted::is_open(3));
    // One character shorter than the refused name above, which fixes the limit from both sides.
    set_env("TAVRIN_COM3", std::string(511, 'x').c_str());
    serial::open_config(3, "", 9600, 0, 8, 1, 512, 512);
    EXPECT_EQ(serial::last_error(), 0) << "the longest name that fits";
    // The environment belongs to the whole process, so the variable would otherwise reach later
    // tests.
    set_env("TAVRIN_COM3", "");
}

TEST_F(SerialLayerTest, NetworkNamesNeedANetworkTransport) {
    // The scheme is the same in any letter case; the scripted build has no network transport.
    for (const char* name : {"tcp://127.0.0.1:1", "TCP://127.0.0.1:1", "Rfc2217://host:1"}) {
        EXPECT_EQ(tavrin_serial_set_device(4, name), 0);
        serial::open_config(4, "", 9600, 0, 8, 1, 512, 512);
        EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_BAD_NAME) << name;
        EXPECT_FALSE(scripted::is_open(4)) << name << " opened as a platform port";
    }
    // Withdraws the network name again, so port 4 is not left with a name that cannot be opened
    // here.
    tavrin_serial_set_device(4, nullptr);
}

struct Traced {
    serial::Direction direction;
    std::string bytes;
};

// The context pointer is the vector given to set_trace. The bytes come with a count and no
// terminator, so they are copied into a string of that length.
void record(void* context, int /*port*/, serial::Direction direction, const std::uint8_t* bytes,
            std::size_t count, std::int64_t /*time_ns*/) {
    static_cast<std::vector<Traced>*>(context)->push_back(
        {direction, std::string(reinterpret_cast<const char*>(bytes), count)});
}

// Input is traced as it arrives and not as it is consumed: reading the single byte 'o' records
// "old", and the flush then records the unread "ld" as discarded. With the written "hi" and the
// ACK that makes four entries.
TEST_F(SerialLayerTest, TheTraceHookSeesBothDirectionsAndDiscards) {
    std::vector<Traced> seen;
    serial::set_trace(record, &seen);
    scripted::arrive(kPort, "old");
    EXPECT_EQ(serial::read_byte(kPort), 'o');
    serial::flush_input(kPort);
    scripted::reply(kPort, "\x06");
    serial::write(kPort, "hi", 2);
    EXPECT_EQ(serial::read_byte(kPort), ACK);
    // The hook holds a pointer to the local vector, so it has to be removed before the vector goes
    // out of scope.
    serial::set_trace(nullptr, nullptr);
    // A fatal assertion, because the lines below index these entries.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].direction, serial::Direction::kIn);
    EXPECT_EQ(seen[0].bytes, "old");
    EXPECT_EQ(seen[1].direction, serial::Direction::kDiscard);
    EXPECT_EQ(seen[1].bytes, "ld");
    EXPECT_EQ(seen[2].direction, serial::Direction::kOut);
    EXPECT_EQ(seen[2].bytes, "hi");
    EXPECT_EQ(seen[3].bytes, "\x06");
}

}  // namespace
