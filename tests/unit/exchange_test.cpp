#include <string>

#include "line_fixture.h"
#include "link/link.h"

namespace {

using Kind = scripted::Event::Kind;
using wire::kAck;
using wire::kEot;
using wire::kNak;
using wire::Script;

class SelectTest : public LineTest {
  protected:
    // Sends a command while the meter gives these replies, one per transmission.
    int command(const Script& replies) const {
        script(replies);
        return tavrin_send_scpi(id_, const_cast<char*>("*CLS"));
    }
    static int transmissions() { return scripted::count(kPort, Kind::kWrite); }
    void SetUp() override {
        LineTest::SetUp();
        id_ = open(1);
    }
    int id_ = 0;
};

TEST_F(SelectTest, RepliesDecideTheResultAndTheNumberOfTransmissions) {
    const struct {
        const char* name;
        Script replies;
        int result;
        int transmissions;
    } cases[] = {
        {"ACK", Script().ack(), 0, 1},
        {"EOT refuses", Script().eot(), TAVRIN_ERR_REFUSED, 1},
        {"silence", Script().silence(), TAVRIN_ERR_READ, 1},
        {"five NAK then ACK", Script().nak(5).ack(), 0, 6},
        {"six NAK", Script().nak(6), TAVRIN_ERR_RETRIES, 6},
        {"other bytes do not count",
         Script().reply("x").nak().reply(wire::byte(STX)).nak(2).reply("?").nak(2).ack(), 0, 9},
        {"the sixth NAK still ends it", Script().reply("x").nak(5).reply("y").nak(),
         TAVRIN_ERR_RETRIES, 8},
        {"EOT after NAK", Script().nak().eot(), TAVRIN_ERR_REFUSED, 2},
        {"a hundred unexpected replies", Script().reply("?", 100), TAVRIN_ERR_RETRIES, 100},
        {"ACK at the hundredth", Script().reply("?", 99).ack(), 0, 100},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(command(c.replies), c.result) << c.name;
        EXPECT_EQ(transmissions(), c.transmissions) << c.name;
        EXPECT_EQ(tavrin::status(), c.result) << c.name;
    }
}

TEST_F(SelectTest, EveryTransmissionIsTheSameFrameAndTheQueueIsDiscardedOnce) {
    EXPECT_EQ(command(Script().nak(2).ack()), 0);
    const std::string frame = wire::text_frame({kGroup, kDevice}, "*CLS\n", true);
    EXPECT_EQ(written(), frame + frame + frame);
    EXPECT_EQ(scripted::count(kPort, Kind::kFlush), 1);
}

TEST_F(SelectTest, EachExchangeGetsTheFullRetries) {
    EXPECT_EQ(command(Script().nak(5).ack()), 0);
    EXPECT_EQ(command(Script().nak(5).ack()), 0);
}

TEST_F(SelectTest, BytesLeftFromBeforeAreDiscarded) {
    scripted::arrive(kPort, kNak + kEot);
    EXPECT_EQ(command(Script().ack()), 0);
}

class PollTest : public LineTest {
  protected:
    // Sends a query; the meter accepts it and then answers the poll with these replies, one per
    // host write (the poll frame, then each ACK or NAK).
    int query(const Script& after_poll) {
        meter_accepts();
        script(after_poll);
        return tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer_);
    }
    // What the host wrote after the poll frame.
    std::string host_after_poll() const {
        const std::string poll = wire::poll_frame({kGroup, kDevice});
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
    EXPECT_EQ(query(Script()
                        .reply("\x02"
                               "ABCD\x03\x87")
                        .eot()),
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
        Script replies;
        int result;
        const char* answer;
        std::string host_after_poll;
    } cases[] = {
        {"good block", Script().reply(good).eot(), 0, "AB", kAck},
        {"one bad, then good", Script().reply(bad).reply(good).eot(), 0, "AB", kNak + kAck},
        {"six bad", Script().reply(bad, 6), TAVRIN_ERR_RETRIES, "untouched", std::string(6, NAK)},
        {"five bad, then good", Script().reply(bad, 5).reply(good).eot(), 0, "AB",
         std::string(5, NAK) + kAck},
        {"EOT instead of a block", Script().eot(), TAVRIN_ERR_REFUSED, "untouched", ""},
        {"EOT after a NAK", Script().reply(bad).eot(), TAVRIN_ERR_REFUSED, "untouched", kNak},
        {"another block start",
         Script()
             .reply("\x7F"
                    "ABCD\x03\x87")
             .eot(),
         0, "AB", kAck},
        {"silence", Script().silence(), TAVRIN_ERR_READ, "untouched", ""},
        {"text without ETX",
         Script().reply("\x02"
                        "AB"),
         TAVRIN_ERR_READ, "untouched", ""},
        {"no check character",
         Script().reply("\x02"
                        "ABCD\x03"),
         TAVRIN_ERR_READ, "untouched", ""},
        {"no trailing byte", Script().reply(good).silence(), 0, "AB", kAck},
        {"two characters", Script().block("\r\n").eot(), 0, "", kAck},
        {"one character", Script().block("X").eot(), 0, "", kAck},
        {"no characters", Script().block("").eot(), 0, "", kAck},
        // The check covers every byte received, NUL or not; a text with a NUL is no C string.
        {"a NUL in the text", Script().block(std::string("12.3\0OHM\r\n", 10)).eot(),
         TAVRIN_ERR_BAD_ANSWER, "untouched", kAck},
        {"a NUL in the line end", Script().block(std::string("AB\r\0", 4)).eot(),
         TAVRIN_ERR_BAD_ANSWER, "untouched", kAck},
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
    EXPECT_EQ(query(Script().reply("\x02"
                                   "ABCD\x03\x80")),
              0);
    EXPECT_STREQ(answer_, "AB");
    EXPECT_EQ(wire::hex(host_after_poll()), "06");
    EXPECT_EQ(scripted::unread(kPort), "");
    SetUp();
    id_ = open(0);
    EXPECT_EQ(query(Script(false).block(std::string("12.3\0OHM\r\n", 10)).eot()),
              TAVRIN_ERR_BAD_ANSWER);
    EXPECT_STREQ(answer_, "untouched") << "a NUL in the text is no answer";
    EXPECT_EQ(wire::hex(host_after_poll()), "06");
}

TEST_F(PollTest, NoTrailingByteCostsOneTimeOut) {
    EXPECT_EQ(query(Script().block("ABCD").silence()), 0);
    EXPECT_EQ(scripted::count(kPort, Kind::kReadTimeout), 1);
}

TEST_F(PollTest, TheLongestAnswerThatFits) {
    const std::string text(252, 'a');
    EXPECT_EQ(query(Script().block(text + "\r\n").eot()), 0);
    EXPECT_EQ(std::string(answer_), text);
}

TEST_F(PollTest, AnOverLongAnswerIsRefusedAndTheLineStaysUsable) {
    for (const std::size_t length : {255u, 256u, 300u, 1000u, 1021u, 5000u, 70000u}) {
        SetUp();
        EXPECT_EQ(query(Script().block(std::string(length, 'z')).eot()), TAVRIN_ERR_BAD_ANSWER)
            << length;
        EXPECT_STREQ(answer_, "untouched");
        EXPECT_EQ(wire::hex(host_after_poll()), "06") << "the block is read off and acknowledged";
        EXPECT_EQ(scripted::unread(kPort), "");
        EXPECT_EQ(query(Script().block("OK\r\n").eot()), 0);
        EXPECT_STREQ(answer_, "OK");
    }
}

TEST_F(PollTest, AnOverLongAnswerThatNeverEndsIsReadUntilTheLineFallsSilent) {
    // No ETX: the drain stops at the first time-out without a byte and acknowledges nothing.
    EXPECT_EQ(query(Script().reply("\x02" + std::string(3000, 'z'))), TAVRIN_ERR_BAD_ANSWER);
    EXPECT_STREQ(answer_, "untouched");
    EXPECT_EQ(wire::hex(host_after_poll()), "");
    EXPECT_EQ(scripted::unread(kPort), "");
    EXPECT_EQ(query(Script().block("OK\r\n").eot()), 0);
    EXPECT_STREQ(answer_, "OK");
}

TEST_F(PollTest, AFailedSelectSendsNoPoll) {
    script(Script().eot());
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
