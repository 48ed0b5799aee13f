#include <string>
#include <string_view>

#include "line_fixture.h"
#include "link/link.h"

namespace {

TEST(BlockCheck, KnownCharacters) {
    // 254 bytes of 0xFF and ETX, made in place: GCC 12's link-time optimiser takes the move of a
    // long temporary string for an overflow (-Wstringop-overflow).
    std::string longest(255, '\xFF');
    longest.back() = '\x03';
    const struct {
        std::string_view text;
        int expected;
    } cases[] = {
        {"ABCD\x03", 0x87},   {"\x03", 0x83},  // an empty answer text
        {"\xB5\x03", 0xB6},                    // all eight bits of a byte take part
        {"INIT\n\x03", 0x93},                  // the start command
        {longest, 0x83},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavrin::tavrin_block_check(c.text), c.expected) << wire::hex(c.text);
    }
}

// Every length and every byte position counts, whatever the check's stride over the text.
TEST(BlockCheck, EachByteOfEveryLengthTakesPart) {
    for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            std::string text(length, '\0');
            text[at] = '\x35';
            EXPECT_EQ(tavrin::tavrin_block_check(text), 0xB5) << length << " " << at;
            text.back() ^= '\x0A';  // a second byte, or the same one changed again
            EXPECT_EQ(tavrin::tavrin_block_check(text), 0xBF) << length << " " << at;
        }
    }
}

class FrameTest : public LineTest {};

TEST_F(FrameTest, StartCommandFrameByteForByte) {
    const int id = open(1);
    meter_accepts();
    EXPECT_EQ(tavrin_meas_start(id), 0);
    EXPECT_EQ(wire::hex(written()), "04 31 31 32 32 73 72 02 49 4E 49 54 0A 03 93");
}

TEST_F(FrameTest, WithoutBlockCheckTheFrameEndsInEtx) {
    const int id = open(0);
    meter_accepts();
    EXPECT_EQ(tavrin_meas_start(id), 0);
    EXPECT_EQ(wire::hex(written()), "04 31 31 32 32 73 72 02 49 4E 49 54 0A 03");
}

TEST_F(FrameTest, PollFrameByteForByte) {
    const int id = open(1);
    char answer[MAX_BYTE] = "";
    meter_answers("16");
    EXPECT_EQ(tavrin_receive_scpi(id, const_cast<char*>("STAT:OPER:COND?"), answer), 0);
    const std::string poll = written().substr(written().size() - 9, 8);
    EXPECT_EQ(wire::hex(poll), "04 31 31 32 32 70 6F 05");
}

TEST_F(FrameTest, AddressDigits) {
    const struct {
        int group, device;
        const char* digits;
    } cases[] = {{0, 0, "30 30 30 30"},
                 {1, 2, "31 31 32 32"},
                 {10, 15, "41 41 46 46"},
                 {12, 11, "43 43 42 42"}};
    for (const auto& c : cases) {
        SetUp();
        const int id = open(1, kPort, c.group, c.device);
        meter_accepts();
        EXPECT_EQ(tavrin_meas_stop(id), 0);
        EXPECT_EQ(wire::hex(written().substr(1, 4)), c.digits) << c.group << "/" << c.device;
    }
}

TEST_F(FrameTest, TheEmptyTextAlwaysGivesThePollFrame) {
    open(1);
    for (const std::string_view code : {"po", "sr", "xy"}) {
        scripted::clear_written(kPort);
        EXPECT_EQ(tavrin::tavrin_send_frame(1, code, ""), 0);
        EXPECT_EQ(written(), wire::byte(EOT) + "1122" + std::string(code) + wire::byte(ENQ));
    }
}

TEST_F(FrameTest, TheCheckCharacterCoversOnlyTheTextAndEtx) {
    open(1, kPort, 3, 4);
    EXPECT_EQ(tavrin::tavrin_send_frame(1, "ab", "X"), 0);
    const char with_other_address_and_code = written().back();
    SetUp();
    open(1, kPort, 9, 0);
    EXPECT_EQ(tavrin::tavrin_send_frame(1, "sr", "X"), 0);
    EXPECT_EQ(written().back(), with_other_address_and_code);
}

TEST_F(FrameTest, AFailedWriteGives230) {
    const int id = open(1);
    scripted::fail_next_write(kPort, TAVRIN_SERIAL_IO);
    EXPECT_EQ(tavrin_meas_start(id), TAVRIN_ERR_WRITE);
    EXPECT_EQ(scripted::count(kPort, scripted::Event::Kind::kReadTimeout), 0)
        << "nothing is read after a failed write";
}

}  // namespace
