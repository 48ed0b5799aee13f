// The meter's SCPI commands: header matching by short and long mnemonic, and the handlers.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrin_sim.h"

namespace tavrin::sim {
namespace {

// Turns one SCPI text into a change of meter state, an answer, or an entry in the error queue.
// Meter::execute splits the text into an upper-case header and an argument, walks kCommands until
// a row fits both the header and its query flag, and calls that row's handler on the meter.
// Handlers share the meter's measuring_, model_ and errors_, and return nullopt when there is
// nothing to send. Rejected input is not reported directly: its message waits in errors_ until a
// SYSTem:ERRor? query takes it out.
std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

std::string_view trim(std::string_view s) {
    // The cast matters because isspace is undefined for negative char values, which bytes from
    // 0x80 up can be.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// The parts are views into s, so its storage must outlive them. There is always at least one part:
// an empty s gives one empty part, and "A::B" gives "A", "" and "B".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// One node of a pattern such as "[SENSe]:RESistance:RANGe": the input matches its short form
// (the upper-case letters) or its long form, in any letter case.
bool node_matches(std::string_view node, std::string_view input) {
    // Dropping the lower-case letters of "RESistance" leaves "RES", so "RES" and "RESISTANCE"
    // match but "RESIS" does not. The input must already be upper case.
    std::string short_form;
    for (char c : node) {
        if (!std::islower(static_cast<unsigned char>(c))) short_form.push_back(c);
    }
    return input == short_form || input == upper(node);
}

bool nodes_match(const std::vector<std::string_view>& pattern, std::size_t p,
                 const std::vector<std::string_view>& input, std::size_t i) {
    if (p == pattern.size()) return i == input.size();
    std::string_view node = pattern[p];
    const bool optional = node.front() == '[';
    if (optional) node = node.substr(1, node.size() - 2);
    // An optional node is first tried as present, then skipped. For "RES:RANG" against
    // "[SENSe]:RESistance:RANGe:[UPPer]", SENSe fails on "RES" and is skipped, the next two nodes
    // match, and UPPer is skipped with no input left.
    if (i < input.size() && node_matches(node, input[i]) &&
        nodes_match(pattern, p + 1, input, i + 1)) {
        return true;
    }
    return optional && nodes_match(pattern, p + 1, input, i);
}

// header: upper case, leading colon removed, '?' removed (query tells the caller).
bool header_matches(std::string_view pattern, std::string_view header) {
    if (pattern.front() == '*') return upper(pattern) == header;
    return nodes_match(split(pattern, ':'), 0, split(header, ':'), 0);
}

std::optional<double> parse_number(std::string_view s) {
    const std::string copy(s);
    char* end = nullptr;
    const double v = std::strtod(copy.c_str(), &end);
    // The whole text must be a number: an empty one stops at its start, and "5X" stops before its
    // end.
    if (end == copy.c_str() || *end != '\0') return std::nullopt;
    return v;
}

constexpr std::size_t kMaxErrors = 16;

}  // namespace

struct Meter::Scpi {
    using Handler = std::optional<std::string> (*)(Meter&, std::string_view argument);
    struct Command {
        std::string_view pattern;
        bool query;
        Handler handler;
    };

    static std::optional<std::string> answer(std::string text) {
        text += "\r\n";
        return text;
    }

    static void error(Meter& m, std::string_view text) {
        // Once kMaxErrors messages wait, later ones are dropped and the oldest are kept.
        if (m.errors_.size() < kMaxErrors) m.errors_.emplace_back(text);
    }

