// The merged CSV file of collect --csv: its heading and one row per reading, quoted as RFC 4180
// says, with every text field that a spreadsheet would run as a formula made plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "message_format.h"

namespace tavrin::fleet {

// "station,meter,group,address,run,seq,time,value,unit,status,source,verdict"
std::string merged_csv_heading();

// The reading's row (without the line end); nullopt and the member in *why when a text field
// holds a control character, which no row may carry.
std::optional<std::string> merged_csv_row(const ReadingMessage& reading, std::string* why);

// One text field: a leading '=', '+', '-' or '@' gets a "'" before it (a spreadsheet shows it as
// text instead of running it); the field is quoted when it holds ',', '"', a line end or begins or
// ends with a space, and each '"' in it doubled.
std::string csv_text_field(std::string_view text);

}  // namespace tavrin::fleet
