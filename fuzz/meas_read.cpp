// Fuzzes the measurement read: the meter accepts every query and answers it with a text from the
// input, in a well-formed block, so the fuzzer works on what the driver makes of the answers.
//
// Input: one flag byte (bit 0: block check on), then up to four chunks (fuzz::Input::chunk):
// the answer texts to the operation condition, the questionable condition, the fetch
// and the range query, each including whatever line end the meter puts behind it.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "meas_read_codes.h"

namespace {

using fuzz::expect;
constexpr int kPort = 1;
constexpr double kValueCanary = -12345.678;
constexpr char kUnitCanary = '\x5A';
constexpr std::array<std::string_view, 4> kQueries = {"STAT:OPER:COND?", "STAT:QUES:COND?",
                                                      "fetch?", ":SENS:RES:RANG?"};

// The texts of the text frames the host wrote, without their line feed.
std::vector<std::string> sent_texts(int port) {
    std::vector<std::string> texts;
    for (const auto& e : fuzz::scripted::events(port)) {
        if (e.kind != fuzz::scripted::Event::Kind::kWrite || e.bytes.size() < 8 ||
            e.bytes[5] != 's')
            continue;
        const std::size_t end = e.bytes.rfind(static_cast<char>(ETX));
        texts.push_back(e.bytes.substr(8, end - 8 - 1));
    }
    return texts;
}

bool unit_untouched(const std::array<char, 5>& unit) {
    return std::ranges::all_of(unit, [](char c) { return c == kUnitCanary; });
}

// A text the driver receives whole and hands back without its last two characters.
bool plain(const std::string& text) {
    return text.size() >= 2 && text.size() <= 254 && text.find('\0') == std::string::npos &&
           text.find(static_cast<char>(ETX)) == std::string::npos;
}

// When the fetched answer arrived as sent, a success takes its unit from the first unit mark in
// it (no range query), or, without a mark, from the range query.
void expect_unit_from_mark(const std::vector<std::string>& answers, std::size_t queries,
                           const std::array<char, 5>& unit) {
    if (answers.size() < 3 || !plain(answers[0]) || !plain(answers[1]) || !plain(answers[2]))
        return;
    const std::string fetched = answers[2].substr(0, answers[2].size() - 2);
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMarks = {
        {{"MOHM", "mOHM"}, {"KOHM", "kOHM"}, {"OHM", "OHM"}}};
    for (const auto& [mark, shown] : kMarks) {
        if (fetched.find(mark) == std::string::npos) continue;
        expect(queries == 3, "range queried although the answer had a unit mark");
        expect(std::string_view(unit.data()) == shown, "unit differs from the answer's mark");
        return;
    }
    expect(queries == 4, "no unit mark, yet the range was not queried");
}

void expect_outcome(int rc, double value, const std::array<char, 5>& unit, bool block_check,
                    const std::vector<std::string>& answers) {
    expect(tavrin::test::is_meas_read_code(rc), "read returned a code outside its catalogue", rc);
    fuzz::expect_host_writes(kPort, 0, block_check);

    // The queries go out in their fixed order, each only after the one before it succeeded.
    const std::vector<std::string> texts = sent_texts(kPort);
    std::size_t queries = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (queries < kQueries.size() && texts[i] == kQueries[queries]) ++queries;
        expect(queries > 0 && texts[i] == kQueries[queries - 1], "unexpected text sent",
               static_cast<long long>(i));
    }
    expect(rc != TAVRIN_ERR_NOT_MEASURING || queries == 1, "302 after more than one query",
           static_cast<long long>(queries));

    const std::string_view unit_text(unit.data(), 5);
    const bool unit_terminated = unit_text.find('\0') != std::string_view::npos;
    const bool exchange_failed = rc == TAVRIN_ERR_WRITE || rc == TAVRIN_ERR_READ ||
                                 rc == TAVRIN_ERR_RETRIES || rc == TAVRIN_ERR_REFUSED ||
                                 rc == TAVRIN_ERR_BAD_ANSWER;
    if (queries < 3 || (queries == 3 && exchange_failed)) {
        expect(value == kValueCanary, "value written although the fetch gave none", rc);
        expect(unit_untouched(unit), "unit written although the fetch gave none", rc);
    }
    expect(rc != TAVRIN_ERR_RANGE || queries == 4, "304 without a range query", rc);
    if (rc == TAVRIN_OK) {
        expect(unit_terminated, "unit text not terminated");
        const std::string_view u(unit.data());
        expect(u == "mOHM" || u == "OHM" || u == "kOHM", "unit outside the three unit texts");
        expect(std::isfinite(value), "a read returned 0 with a value that is not finite");
        expect_unit_from_mark(answers, queries, unit);
    } else if (rc == TAVRIN_ERR_OVERRANGE) {
        // Either the overrange bit (nothing written) or the overload value (0.0 "OHM").
        expect(unit_untouched(unit) || (value == 0.0 && std::string_view(unit.data()) == "OHM"),
               "303 with outputs other than none or 0.0 OHM");
    } else {
        expect(unit_untouched(unit), "unit written on failure", rc);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reset_all();
    fuzz::Input in(data, size);
    const bool block_check = (in.u8() & 1) != 0;
    int id = 0;
    if (tavrin_init(kPort, 19200, 1.0, block_check ? 1 : 0, 0, 15, 0, &id) != 0) {
        fuzz::fail("open on the scripted line failed", 0);
    }
    std::vector<std::string> answers;
    for (std::size_t q = 0; q < kQueries.size() && !in.empty(); ++q) {
        answers.push_back(in.chunk());
        fuzz::scripted::reply(kPort, fuzz::byte(ACK));
        fuzz::scripted::reply(kPort, fuzz::block(answers.back(), block_check));
        fuzz::scripted::reply(kPort, fuzz::byte(EOT));  // the byte after the host's ACK
    }
    double value = kValueCanary;
    std::array<char, 5> unit;
    unit.fill(kUnitCanary);
    const int rc = tavrin_meas_read(id, &value, unit.data());
    expect_outcome(rc, value, unit, block_check, answers);
    return 0;
}