    static std::optional<std::string> rst(Meter& m, std::string_view /*argument*/) {
        m.measuring_ = false;
        // Goes back to the range stored in initial_range_, which need not be auto range.
        m.model_.range = m.initial_range_;
        m.errors_.clear();
        return std::nullopt;
    }
    static std::optional<std::string> cls(Meter& m, std::string_view /*argument*/) {
        m.errors_.clear();
        return std::nullopt;
    }
    static std::optional<std::string> idn(Meter& m, std::string_view /*argument*/) {
        if (!m.model_.identity.empty()) return answer(m.model_.identity);
        std::array<char, 80> buf{};
        // Group and device print as hex digits, so address 3:12 ends the third field with "3C".
        std::snprintf(buf.data(), buf.size(), "TAVRIN,SIMULATED MICRO-OHMMETER,%X%X,1.8",
                      m.address_.group, m.address_.device);
        return answer(buf.data());
    }
    static std::optional<std::string> init(Meter& m, std::string_view /*argument*/) {
        m.measuring_ = true;
        return std::nullopt;
    }
    static std::optional<std::string> abort(Meter& m, std::string_view /*argument*/) {
        m.measuring_ = false;
        return std::nullopt;
    }
    static std::optional<std::string> fetch(Meter& m, std::string_view /*argument*/) {
        return answer(format_fetch(m.reading(), m.current_range(), m.model_.unit_mark));
    }
    static std::optional<std::string> read(Meter& m, std::string_view arg) {
        m.measuring_ = true;
        return fetch(m, arg);
    }
    static std::optional<std::string> oper(Meter& m, std::string_view /*argument*/) {
        return answer(m.measuring_ ? "16" : "0");
    }
    static std::optional<std::string> ques(Meter& m, std::string_view /*argument*/) {
        // Judges the resistance without noise, whereas fetch sends a fresh reading(), so the two
        // can disagree close to a range's upper bound.
        return answer(over_range(m.resistance_now(), m.current_range()) ? "512" : "0");
    }
    static std::optional<std::string> range_query(Meter& m, std::string_view /*argument*/) {
        return answer(std::string(range_info(m.current_range()).text));
    }
    // A range text, a value in ohms (the smallest range that holds it), MIN, MAX or AUTO.
    static std::optional<std::string> range_set(Meter& m, std::string_view arg) {
        const std::string u = upper(arg);
        // 0 means "not recognised yet" from here on, which works because range numbers start at
        // kFirstRange.
        int range = range_from_text(u);
        if (range == 0 && u == "MIN") range = kFirstRange;
        if (range == 0 && u == "MAX") range = kLastRange;
        // Returns at once because auto range is itself stored as 0, which the checks below would
        // take for a failure.
        if (range == 0 && u == "AUTO") {
            m.model_.range = 0;
            return std::nullopt;
        }
        if (range == 0) {
            const auto v = parse_number(u);
            // The bounds also turn away NaN and infinity, which strtod accepts. A value above the
            // last range must be stopped here, since auto_range would answer 8 for it.
            if (v && *v >= 0.0 && *v <= range_info(kLastRange).upper_ohms) range = auto_range(*v);
        }
        if (range == 0) {
            error(m, "-224,\"Illegal parameter value\"");
            return std::nullopt;
        }
        m.model_.range = range;
        return std::nullopt;
    }
    static std::optional<std::string> auto_query(Meter& m, std::string_view /*argument*/) {
        return answer(m.model_.range == 0 ? "1" : "0");
    }
    static std::optional<std::string> auto_set(Meter& m, std::string_view arg) {
        const std::string u = upper(arg);
        if (u == "ON" || u == "1") {
            m.model_.range = 0;
        } else if (u == "OFF" || u == "0") {
            // Freezes the range in use: if auto range has settled on 3, then 3 is stored and stays
            // when the resistance changes.
            m.model_.range = m.current_range();
        } else {
            error(m, "-224,\"Illegal parameter value\"");
        }
        return std::nullopt;
    }
    static std::optional<std::string> syst_err(Meter& m, std::string_view /*argument*/) {
        if (m.errors_.empty()) return answer("0,\"No error\"");
        // Copied before the erase, which destroys the element.
        std::string e = m.errors_.front();
        m.errors_.erase(m.errors_.begin());
        return answer(e);
    }

    // The size must equal the number of rows: a spare element would have an empty pattern, on
    // which header_matches calls front().
    static constexpr std::array<Command, 15> kCommands{{
        {"*RST", false, rst},
        {"*CLS", false, cls},
        {"*IDN", true, idn},
        {"INITiate:[IMMediate]", false, init},
        {"ABORt", false, abort},
        {"FETCh", true, fetch},
        {"READ", true, read},
        {"STATus:OPERation:[CONDition]", true, oper},
        {"STATus:QUEStionable:[CONDition]", true, ques},
        {"[SENSe]:RESistance:RANGe:[UPPer]", true, range_query},
        {"[SENSe]:RESistance:RANGe:[UPPer]", false, range_set},
        {"[SENSe]:RESistance:RANGe:AUTO", true, auto_query},
        {"[SENSe]:RESistance:RANGe:AUTO", false, auto_set},
        {"SYSTem:ERRor:[NEXT]", true, syst_err},
        {"MEASure:[RESistance]", true, read},
    }};
};

std::optional<std::string> Meter::execute(std::string_view text) {
    text = trim(text);
    const auto space = text.find_first_of(" \t");
    std::string header = upper(text.substr(0, space));
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view{} : trim(text.substr(space));
    if (!header.empty() && header.front() == ':') header.erase(0, 1);
    // The '?' must touch the header: "READ ?" is taken as the non-query READ with argument "?",
    // and ends as an undefined header.
    const bool query = !header.empty() && header.back() == '?';
    if (query) header.pop_back();
    if (!header.empty()) {
        for (const Scpi::Command& c : Scpi::kCommands) {
            if (c.query == query && header_matches(c.pattern, header)) {
                // Only the two range setters take a parameter. Queries skip this test and their
                // handlers ignore the argument, so "FETC? 5" answers like "FETC?".
                if (!c.query && c.handler != Scpi::range_set && c.handler != Scpi::auto_set &&
                    !argument.empty()) {
                    break;  // a parameter where the command takes none
                }
                return c.handler(*this, argument);
            }
        }
    }
    // Reached by an empty text, an unknown header, a known header in the wrong query form, and the
    // break above.
    Scpi::error(*this, "-113,\"Undefined header\"");
    return std::nullopt;
}

}  // namespace tavrin::sim
