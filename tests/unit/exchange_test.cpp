#include <string>
#include <vector>

#include "line_fixture.h"
#include "link/link.h"

namespace {

using Kind = scripted::Event::Kind;

class SelectTest : public LineTest {
  protected:
    // Sends a command while the meter gives these replies, one per transmission.
    int command(const std::vector<std::string>& replies) {
        for (const std::string& r : replies)
            scripted::reply(kPort, r);
        return tavrin_send_scpi(id_, const_cast<char*>("*CLS"));
    }
    static int transmissions() { return scripted::count(kPort, Kind::kWrite); }
    void SetUp() override {
        LineTest::SetUp();
        id_ = open(1);
    }
    int id_ = 0;
};

std::vector<std::string> times(int n, const std::string& reply) {
    return std::vector(n, reply);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kAck = wire::byte(ACK);
const std::string kNak = wire::byte(NAK);
const std::string kEot = wire::byte(EOT);

TEST_F(SelectTest, RepliesDecideTheResultAndTheNumberOfTransmissions) {
    const struct {
        const char* name;
        std::vector<std::string> replies;
        int result;
        int transmissions;
    } cases[] = {
        {"ACK", {kAck}, 0, 1},
        {"EOT refuses", {kEot}, TAVRIN_ERR_REFUSED, 1},
        {"silence", {""}, TAVRIN_ERR_READ, 1},
        {"five NAK then ACK", times(5, kNak) + std::vector{kAck}, 0, 6},
        {"six NAK", times(6, kNak), TAVRIN_ERR_RETRIES, 6},
        {"other bytes do not count",
         std::vector<std::string>{"x", kNak, wire::byte(STX), kNak, kNak, "?", kNak, kNak, kAck}, 0,
         9},
        {"the sixth NAK still ends it",
         std::vector<std::string>{"x"} + times(5, kNak) + std::vector<std::string>{"y", kNak},
         TAVRIN_ERR_RETRIES, 8},
        {"EOT after NAK", {kNak, kEot}, TAVRIN_ERR_REFUSED, 2},
        {"a hundred unexpected replies", times(100, "?"), TAVRIN_ERR_RETRIES, 100},
        {"ACK at the hundredth", times(99, "?") + std::vector{kAck}, 0, 100},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(command(c.replies), c.result) << c.name;
        EXPECT_EQ(transmissions(), c.transmissions) << c.name;
        EXPECT_EQ(tavrin::status(), c.result) << c.name;
    }
}

TEST_F(SelectTest, EveryTransmissionIsTheSameFrameAndTheQueueIsDiscardedOnce) {
    EXPECT_EQ(command({kNak, kNak, kAck}), 0);
    const std::string frame = wire::text_frame(kGroup, kDevice, "*CLS\n", true);
    EXPECT_EQ(written(), frame + frame + frame);
    EXPECT_EQ(scripted::count(kPort, Kind::kFlush), 1);
}

TEST_F(SelectTest, EachExchangeGetsTheFullRetries) {
    EXPECT_EQ(command(times(5, kNak) + std::vector{kAck}), 0);
    EXPECT_EQ(command(times(5, kNak) + std::vector{kAck}), 0);
}

TEST_F(SelectTest, BytesLeftFromBeforeAreDiscarded) {
    scripted::arrive(kPort, kNak + kEot);
    EXPECT_EQ(command({kAck}), 0);
}

class PollTest : public LineTest {
  protected:
    // Sends a query; the meter accepts it and then answers the poll with these replies, one per
    // host write (the poll frame, then each ACK or NAK).
    int query(const std::vector<std::string>& after_poll) {
        meter_accepts();
        for (const std::string& r : after_poll)
            scripted::reply(kPort, r);
        return tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer_);
    }
    // What the host wrote after the poll frame.
    std::string host_after_poll() const {
        const std::string poll = wire::poll_frame(kGroup, kDevice);
        const std::size_t at = written().find(poll);
        return at == std::string::npos ? "<no poll>" : written().substr(at + poll.size());
    }
    void SetUp() override {
        LineTest::SetUp();
        id_ = open(1);
        std::snprintf(answer_, sizeof answer_, "untouched");
    }
    int id_ = 0;
    char answer_[MAX_BYTE];
};

TEST_F(PollTest, AnswerAbcdIsHandedBackAsAb) {
    EXPECT_EQ(query({"\x02"
                     "ABCD\x03\x87",
                     kEot}),
              0);
    EXPECT_STREQ(answer_, "AB");
    EXPECT_EQ(wire::hex(host_after_poll()), "06");
    EXPECT_EQ(scripted::unread(kPort), "") << "the trailing byte is read";
}

TEST_F(PollTest, ReceptionOutcomes) {
    const std::string good = wire::block("ABCD", true);
    std::string bad = good;
    bad[2] ^= 0x01;
    const struct {
        const char* name;
        std::vector<std::string> replies;
        int result;
        const char* answer;
        std::string host_after_poll;
    } cases[] = {
        {"good block", {good, kEot}, 0, "AB", kAck},
        {"one bad, then good", {bad, good, kEot}, 0, "AB", kNak + kAck},
        {"six bad", times(6, bad), TAVRIN_ERR_RETRIES, "untouched", std::string(6, NAK)},
        {"five bad, then good", times(5, bad) + std::vector{good, kEot}, 0, "AB",
         std::string(5, NAK) + kAck},
        {"EOT instead of a block", {kEot}, TAVRIN_ERR_REFUSED, "untouched", ""},
        {"EOT after a NAK", {bad, kEot}, TAVRIN_ERR_REFUSED, "untouched", kNak},
        {"another block start",
         {"\x7F"
          "ABCD\x03\x87",
          kEot},
         0,
         "AB",
         kAck},
        {"silence", {""}, TAVRIN_ERR_READ, "untouched", ""},
        {"text without ETX",
         {"\x02"
          "AB"},
         TAVRIN_ERR_READ,
         "untouched",
         ""},
        {"no check character",
         {"\x02"
          "ABCD\x03"},
         TAVRIN_ERR_READ,
         "untouched",
         ""},
        {"no trailing byte", {good, ""}, 0, "AB", kAck},
        {"two characters", {wire::block("\r\n", true), kEot}, 0, "", kAck},
        {"one character", {wire::block("X", true), kEot}, 0, "", kAck},
        {"no characters", {wire::block("", true), kEot}, 0, "", kAck},
        // The check covers every byte received, NUL or not; a text with a NUL is no C string.
        {"a NUL in the text",
         {wire::block(std::string("12.3\0OHM\r\n", 11), true), kEot},
         TAVRIN_ERR_BAD_ANSWER,
         "untouched",
         kAck},
        {"a NUL in the line end",
         {wire::block(std::string("AB\r\0", 4), true), kEot},
         TAVRIN_ERR_BAD_ANSWER,
         "untouched",
         kAck},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(query(c.replies), c.result) << c.name;
        EXPECT_STREQ(answer_, c.answer) << c.name;
        EXPECT_EQ(wire::hex(host_after_poll()), wire::hex(c.host_after_poll)) << c.name;
    }
}

TEST_F(PollTest, WithoutBlockCheckNoCheckCharacterIsReadAndAckIsAlwaysWritten) {
    id_ = open(0);

    // A byte that would be a wrong check character is the trailing byte here.
    EXPECT_EQ(query({"\x02"
                     "ABCD\x03\x80"}),
              0);
    EXPECT_STREQ(answer_, "AB");
    EXPECT_EQ(wire::hex(host_after_poll()), "06");
    EXPECT_EQ(scripted::unread(kPort), "");
    SetUp();
    id_ = open(0);
    EXPECT_EQ(query({wire::block(std::string("12.3\0OHM\r\n", 11), false), kEot}),
              TAVRIN_ERR_BAD_ANSWER);
    EXPECT_STREQ(answer_, "untouched") << "a NUL in the text is no answer";
    EXPECT_EQ(wire::hex(host_after_poll()), "06");
}

TEST_F(PollTest, NoTrailingByteCostsOneTimeOut) {
    EXPECT_EQ(query({wire::block("ABCD", true), ""}), 0);
    EXPECT_EQ(scripted::count(kPort, Kind::kReadTimeout), 1);
}

TEST_F(PollTest, TheLongestAnswerThatFits) {
    const std::string text(252, 'a');
    EXPECT_EQ(query({wire::block(text + "\r\n", true), kEot}), 0);
    EXPECT_EQ(std::string(answer_), text);
}

TEST_F(PollTest, AnOverLongAnswerIsRefusedAndTheLineStaysUsable) {
    for (const std::size_t length : {255u, 256u, 300u, 1000u, 1021u, 5000u, 70000u}) {
        SetUp();
        EXPECT_EQ(query({wire::block(std::string(length, 'z'), true), kEot}), TAVRIN_ERR_BAD_ANSWER)
            << length;
        EXPECT_STREQ(answer_, "untouched");
        EXPECT_EQ(wire::hex(host_after_poll()), "06") << "the block is read off and acknowledged";
        EXPECT_EQ(scripted::unread(kPort), "");
        EXPECT_EQ(query({wire::block("OK\r\n", true), kEot}), 0);
        EXPECT_STREQ(answer_, "OK");
    }
}

TEST_F(PollTest, AnOverLongAnswerThatNeverEndsIsReadUntilTheLineFallsSilent) {
    // No ETX: the drain stops at the first time-out without a byte and acknowledges nothing.
    EXPECT_EQ(query({"\x02" + std::string(3000, 'z')}), TAVRIN_ERR_BAD_ANSWER);
    EXPECT_STREQ(answer_, "untouched");
    EXPECT_EQ(wire::hex(host_after_poll()), "");
    EXPECT_EQ(scripted::unread(kPort), "");
    EXPECT_EQ(query({wire::block("OK\r\n", true), kEot}), 0);
    EXPECT_STREQ(answer_, "OK");
}

TEST_F(PollTest, AFailedSelectSendsNoPoll) {
    scripted::reply(kPort, kEot);
    EXPECT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer_), TAVRIN_ERR_REFUSED);
    EXPECT_EQ(host_after_poll(), "<no poll>");
    EXPECT_STREQ(answer_, "untouched");
}

TEST_F(PollTest, AFailedPollWriteGives230) {
    meter_accepts();
    EXPECT_EQ(tavrin::tavrin_select(id_, "sr", "Q\n"), 0);
    scripted::fail_next_write(kPort, TAVRIN_SERIAL_IO);
    EXPECT_EQ(tavrin::tavrin_poll(id_, "po", "", answer_), TAVRIN_ERR_WRITE);
    EXPECT_STREQ(answer_, "untouched");
    EXPECT_EQ(scripted::count(kPort, Kind::kReadTimeout), 0) << "nothing is read";
}

}  // namespace
