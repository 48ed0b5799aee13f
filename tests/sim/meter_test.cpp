// The meter engine byte by byte: frames, handshakes, SCPI answers, ranges and faults.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tavrin_sim.h"
#include "wire.h"

namespace tavrin::sim {
namespace {

namespace wire = tavrin::test::wire;
using wire::block;
using wire::kAck;
using wire::kEot;
using wire::kNak;
using wire::message_frame;
using wire::poll_frame;
using wire::text_frame;

// The raw frames below spell this address out as the digits 0000, so a change here breaks them.
constexpr Address kMe{0, 0};

// Needs a frame that ends in its check character. Flipping one bit makes that character wrong
// whatever it was: 0x93 becomes 0x92, while the text stays intact.
std::string with_bad_check(std::string frame) {
    frame.back() = static_cast<char>(frame.back() ^ 0x01);
    return frame;
}

// One conversation with one meter. State carries over from step to step, so the order of the steps
// matters; an empty meter string means that the meter must stay silent.
struct DialogueCase {
    // Becomes part of the test's name, so it must be unique within the suite and hold only letters
    // and digits.
    const char* name;
    Address address;
    bool block_check;
    std::vector<wire::Step> steps;      // what the host sends, in turn, and the meter's answer
    std::vector<std::string> executed;  // texts the meter took
};

// Tests show the case's name, not its bytes.
void PrintTo(const DialogueCase& c, std::ostream* os) {
    *os << c.name;
}

class Dialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(Dialogue, AnswersEachStep) {
    const DialogueCase& c = GetParam();
    Meter m(c.address, MeterModel{}, c.block_check);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        // A step may hold several frames or a broken one followed by a good one; the answer is all
        // that the meter sent during the step.
        EXPECT_EQ(m.feed(c.steps[i].host), c.steps[i].meter) << "step " << i;
    }
    // Checked after the last step, so a text that was refused, cut off or meant for another
    // address shows up here as an extra entry.
    EXPECT_EQ(m.executed(), c.executed);
}

// The CR LF belongs to the answer text and so is covered by the block's check character.
const std::string kIdn = "TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8\r\n";

// Raw frames are split after \x04 because a hex escape takes every hex digit that follows:
// "\x040000" would be one oversized character. In AddressDigitsMustRepeat, 0100 breaks the group
// pair and 0010 the device pair. WrongFrameCodeIgnored carries a correct check character, so that
// only the swapped letters can be the cause of the silence. In EotRestartsAFrame the cut-off text
// IN must not be executed, which is why INIT is listed once.
INSTANTIATE_TEST_SUITE_P(
    Frames, Dialogue,
    ::testing::Values(
        DialogueCase{"GoodFrameAck", kMe, true, {{message_frame(kMe, "INIT"), kAck}}, {"INIT"}},
        // The worked example of the driver's frame for address 1:2.
        DialogueCase{"ByteExample",
                     {1, 2},
                     true,
                     {{"\x04\x31\x31\x32\x32\x73\x72\x02\x49\x4E\x49\x54\x0A\x03\x93", kAck}},
                     {"INIT"}},
        DialogueCase{"BadCheckNak",
                     kMe,
                     true,
                     {{with_bad_check(message_frame(kMe, "INIT")), kNak},
                      {message_frame(kMe, "INIT"), kAck}},
                     {"INIT"}},
        DialogueCase{"OtherAddressSilent",
                     kMe,
                     true,
                     {{message_frame({1, 2}, "INIT"), ""},
                      {poll_frame({1, 2}), ""},
                      {message_frame({0, 1}, "INIT"), ""}},
                     {}},
        DialogueCase{"AddressDigitsMustRepeat",
                     kMe,
                     true,
                     {{"\x04"
                       "0100po\x05",
                       ""},
                      {"\x04"
                       "0010po\x05",
                       ""},
                      {poll_frame(kMe), kEot}},
                     {}},
        DialogueCase{"LowerCaseDigits",
                     {10, 15},
                     true,
                     {{"\x04"
                       "aaffpo\x05",
                       kEot},
                      {"\x04"
                       "AAFFpo\x05",
                       kEot},
                      {"\x04"
                       "aAfFpo\x05",
                       kEot}},
                     {}},
        DialogueCase{"WrongFrameCodeIgnored",
                     kMe,
                     true,
                     {{"\x04"
                       "0000op\x05",
                       ""},
                      {"\x04"
                       "0000rs\x02INIT\n\x03\x93",
                       ""}},
                     {}},
        DialogueCase{"PollNothingQueued", kMe, true, {{poll_frame(kMe), kEot}}, {}},
        DialogueCase{"PollQueuedNakAgainAckEot",
                     kMe,
                     true,
                     {{message_frame(kMe, "*IDN?"), kAck},
                      {poll_frame(kMe), block(kIdn)},
                      {kNak, block(kIdn)},
                      {kNak, block(kIdn)},
                      {kAck, kEot},
                      {poll_frame(kMe), kEot}},
                     {"*IDN?"}},
        DialogueCase{"BlockCheckOff",
                     kMe,
                     false,
                     {{message_frame(kMe, "*IDN?", false), kAck},
                      {poll_frame(kMe), block(kIdn, false)},
                      {kAck, kEot}},
                     {"*IDN?"}},
        DialogueCase{"AckWithoutBlockIgnored", kMe, true, {{kAck, ""}, {kNak, ""}}, {}},
        // The host gave up on the block and started a new frame: its ACK for another meter's
        // block then is not ours.
        DialogueCase{"NewFrameEndsWaitForAck",
                     kMe,
                     true,
                     {{message_frame(kMe, "*IDN?"), kAck},
                      {poll_frame(kMe), block(kIdn)},
                      {poll_frame({1, 2}), ""},
                      {kAck, ""},
                      {poll_frame(kMe), block(kIdn)}},
                     {"*IDN?"}},
        DialogueCase{"EotRestartsAFrame",
                     kMe,
                     true,
                     {{"\x04"
                       "00" +
                           message_frame(kMe, "INIT"),
                       kAck},
                      {"\x04"
                       "0000sr\x02IN" +
                           poll_frame(kMe),
                       kEot}},
                     {"INIT"}},
        DialogueCase{"NewTextReplacesUnreadAnswer",
                     kMe,
                     true,
                     {{message_frame(kMe, "*IDN?"), kAck},
                      {message_frame(kMe, "STAT:OPER:COND?"), kAck},
                      {poll_frame(kMe), block("0\r\n")}},
                     {"*IDN?", "STAT:OPER:COND?"}},
        DialogueCase{
            "TextWithoutLineFeed", kMe, true, {{text_frame(kMe, "INIT"), kAck}}, {"INIT"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The meter sends neither ACK nor NAK for a text that is too long. The second frame shows that it
// finds its way back to the start of a frame and keeps nothing of the dropped text.
TEST(Meter, OverlongHostTextIsDropped) {
    Meter m(kMe, MeterModel{}, true);
    EXPECT_EQ(m.feed(message_frame(kMe, std::string(300, 'A'))), "");
    EXPECT_EQ(m.feed(message_frame(kMe, "INIT")), kAck);
}

// One query on a fresh meter after some set-up commands. These cases call execute directly, so
// addresses, check characters and polls play no part.
struct ScpiCase {
    const char* name;
    MeterModel model;
    std::vector<std::string> before;  // commands executed first
    std::string query;
    std::string answer;  // without CR LF; empty: no answer
};

// Tests show the case's name, not its bytes.
void PrintTo(const ScpiCase& c, std::ostream* os) {
    *os << c.name;
}

class Scpi : public ::testing::TestWithParam<ScpiCase> {};

TEST_P(Scpi, Answers) {
    const ScpiCase& c = GetParam();
    Meter m(kMe, c.model, true);
    // Set-up entries must be ones that give no answer; a query here fails the case. An unknown
    // header also passes, as it only leaves an error behind for SYST:ERR? to report.
    for (const std::string& cmd : c.before)
        EXPECT_FALSE(m.execute(cmd)) << cmd;
    const auto answer = m.execute(c.query);
    // An empty text stands for no answer at all, not for an answer that holds only CR LF.
    if (c.answer.empty()) {
        EXPECT_FALSE(answer);
    } else {
        // Must stop the test here, since the next line dereferences the answer.
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, c.answer + "\r\n");
    }
}

// Range 0 selects automatic ranging; 1 to 8 fix a range, for example 6 for 2 kOhm. The range given
// here is also the one that *RST goes back to.
MeterModel ohms(double r, bool mark = true, int range = 0) {
    MeterModel m;
    m.resistance = r;
    m.unit_mark = mark;
    m.range = range;
    return m;
}

// An open circuit lies above the largest range, so it reads as over-range even with automatic
// ranging.
constexpr double kOpen = std::numeric_limits<double>::infinity();

// The M in MOHM is milli: 0.012345 ohm reads 12.3450MOHM. The range in use, not the value, sets
// the unit and the decimals, so 150 ohm reads 150.000OHM in the 200 ohm range and 0.15000KOHM in
// the 2 kOhm range. A bound belongs to the lower range: 0.02 ohm still fits 20MOHM, 0.0200001 goes
// to 200MOHM. A range set by a bare number is the smallest that holds it, so 15 gives 20OHM. An
// over-range reading is always marked OHM, whatever the range's own unit.
INSTANTIATE_TEST_SUITE_P(
    Commands, Scpi,
    ::testing::Values(
        ScpiCase{"OperIdle", ohms(1), {}, "STAT:OPER:COND?", "0"},
        ScpiCase{"OperAfterInit", ohms(1), {"INIT"}, "STAT:OPER:COND?", "16"},
        ScpiCase{"OperAfterAbort", ohms(1), {"INIT", "ABORT"}, "STAT:OPER:COND?", "0"},
        ScpiCase{"OperAfterRst", ohms(1), {"INIT", "*RST"}, "STAT:OPER:COND?", "0"},
        ScpiCase{
            "LongFormLowerCase", ohms(1), {"init:immediate"}, "status:operation:condition?", "16"},
        ScpiCase{"LeadingColon", ohms(1), {":INIT"}, ":STAT:OPER?", "16"},
        ScpiCase{"QuesInRange", ohms(150), {}, "STAT:QUES:COND?", "0"},
        ScpiCase{"FetchLower", ohms(0.012345), {}, "fetch?", "12.3450MOHM"},
        ScpiCase{"FetchShort", ohms(0.012345), {}, "FETC?", "12.3450MOHM"},
        ScpiCase{"FetchOhm", ohms(150), {}, "FETC?", "150.000OHM"},
        ScpiCase{"FetchKohm", ohms(2500), {}, "FETC?", "2.5000KOHM"},
        ScpiCase{"FetchNoMark", ohms(0.012345, false), {}, "FETC?", "1.234500E-02"},
        ScpiCase{"FetchNoMarkKohm", ohms(150000, false), {}, "FETC?", "1.500000E+05"},
        ScpiCase{"RangeAuto", ohms(150), {}, ":SENS:RES:RANG?", "200OHM"},
        ScpiCase{"RangeAutoBoundBelongsLower", ohms(0.02), {}, ":SENS:RES:RANG?", "20MOHM"},
        ScpiCase{"RangeAutoAboveBound", ohms(0.0200001), {}, ":SENS:RES:RANG?", "200MOHM"},
        ScpiCase{"RangeLongForm", ohms(5), {}, "SENSE:RESISTANCE:RANGE?", "20OHM"},
        ScpiCase{"RangeWithoutSense", ohms(5), {}, "RES:RANG?", "20OHM"},
        ScpiCase{"RangeSet", ohms(150), {":SENS:RES:RANG 2KOHM"}, ":SENS:RES:RANG?", "2KOHM"},
        ScpiCase{
            "RangeSetLowerCase", ohms(150), {":sens:res:rang 2kohm"}, ":SENS:RES:RANG?", "2KOHM"},
        ScpiCase{"RangeSetByValue", ohms(150), {":SENS:RES:RANG 15"}, ":SENS:RES:RANG?", "20OHM"},
        ScpiCase{
            "FixedRangeScalesFetch", ohms(150), {":SENS:RES:RANG 2KOHM"}, "FETC?", "0.15000KOHM"},
        ScpiCase{
            "FixedRangeOverrange", ohms(150), {":SENS:RES:RANG 2OHM"}, "STAT:QUES:COND?", "512"},
        ScpiCase{"OverrangeFetch", ohms(150), {":SENS:RES:RANG 2OHM"}, "FETC?", "9.9E37OHM"},
        ScpiCase{
            "OverrangeFetchNoMark", ohms(150, false), {":SENS:RES:RANG 2OHM"}, "FETC?", "9.9E37"},
        ScpiCase{"RstRestoresAuto",
                 ohms(150),
                 {":SENS:RES:RANG 2OHM", "*RST"},
                 ":SENS:RES:RANG?",
                 "200OHM"},
        ScpiCase{"RstRestoresInitialRange",
                 ohms(150, true, 6),
                 {":SENS:RES:RANG 2OHM", "*RST"},
                 ":SENS:RES:RANG?",
                 "2KOHM"},
        ScpiCase{"AutoOff", ohms(150), {":SENS:RES:RANG:AUTO OFF"}, ":SENS:RES:RANG:AUTO?", "0"},
        ScpiCase{"AutoOn",
                 ohms(150),
                 {":SENS:RES:RANG 2OHM", ":SENS:RES:RANG:AUTO ON"},
                 ":SENS:RES:RANG?",
                 "200OHM"},
        ScpiCase{"OpenCircuitQues", ohms(kOpen), {}, "STAT:QUES:COND?", "512"},
        ScpiCase{"OpenCircuitFetch", ohms(kOpen, false), {}, "FETC?", "9.9E37"},
        ScpiCase{"AboveLargestRange", ohms(200001), {}, "STAT:QUES:COND?", "512"},
        ScpiCase{"LargestRangeFull", ohms(200000), {}, "STAT:QUES:COND?", "0"},
        ScpiCase{"UnknownHeaderNoAnswer", ohms(1), {}, "MEAS:VOLT?", ""},
        ScpiCase{
            "UnknownHeaderError", ohms(1), {"BOGUS"}, "SYST:ERR?", "-113,\"Undefined header\""},
        ScpiCase{"BadRangeError",
                 ohms(1),
                 {":SENS:RES:RANG 3OHM"},
                 "SYST:ERR?",
                 "-224,\"Illegal parameter value\""},
        ScpiCase{"BadRangeKeepsRange", ohms(1), {":SENS:RES:RANG 3OHM"}, ":SENS:RES:RANG?", "2OHM"},
        ScpiCase{"NoError", ohms(1), {}, "SYST:ERR?", "0,\"No error\""},
        ScpiCase{"CommandWithParameterRejected", ohms(1), {}, "INIT 5", ""},
        ScpiCase{"Idn", ohms(1), {}, "*IDN?", "TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table case for INIT 5 sees only that no answer comes, which is just as true of a plain INIT.
// The measuring state shows that the command was not carried out.
TEST(Scpi, CommandWithParameterNotExecuted) {
    Meter m(kMe, ohms(1), true);
    EXPECT_FALSE(m.execute("INIT 5"));
    EXPECT_FALSE(m.measuring());
}

// The drift is a share of the set resistance and grows with the meter's clock: 100 * (1 + 0.01 *
// 10) = 110 ohm. Both values lie in the 200 ohm range, so the number of decimals stays the same.
// The clock is set by hand, so the test does not wait.
TEST(Scpi, DriftChangesTheValueOverTime) {
    MeterModel model = ohms(100);
    model.drift = 0.01;  // 1 % per second
    Meter m(kMe, model, true);
    EXPECT_EQ(*m.execute("FETC?"), "100.000OHM\r\n");
    m.set_time(10.0);
    EXPECT_EQ(*m.execute("FETC?"), "110.000OHM\r\n");
}

// The noise is relative: 0.001 of 100 ohm is a standard deviation of 0.1 ohm. The fixed seed makes
// every run draw the same values.
TEST(Scpi, NoiseStaysNearTheValue) {
    MeterModel model = ohms(100, false);
    model.noise = 0.001;
    Meter m(kMe, model, true, {}, 7);
    double sum = 0;
    bool varied = false;
    std::string first;
    for (int i = 0; i < 200; ++i) {
        const std::string a = *m.execute("FETC?");
        if (i == 0) first = a;
        // Guards against noise that is never applied, which would pass the two checks on nearness.
        varied = varied || a != first;
        const double v = std::stod(a);
        EXPECT_NEAR(v, 100.0, 1.0);  // ten standard deviations
        sum += v;
    }
    EXPECT_TRUE(varied);
    // The mean of 200 readings has a standard deviation of about 0.1 / sqrt(200) = 0.007 ohm, so
    // this bound is wide; it catches a bias rather than scatter.
    EXPECT_NEAR(sum / 200, 100.0, 0.1);
}

// Calls the formatter with the range given outright, so range choice is not involved here.
struct FormatCase {
    double ohms;
    int range;
    bool mark;
    const char* text;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.ohms << " ohm in range " << c.range;
}

class Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Format, Text) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(format_fetch(c.ohms, c.range, c.mark), c.text);
}

// Range 1 ends at 0.02 ohm, so 0.021 gives the over-range text, while -0.001 fits and keeps its
// sign. Without the unit mark the range no longer shapes a valid reading, which is written in ohms
// with six decimals and an exponent. The over-range number 9.9e37 itself gives the same text as an
// open circuit.
INSTANTIATE_TEST_SUITE_P(Fetch, Format,
                         ::testing::Values(FormatCase{0.0125, 1, true, "12.5000MOHM"},
                                           FormatCase{0.15, 2, true, "150.000MOHM"},
                                           FormatCase{1.5, 3, true, "1.50000OHM"},
                                           FormatCase{150, 5, true, "150.000OHM"},
                                           FormatCase{2500, 7, true, "2.5000KOHM"},
                                           FormatCase{199999, 8, true, "199.999KOHM"},
                                           FormatCase{0.012345, 1, false, "1.234500E-02"},
                                           FormatCase{-0.001, 1, true, "-1.0000MOHM"},
                                           FormatCase{0.021, 1, true, "9.9E37OHM"},
                                           FormatCase{kOpen, 8, false, "9.9E37"},
                                           FormatCase{9.9e37, 8, true, "9.9E37OHM"}));

// A range text must match as a whole, in either case of letters; 0 means no such range. The
// automatic choice goes by magnitude, so -0.05 needs range 2, and a value on a bound, such as 2.0,
// stays in the lower range. Above the top it still returns 8, and over_range has to tell that the
// value does not fit.
TEST(Ranges, TextsAndBounds) {
    EXPECT_EQ(range_from_text("20MOHM"), 1);
    EXPECT_EQ(range_from_text("200kohm"), 8);
    EXPECT_EQ(range_from_text("20MOHM "), 0);
    EXPECT_EQ(range_from_text(""), 0);
    EXPECT_EQ(auto_range(0.0), 1);
    EXPECT_EQ(auto_range(-0.05), 2);
    EXPECT_EQ(auto_range(2.0), 3);
    EXPECT_EQ(auto_range(2000.0), 6);
    EXPECT_EQ(auto_range(1e9), 8);
    EXPECT_TRUE(over_range(1e9, 8));
    EXPECT_FALSE(over_range(200000, 8));
}

// Each part is a number from 0 to 15, written in decimal or as a hex letter of either case.
// Exactly two parts are required and neither may be empty.
TEST(Addresses, Parse) {
    EXPECT_EQ(parse_address("1:2"), (Address{1, 2}));
    EXPECT_EQ(parse_address("15:10"), (Address{15, 10}));
    EXPECT_EQ(parse_address("a:F"), (Address{10, 15}));
    EXPECT_FALSE(parse_address("16:0"));
    EXPECT_FALSE(parse_address("1"));
    EXPECT_FALSE(parse_address(":1"));
    EXPECT_FALSE(parse_address("1:2:3"));
}

// The check character is the XOR of the text and the ETX, with bit 7 set. For ABCD the letters
// give 0x04, the ETX makes it 0x07, and bit 7 gives 0x87. In the last case 0xB5 and 0x35 would
// give the same result, so bit 7 of the data goes unseen.
TEST(BlockCheck, KnownValues) {
    EXPECT_EQ(block_check("INIT\n\x03"), 0x93);
    EXPECT_EQ(block_check("ABCD\x03"), 0x87);
    EXPECT_EQ(block_check("\x03"), 0x83);
    EXPECT_EQ(block_check("\xB5\x03"), 0xB6);
}

// A meter with faults, and the clean answer block it would send for *IDN?.
class Faulty : public ::testing::Test {
  protected:
    // The seed fixes where random faults fall and what they do, so a failing seed can be run
    // again.
    static Meter make(const Faults& f, std::uint64_t seed = 1) {
        return Meter(kMe, MeterModel{}, true, f, seed);
    }
    // Queues the *IDN? answer and polls for it: the reply to the poll.
    static std::optional<Meter::Reply> poll_idn(Meter& m) {
        // The frame must be taken without a fault, so a test that uses this helper has to set up
        // faults that spare the ACK. Corrupt, overlong and hangup do so without a skip; drop needs
        // one.
        EXPECT_EQ(m.feed(message_frame(kMe, "*IDN?")), kAck);
        // Fed byte by byte because the string form of feed returns only the bytes, not the delay
        // or the hangup flag. Each byte overwrites the result, so what remains is the reply to the
        // ENQ that ends the poll.
        std::optional<Meter::Reply> r;
        for (char c : poll_frame(kMe))
            r = m.feed(static_cast<std::uint8_t>(c));
        return r;
    }
    // The enumerator's value is the index into the meter's counters.
    static std::size_t injected(const Meter& m, FaultKind k) {
        return m.injected()[static_cast<std::size_t>(k)];
    }
    // Holds only for the default model with the check character on, which is how make builds its
    // meters.
    const std::string clean_ = block(kIdn);
};

// The host has to be able to send the frame again after this NAK, so the first INIT must leave no
// trace: measuring starts only with the second.
TEST_F(Faulty, NakGoodFrameNotExecuted) {
    Faults f;
    f.nak.count = 1;
    Meter m = make(f);
    EXPECT_EQ(m.feed(message_frame(kMe, "INIT")), kNak);
    EXPECT_FALSE(m.measuring());
    EXPECT_EQ(m.feed(message_frame(kMe, "INIT")), kAck);
    EXPECT_TRUE(m.measuring());
    EXPECT_EQ(injected(m, FaultKind::kNak), 1u);
}

// Five good frames show the three phases: one passes because of skip, two are faulted because of
// count, and the rest pass because the count is used up.
TEST_F(Faulty, SkipThenCount) {
    Faults f;
    f.nak.skip = 1;
    f.nak.count = 2;
    Meter m = make(f);
    std::string replies;
    for (int i = 0; i < 5; ++i)
        replies += m.feed(message_frame(kMe, "INIT"));
    EXPECT_EQ(replies, kAck + kNak + kNak + kAck + kAck);
}

// The EOT takes the place of the ACK, and the text is dropped although the frame was good.
TEST_F(Faulty, RefuseWithEot) {
    Faults f;
    f.refuse.count = 1;
    Meter m = make(f);
    EXPECT_EQ(m.feed(message_frame(kMe, "INIT")), kEot);
    EXPECT_TRUE(m.executed().empty());
}

// One firing covers two frames, and a poll counts as a frame just as a message does. The counter
// goes by silenced frames, hence 2 although count is 1.
TEST_F(Faulty, SilentForSomeFrames) {
    Faults f;
    f.silent.count = 1;
    f.silent_frames = 2;
    Meter m = make(f);
    EXPECT_EQ(m.feed(message_frame(kMe, "INIT")), "");
    EXPECT_EQ(m.feed(poll_frame(kMe)), "");
    EXPECT_EQ(m.feed(message_frame(kMe, "INIT")), kAck);
    EXPECT_EQ(injected(m, FaultKind::kSilent), 2u);
}

// With silent_frames left at its default the silence has no end, though count allows a single
// firing. The skip lets the first frame through to show that the meter worked before.
TEST_F(Faulty, SilentForGood) {
    Faults f;
    f.silent.skip = 1;
    f.silent.count = 1;
    Meter m = make(f);
    EXPECT_EQ(m.feed(message_frame(kMe, "INIT")), kAck);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(m.feed(poll_frame(kMe)), "");
}

// The fields bytes_changed and detected say what the host could observe: how many bytes differ,
// and whether the check character gives the damage away.
struct CorruptCase {
    const char* name;
    Corruption mode;
    std::size_t bytes_changed;
    bool detected;
};

// Tests show the case's name, not its bytes.
void PrintTo(const CorruptCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface is used because TestWithParam would bring in a second Test base beside the
// one from Faulty.
class Corrupt : public Faulty, public ::testing::WithParamInterface<CorruptCase> {};

// Over many seeds: the damage is what the mode says, and the check character sees it or not.
TEST_P(Corrupt, DamagesAsTheModeSays) {
    const CorruptCase& c = GetParam();
    Faults f;
    f.corrupt.count = 1;
    f.corrupt_mode = c.mode;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        Meter m = make(f, seed);
        const auto r = poll_idn(m);
        ASSERT_TRUE(r);
        const std::string& got = r->bytes;
        // Equal lengths are needed before the two strings are compared index by index.
        ASSERT_EQ(got.size(), clean_.size());
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] != clean_[i]) changed.push_back(i);
        }
        // Has to stop the test on a mismatch, since the next line reads changed[0].
        ASSERT_EQ(changed.size(), c.bytes_changed) << "seed " << seed;
        // The flipped bits of the first damaged byte. The checks below want exactly one bit, the
        // same one in every damaged byte, and bit 7 only in the mode named after it.
        const auto diff = static_cast<unsigned char>(got[changed[0]] ^ clean_[changed[0]]);
        EXPECT_EQ(std::popcount(static_cast<unsigned>(diff)), 1);
        EXPECT_EQ(diff == 0x80, c.mode == Corruption::kBit7);
        for (std::size_t i : changed) {
            EXPECT_GT(i, 0u);              // not the block start
            EXPECT_LT(i, got.size() - 2);  // not the ETX or the check character
            EXPECT_EQ(static_cast<unsigned char>(got[i] ^ clean_[i]), diff);
        }
        const std::string text = got.substr(1, got.size() - 2);  // text and ETX
        // The damage never touches the sent check character, so working it out afresh from the
        // damaged text shows what a host would find.
        const bool check_fails = wire::check_character(text) != got.back();
        EXPECT_EQ(check_fails, c.detected) << "seed " << seed;
        // The host's NAK gets a fresh, clean block.
        EXPECT_EQ(m.feed(kNak), clean_);
    }
}

// One flipped low bit changes the XOR and is caught. The same bit flipped in two bytes cancels
// out, and bit 7 is always set in the check character, so those two modes get past it.
INSTANTIATE_TEST_SUITE_P(Modes, Corrupt,
                         ::testing::Values(CorruptCase{"Low7", Corruption::kLow7, 1, true},
                                           CorruptCase{"TwoBytes", Corruption::kTwoBytes, 2, false},
                                           CorruptCase{"Bit7", Corruption::kBit7, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Faulty, DropAByte) {
    Faults f;
    f.drop.skip = 1;  // the ACK goes through, the block's first byte not
    f.drop.count = 1;
    Meter m = make(f);
    const auto r = poll_idn(m);
    ASSERT_TRUE(r);
    // The reply starts with the text, without its STX, but its check character still fits.
    EXPECT_EQ(r->bytes, clean_.substr(1));
    EXPECT_EQ(injected(m, FaultKind::kDrop), 1u);
}

// After the ACK the host hears nothing. The next poll finds the queue empty and gets a plain EOT,
// not the old block again.
TEST_F(Faulty, NoTrailingEot) {
    Faults f;
    f.no_eot.count = 1;
    Meter m = make(f);
    ASSERT_TRUE(poll_idn(m));
    EXPECT_EQ(m.feed(kAck), "");
    EXPECT_FALSE(m.queued_answer());  // the answer is gone all the same
    EXPECT_EQ(m.feed(poll_frame(kMe)), kEot);
}

// The garbage leaves out control characters, so a host cannot take it for an ACK, NAK, EOT or the
// start of a block. Bytes from 0x80 up are allowed.
TEST_F(Faulty, GarbageInsteadOfReply) {
    Faults f;
    f.garbage.count = 1;
    for (std::uint64_t seed = 1; seed <= 100; ++seed) {
        Meter m = make(f, seed);
        const std::string g = m.feed(message_frame(kMe, "INIT"));
        ASSERT_GE(g.size(), 1u);
        ASSERT_LE(g.size(), 8u);
        for (char c : g) {
            const auto b = static_cast<unsigned char>(c);
            EXPECT_TRUE(b >= 0x20 && b != 0x7F) << int(b);
        }
        EXPECT_EQ(m.feed(message_frame(kMe, "INIT")), kAck);
    }
}

TEST_F(Faulty, OverlongAnswer) {
    Faults f;
    f.overlong.count = 1;
    Meter m = make(f);
    const auto r = poll_idn(m);
    ASSERT_TRUE(r);
    const std::string& b = r->bytes;
    // STX, 300 bytes of text, ETX and the check character: 303 bytes. The text fills indexes 1 to
    // 300, which puts CR LF at 299 and the ETX at 301.
    ASSERT_EQ(b.size(), 1 + 300 + 2u);
    EXPECT_EQ(b.find('\x03'), 301u);  // no ETX within the first 255 text bytes
    EXPECT_EQ(b.substr(299, 2), "\r\n");
    // The 301 bytes from index 1 are the text and its ETX; the long block is well formed apart
    // from its length.
    EXPECT_EQ(b.back(), wire::check_character(b.substr(1, 301)));
}

TEST_F(Faulty, DelayAddsToTurnaround) {
    Faults f;
    f.delay.skip = 1;
    f.delay.count = 1;
    f.delay_time = std::chrono::milliseconds(250);
    // Built directly because make takes no turnaround time.
    Meter m(kMe, MeterModel{}, true, f, 1, std::chrono::microseconds(1500));
    std::vector<std::chrono::microseconds> delays;
    for (int i = 0; i < 3; ++i) {
        for (char c : message_frame(kMe, "INIT")) {
            // Only the last byte of a frame brings a reply, so there is one delay per frame. The
            // second is 1500 + 250000 = 251500 microseconds.
            if (auto r = m.feed(static_cast<std::uint8_t>(c))) delays.push_back(r->delay);
        }
    }
    using std::chrono::microseconds;
    EXPECT_EQ(delays, (std::vector<microseconds>{microseconds(1500), microseconds(251500),
                                                 microseconds(1500)}));
}

TEST_F(Faulty, HangupHalfwayThroughTheBlock) {
    Faults f;
    f.hangup.count = 1;
    Meter m = make(f);
    const auto r = poll_idn(m);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->hangup);
    // The clean block has 43 bytes, so 21 arrive: the STX and 20 bytes of text, with no ETX to end
    // them.
    EXPECT_EQ(r->bytes, clean_.substr(0, clean_.size() / 2));
}

TEST_F(Faulty, RateFiresAboutThatOften) {
    Faults f;
    f.nak.rate = 0.25;
    Meter m = make(f, 42);
    int naks = 0;
    for (int i = 0; i < 2000; ++i)
        naks += m.feed(message_frame(kMe, "INIT")) == kNak;
    // 2000 frames at 0.25 give 500 on average with a standard deviation of about 19, so the bounds
    // lie five deviations away.
    EXPECT_GT(naks, 400);
    EXPECT_LT(naks, 600);
    EXPECT_EQ(injected(m, FaultKind::kNak), static_cast<std::size_t>(naks));
}

// The meters are compared only with each other, because a drop may swallow the ACK as well. Both
// must get the same bytes in the same order for their random draws to stay in step.
TEST_F(Faulty, SameSeedSameFaults) {
    Faults f;
    f.corrupt.rate = 0.5;
    f.drop.rate = 0.05;
    Meter a = make(f, 9);
    Meter b = make(f, 9);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(a.feed(message_frame(kMe, "*IDN?") + poll_frame(kMe)),
                  b.feed(message_frame(kMe, "*IDN?") + poll_frame(kMe)));
    }
}

// Addresses and resistances pair up by index: 1:2 reads 150 ohm and 3:4 reads 2500 ohm.
TEST(Line, OnlyTheAddressedMeterAnswers) {
    Options opts;
    opts.addresses = {{1, 2}, {3, 4}};
    opts.resistances = {150, 2500};
    Line line(opts);
    ASSERT_EQ(line.size(), 2u);
    // Joins the replies of all meters on the line, so an answer from a second meter would show as
    // extra bytes.
    auto send = [&](const std::string& bytes) {
        std::string out;
        for (char c : bytes) {
            for (const auto& r : line.feed(static_cast<std::uint8_t>(c)))
                out += r.bytes;
        }
        return out;
    };
    EXPECT_EQ(send(message_frame({3, 4}, "FETC?")), kAck);
    // Polling 1:2 must not disturb the answer that 3:4 holds, which the next poll fetches.
    EXPECT_EQ(send(poll_frame({1, 2})), kEot);
    EXPECT_EQ(send(poll_frame({3, 4})), block("2.5000KOHM\r\n"));
    // Both meters hear the ACK, but only the one that has just sent a block may answer it.
    EXPECT_EQ(send(kAck), kEot);
    EXPECT_EQ(send(message_frame({1, 2}, "FETC?") + poll_frame({1, 2})),
              kAck + block("150.000OHM\r\n"));
    EXPECT_EQ(send(poll_frame({5, 5})), "");
    ASSERT_NE(line.find({3, 4}), nullptr);
    EXPECT_EQ(line.find({3, 4})->executed().size(), 1u);
    EXPECT_EQ(line.find({9, 9}), nullptr);
}

// Index 5 lies past the two entries and takes the last, 2.0. With an empty list there is no last
// entry, and the model's own default applies.
TEST(Options, LastResistanceRepeats) {
    Options opts;
    opts.resistances = {1.0, 2.0};
    EXPECT_EQ(opts.model_of(0).resistance, 1.0);
    EXPECT_EQ(opts.model_of(5).resistance, 2.0);
    opts.resistances.clear();
    EXPECT_EQ(opts.model_of(0).resistance, MeterModel{}.resistance);
}

}  // namespace
}  // namespace tavrin::sim
