// The low-latency request of the posix backend: on open it turns ASYNC_LOW_LATENCY on where the
// port has the serial flags (USB adapters), and close turns it off again if the open turned it
// on. A pseudo-terminal has no serial flags: there the open works and nothing is changed. What
// is asked of a port that has them is seen through a stand-in for the flags call.
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "serial/posix_serial_flags.h"
#include "serial/serial.h"
#include "tavrin_serial.h"

namespace {

namespace serial = tavrin::serial;
namespace posix = tavrin::serial::posix;

constexpr int kPort = 1;

// A port's serial flags as the stand-in keeps them, and every flags value set on it.
struct FakeFlags {
    bool supported = true;  // false: TIOCGSERIAL fails as on a pty
    bool settable = true;   // false: TIOCSSERIAL fails as for a port that refuses the change
    int flags = 0;
    std::vector<int> sets;
    std::vector<unsigned long> requests;
};
FakeFlags fake;

int fake_call(int /*fd*/, unsigned long request, serial_struct* info) {
    fake.requests.push_back(request);
    if (request == TIOCGSERIAL) {
        if (!fake.supported) {
            errno = ENOTTY;
            return -1;
        }
        *info = serial_struct{};
        info->flags = fake.flags;
        return 0;
    }
    fake.sets.push_back(info->flags);
    if (!fake.settable) {
        errno = EPERM;
        return -1;
    }
    fake.flags = info->flags;
    return 0;
}

// The kernel's call, with each request and its result noted.
std::vector<std::pair<unsigned long, int>> real_calls;
int recording_call(int fd, unsigned long request, serial_struct* info) {
    const int rc = ::ioctl(fd, request, info);
    real_calls.emplace_back(request, rc);
    return rc;
}

class LowLatency : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, name_, nullptr, nullptr), 0);
        ASSERT_EQ(tavrin_serial_set_device(kPort, name_), 0);
        fake = FakeFlags{};
        real_calls.clear();
    }
    void TearDown() override {
        serial::close(kPort);
        posix::set_serial_flags_call(nullptr);
        tavrin_serial_set_device(kPort, nullptr);
        ::close(slave_);
        ::close(master_);
    }
    static int open_port(int baud = 9600) {
        serial::open_config(kPort, "", baud, 0, 8, 1, 512, 512);
        return serial::last_error();
    }

    int master_ = -1;
    int slave_ = -1;
    char name_[128] = {};
};

TEST_F(LowLatency, OnAPtyTheOpenWorksAndNothingIsSet) {
    serial_struct info{};
    EXPECT_NE(::ioctl(slave_, TIOCGSERIAL, &info), 0) << "a pty with serial flags?";
    posix::set_serial_flags_call(recording_call);
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::close(kPort), 0);
    ASSERT_EQ(real_calls.size(), 1u);  // the one question, refused; no change asked, none undone
    EXPECT_EQ(real_calls[0].first, static_cast<unsigned long>(TIOCGSERIAL));
    EXPECT_NE(real_calls[0].second, 0);
}

struct FlagsCase {
    const char* name;
    bool supported;
    bool settable;
    int flags_before;
    std::vector<int> sets_on_open;
    std::vector<int> sets_on_close;
    int flags_after;
};

class LowLatencyFlags : public LowLatency, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(LowLatencyFlags, RequestedOnOpenAndUndoneOnClose) {
    const FlagsCase& c = GetParam();
    fake.supported = c.supported;
    fake.settable = c.settable;
    fake.flags = c.flags_before;
    posix::set_serial_flags_call(fake_call);
    ASSERT_EQ(open_port(), 0);  // whatever the flags call does, the port opens
    EXPECT_EQ(fake.sets, c.sets_on_open);
    fake.sets.clear();
    ASSERT_EQ(serial::close(kPort), 0);
    EXPECT_EQ(fake.sets, c.sets_on_close);
    EXPECT_EQ(fake.flags, c.flags_after);
}

constexpr int kLow = ASYNC_LOW_LATENCY;
constexpr int kOther = ASYNC_SKIP_TEST;  // a flag of the port's own that must stay as it is

INSTANTIATE_TEST_SUITE_P(
    Cases, LowLatencyFlags,
    ::testing::Values(
        FlagsCase{"OffTurnedOnThenOffAgain", true, true, kOther, {kOther | kLow}, {kOther}, kOther},
        FlagsCase{"OnAlreadyIsLeftOn", true, true, kOther | kLow, {}, {}, kOther | kLow},
        FlagsCase{"RefusedIsNotUndone", true, false, kOther, {kOther | kLow}, {}, kOther},
        FlagsCase{"UnsupportedChangesNothing", false, true, kOther, {}, {}, kOther}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LowLatency, ReopenAsksNoMoreAndCloseStillUndoes) {
    posix::set_serial_flags_call(fake_call);
    ASSERT_EQ(open_port(9600), 0);
    ASSERT_EQ(open_port(19200), 0);  // new settings on the open port
    EXPECT_EQ(fake.sets, std::vector<int>{kLow});
    ASSERT_EQ(serial::close(kPort), 0);
    EXPECT_EQ(fake.sets, (std::vector<int>{kLow, 0}));
    EXPECT_EQ(fake.flags, 0);
}

TEST_F(LowLatency, FlagsChangedWhileOpenKeepAllButTheOneTurnedOn) {
    posix::set_serial_flags_call(fake_call);
    ASSERT_EQ(open_port(), 0);
    fake.flags |= kOther;  // another program's change while the port is open
    ASSERT_EQ(serial::close(kPort), 0);
    EXPECT_EQ(fake.flags, kOther);
}

}  // namespace
