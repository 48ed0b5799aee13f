/*
 * Tests the calls that send and receive free SCPI text through an opened instrument. The fixture
 * opens one before each test and keeps its id in id_. The tests compare the exact bytes written,
 * find the longest message that is accepted, and make sure that refused calls put nothing on the
 * line or into the answer buffer.
 */
#include <climits>
#include <cstring>
#include <string>

#include "line_fixture.h"

namespace {

class ScpiTest : public LineTest {
  protected:
    // The call takes a writable buffer, so it gets a copy and the caller's text stays intact for
    // later comparisons.
    int send(const std::string& message) const {
        std::string copy = message;
        return tavrin_send_scpi(id_, copy.data());
    }
    // Loops call SetUp again for each row, and this override makes sure that every restart also
    // renews id_.
    void SetUp() override {
        LineTest::SetUp();
        id_ = open(1);
    }
    int id_ = 0;
};

// A line feed is added even when the message already ends in one, so "SYST:ERR?\n" goes out with
// two. An empty message still carries its line feed as text.
TEST_F(ScpiTest, TheMessageGoesOutWithOneLineFeed) {
    const struct {
        std::string message;
        std::string text;
    } cases[] = {
        {"", "\n"},  // never a poll frame
        {"*RST", "*RST\n"},
        {"SYST:ERR?\n", "SYST:ERR?\n\n"},
        {"mixed Case  ", "mixed Case  \n"},
    };
    for (const auto& c : cases) {
        SetUp();
        meter_accepts();
        EXPECT_EQ(send(c.message), 0);
        EXPECT_EQ(written(), wire::text_frame({kGroup, kDevice}, c.text, true)) << c.message;
    }
}

// The limit keeps the whole frame within 255 bytes. With a block check, 244 + 10 + 1 = 255;
// without it, 245 + 10 = 255, so one more character fits. A longer message is refused, not cut or
// split.
TEST_F(ScpiTest, MessageLengthLimitFollowsTheBlockCheck) {
    const struct {
        int block_check;
        std::size_t length;
        int result;
    } cases[] = {{1, 244, 0},
                 {1, 245, TAVRIN_ERR_ARG2},
                 {0, 245, 0},
                 {0, 246, TAVRIN_ERR_ARG2},
                 {1, 1000, TAVRIN_ERR_ARG2}};
    for (const auto& c : cases) {
        SetUp();
        // SetUp has already opened the instrument with a block check, so it is opened again with
        // the setting of the row.
        id_ = open(c.block_check);
        meter_accepts();
        const std::string message(c.length, 'M');
        EXPECT_EQ(send(message), c.result) << c.length;
        if (c.result == 0) {
            EXPECT_EQ(written().size(), c.length + 10 + c.block_check);
            EXPECT_EQ(written(),
                      wire::text_frame({kGroup, kDevice}, message + "\n", c.block_check));
        } else {
            EXPECT_EQ(written(), "") << "nothing is sent";
        }
    }
}

TEST_F(ScpiTest, IdsOutsideTheTableAreRefusedBeforeTheLine) {
    char answer[MAX_BYTE] = "untouched";
    for (const int id : {-1, 16, INT_MIN, INT_MAX}) {
        EXPECT_EQ(tavrin_send_scpi(id, const_cast<char*>("*RST")), TAVRIN_ERR_ARG1) << id;
        EXPECT_EQ(tavrin_receive_scpi(id, const_cast<char*>("*IDN?"), answer), TAVRIN_ERR_ARG1);
    }
    EXPECT_EQ(written(), "");
    EXPECT_STREQ(answer, "untouched");
}

// These ids lie inside the table, so the argument check lets them pass and the write fails
// instead. SetUp uses id 1, which is why it is left out. The measurement calls are stricter and
// refuse id 0 as an argument.
TEST_F(ScpiTest, SlotZeroAndFreeSlotsFailAtThePort) {
    char answer[MAX_BYTE] = "untouched";
    for (const int id : {0, 2, 15}) {
        EXPECT_EQ(tavrin_send_scpi(id, const_cast<char*>("*RST")), TAVRIN_ERR_WRITE) << id;
        EXPECT_EQ(tavrin_receive_scpi(id, const_cast<char*>("*IDN?"), answer), TAVRIN_ERR_WRITE);
    }
    EXPECT_STREQ(answer, "untouched");
}

TEST_F(ScpiTest, NullPointersGiveTheirPositionAndSendNothing) {
    char answer[MAX_BYTE];
    EXPECT_EQ(tavrin_send_scpi(id_, nullptr), TAVRIN_ERR_ARG2);
    EXPECT_EQ(tavrin_receive_scpi(id_, nullptr, answer), TAVRIN_ERR_ARG2);
    EXPECT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), nullptr), TAVRIN_ERR_ARG3);
    EXPECT_EQ(written(), "");
}

// Query and answer may share memory, so the query has to be sent in full before the answer
// overwrites it.
TEST_F(ScpiTest, OneBufferForQueryAndAnswer) {
    meter_answers("TAVRIN,MOHM,0,1.8");
    char buffer[MAX_BYTE] = "*IDN?";
    EXPECT_EQ(tavrin_receive_scpi(id_, buffer, buffer), 0);
    EXPECT_STREQ(buffer, "TAVRIN,MOHM,0,1.8");
    EXPECT_EQ(texts(), std::vector<std::string>{"*IDN?"}) << "the query went out whole";
}

// A success must be stored as well as a failure, so the status follows the latest call.
TEST_F(ScpiTest, TheStatusHoldsTheResult) {
    char answer[MAX_BYTE];
    meter_answers("1");
    EXPECT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*OPC?"), answer), 0);
    EXPECT_EQ(tavrin::status(), 0);
    script(meter().silence());
    EXPECT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*OPC?"), answer), TAVRIN_ERR_READ);
    EXPECT_EQ(tavrin::status(), TAVRIN_ERR_READ);
}

}  // namespace
