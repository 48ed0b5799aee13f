/*
 * Turns readings into rows of a CSV file. merged_csv_row() first checks the texts that came from
 * outside, then joins the members in the order merged_csv_heading() names them, so the two must
 * change together. Texts pass through csv_text_field(), numbers are formatted here.
 */
#include "merged_csv.h"

#include <array>
#include <cstdio>
#include <utility>

namespace tavrin::fleet {
namespace {

std::string number10(double value) {
    // Ten significant digits drop binary rounding noise: 0.1 + 0.2 gives 0.3.
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%.10g", value);
    return text.data();
}

}  // namespace

std::string merged_csv_heading() {
    return "station,meter,group,address,run,seq,time,value,unit,status,source,verdict";
}

std::optional<std::string> merged_csv_row(const ReadingMessage& r, std::string* why) {
    const std::pair<const char*, const std::string*> texts[] = {
        {"station", &r.station}, {"meter", &r.meter},   {"run", &r.run},         {"time", &r.time},
        {"unit", &r.unit},       {"source", &r.source}, {"verdict", &r.verdict},
    };
    for (const auto& [name, text] : texts) {
        // The first bad text in the order listed ends the row, and *why names that member alone.
        if (const std::string error = outside_text_error(*text); !error.empty()) {
            *why = std::string("\"") + name + "\" " + error;
            return std::nullopt;
        }
    }
    // The numbers are written by this program, never as they came: -0.5 stays a number.
    const std::string value = r.value ? number10(*r.value) : std::string();
    return csv_text_field(r.station) + "," + csv_text_field(r.meter) + "," +
           std::to_string(r.group) + "," + std::to_string(r.address) + "," + csv_text_field(r.run) +
           "," + std::to_string(r.seq) + "," + csv_text_field(r.time) + "," + value + "," +
           csv_text_field(r.unit) + "," + std::to_string(r.status) + "," +
           csv_text_field(r.source) + "," + csv_text_field(r.verdict);
}

std::string csv_text_field(std::string_view text) {
    std::string field;
    // The mark goes in before quoting is decided, so both can apply: =A1,B1 comes out as
    // "'=A1,B1". Empty text is tested first because front() needs a character.
    if (!text.empty() && std::string_view("=+-@").find(text.front()) != std::string_view::npos)
        field += '\'';
    field += text;
    const bool quoted = field.find_first_of(",\"\r\n") != std::string::npos ||
                        (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quoted) return field;
    std::string out = "\"";
    for (const char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace tavrin::fleet
