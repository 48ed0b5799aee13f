/*
 * Reads and writes the JSON payloads, topics and times that stations and the collector exchange.
 * An incoming payload goes through FlatJsonReader into a map of plain values; Members then draws
 * typed, bounded values from that map and keeps the first fault, and the parse functions check the
 * values against each other. read_collected_message() joins these steps for a delivered message:
 * topic first, payload next, and refused_member() last, which also rewrites the times in UTC.
 * Outgoing payloads are built member by member with JsonWriter. The functions share no state
 * between calls, so results depend on the arguments alone.
 */
#include "message_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

namespace tavrin::fleet {
namespace {

// Bytes from 0x80 up are copied as they are, so UTF-8 going in comes out as the same UTF-8;
// nothing is validated here.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    std::array<char, 8> hex{};
                    std::snprintf(hex.data(), hex.size(), "\\u%04x", c);
                    out += hex.data();
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Members whose value is a list of pairs of numbers ([[1,2],[5,5]]), by name.
using PairLists = std::map<std::string, std::vector<std::pair<double, double>>, std::less<>>;

// A small reader of one flat JSON object; with pair lists given, a member may also be a list of
// at most most_pairs pairs of numbers.
class FlatJsonReader {
  public:
    // The reader keeps a view of the text and a plain pointer to the pair lists, so both must
    // outlive it. Without pair lists a '[' falls through to read_value(), which refuses it.
    explicit FlatJsonReader(std::string_view text, PairLists* pair_lists = nullptr,
                            std::size_t most_pairs = 0)
        : text_(text), pair_lists_(pair_lists), most_pairs_(most_pairs) {}

    // Good for one call: pos_ moves on through the text and is never set back. On failure the
    // members read so far are dropped and *error says what was expected.
    std::optional<FlatJson> read(std::string* error) {
        FlatJson members;
        skip_space();
        if (!take('{')) return fail(error, "it is not a JSON object");
        skip_space();
        // Only an empty object may close here. After a ',' the loop wants another name, so
        // {"a":1,} is refused.
        if (take('}')) return finish(members, error);
        for (;;) {
            skip_space();
            std::string key;
            if (!read_string(key)) return fail(error, "a member's name is not a string");
            skip_space();
            if (!take(':')) return fail(error, "a member's name is not followed by ':'");
            skip_space();
            // Looked at before read_value(), which knows no lists. A list goes into pair_lists_
            // and not into members, so a name given once as a list and once as a plain value ends
            // up in both; take_missing() relies on that to refuse it.
            if (pair_lists_ != nullptr && pos_ < text_.size() && text_[pos_] == '[') {
                if (!read_pairs((*pair_lists_)[key])) {
                    return fail(error, "member \"" + key + "\" is not a list of at most " +
                                           std::to_string(most_pairs_) + " pairs of numbers");
                }
            } else {
                JsonScalar value;
                if (!read_value(value))
                    return fail(error, "member \"" + key + "\" has no plain value");
                // A name given twice keeps its last value: {"seq":1,"seq":2} reads as 2.
                members.insert_or_assign(std::move(key), std::move(value));
            }
            skip_space();
            if (take('}')) return finish(members, error);
            if (!take(',')) return fail(error, "members are not separated by ','");
        }
    }

  private:
    // Only whitespace may follow the closing brace, so two objects in one payload are refused
    // instead of the second being ignored.
    std::optional<FlatJson> finish(FlatJson& members, std::string* error) {
        skip_space();
        if (pos_ != text_.size()) return fail(error, "text follows the object");
        return std::move(members);
    }
    static std::optional<FlatJson> fail(std::string* error, std::string why) {
        *error = std::move(why);
        return std::nullopt;
    }
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // pos_ never passes the end of the text, so substr() cannot throw; near the end it gives a
    // shorter piece, which does not match. In nullx the word is taken and the x then fails the
    // caller's test for ',' or '}'.
    bool take_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Tells the type by the first characters, with number as the last resort. A nested object or a
    // list starts with no number character, so read_number() refuses it.
    bool read_value(JsonScalar& value) {
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        if (c == '"') {
            std::string s;
            if (!read_string(s)) return false;
            value = std::move(s);
            return true;
        }
        if (take_word("null")) return (value = nullptr), true;
        if (take_word("true")) return (value = true), true;
        if (take_word("false")) return (value = false), true;
        return read_number(value);
    }

    // [[a,b],...]: whitespace anywhere between, nothing else.
    bool read_pairs(std::vector<std::pair<double, double>>& pairs) {
        // A repeated member reuses the same vector; without this its pairs would be added to the
        // earlier ones.
        pairs.clear();
        if (!take('[')) return false;
        skip_space();
        if (take(']')) return true;
        for (;;) {
            // Tested before the next pair is read, so exactly most_pairs_ pairs pass and a hostile
            // length cannot grow the vector. With a limit of 1, [[1,2],[3,4]] fails after its
            // second ','.
            if (pairs.size() == most_pairs_) return false;
            std::pair<double, double> pair;
            skip_space();
            if (!take('[') || !read_spaced_number(pair.first) || !take(',') ||
                !read_spaced_number(pair.second) || !take(']')) {
                return false;
            }
            pairs.push_back(pair);
            skip_space();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    bool read_spaced_number(double& number) {
        skip_space();
        JsonScalar value;
        if (!read_number(value)) return false;
        // Cannot throw: read_number() stores a double whenever it returns true.
        number = std::get<double>(value);
        skip_space();
        return true;
    }

    // Takes the longest run of number characters, then requires from_chars() to use all of it. So
    // 1-2 fails because the conversion stops after the 1, and +5 fails because from_chars() takes
    // no leading plus. from_chars() ignores the locale, so the decimal point is always '.'.
    bool read_number(JsonScalar& value) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos)
            ++pos_;
        if (pos_ == start) return false;
        double number = 0.0;
        const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, number);
        // 1e999 is reported as out of range through ec, so no infinity gets into a message.
        if (ec != std::errc() || end != text_.data() + pos_ || !std::isfinite(number)) return false;
        value = number;
        return true;
    }

    // Appends to out, which the caller passes in empty, and leaves pos_ after the closing quote.
    // Bytes from 0x80 up are taken unchecked; Members::text() tests them as UTF-8 later. Reaching
    // the end of the text without a closing quote is a failure.
    bool read_string(std::string& out) {
        if (!take('"')) return false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            // JSON allows a control character in a string only as an escape.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    if (!read_escape(out)) return false;
                    break;
                default:
                    return false;
            }
        }
        return false;
    }

    // \uXXXX, written as UTF-8 (a surrogate half alone is refused).
    bool read_escape(std::string& out) {
        // Must come before the conversion, whose end pointer would otherwise lie beyond the text.
        if (pos_ + 4 > text_.size()) return false;
        unsigned code = 0;
        const auto [end, ec] =
            std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, code, 16);
        if (ec != std::errc() || end != text_.data() + pos_ + 4) return false;
        pos_ += 4;
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return true;
    }

    std::string_view text_;
    PairLists* pair_lists_;
    std::size_t most_pairs_;
    std::size_t pos_ = 0;
};

// The length of the well-formed UTF-8 sequence that begins the text (no overlong form, no
// surrogate, nothing above U+10FFFF); 0 when there is none.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The text must hold at least one byte. outside_text_error() keeps to this by calling only
    // while its index is below the size.
    const unsigned first = byte(0);
    if (first < 0x80) return 1;
    std::size_t length = 0;
    unsigned low = 0x80;  // the second byte's range, which excludes the overlong forms
    unsigned high = 0xBF;
    // C0 and C1 are left out because they could only begin an overlong form of an ASCII character.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        // E0 80 80 would be U+0000 spelled in three bytes; the first code point that needs three,
        // U+0800, is E0 A0 80.
        if (first == 0xE0) low = 0xA0;
        if (first == 0xED) high = 0x9F;  // U+D800..U+DFFF
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0) low = 0x90;
        if (first == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        // A continuation byte (80..BF) standing first, C0, C1, or F5 and above.
        return 0;
    }
    // The size is compared first, so that byte(1) exists when it is read. A sequence cut off at
    // the end of the text counts as malformed.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// One UTF-8 character: C0, DEL or C1 (U+0080..U+009F, which some terminals obey too).
bool is_control(std::string_view character) {
    // Expects one whole character as measured by utf8_length(), since a C2 lead is followed by
    // reading the second byte.
    const auto first = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) return first < 0x20 || first == 0x7f;
    // C2 85 is U+0085, a control; C2 A0 is U+00A0, the first character after that block.
    return first == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0;
}

// Reads members of a parsed message, collecting the first thing wrong.
class Members {
  public:
    // Holds a reference, so the parsed map must outlive this object. Each getter returns an empty
    // or zero value when something is wrong, which looks like an absent optional member; callers
    // must test error() before they use what they read.
    explicit Members(const FlatJson& json) : json_(json) {}

    // A required text may be neither missing nor empty; every text is bounded and clean.
    std::string text(std::string_view key, bool required = true,
                     std::size_t most = kMostNameBytes) {
        // A member set to null counts as missing, here and in number(), so a sender may write null
        // for an optional one.
        const auto it = json_.find(key);
        if (it == json_.end() || std::holds_alternative<std::nullptr_t>(it->second)) {
            if (required) wrong(key, "is missing");
            return {};
        }
        const auto* s = std::get_if<std::string>(&it->second);
        if (s == nullptr) {
            wrong(key, "is not a string");
        } else if (required && s->empty()) {
            wrong(key, "is empty");
        } else if (s->size() > most) {
            wrong(key, "is longer than " + std::to_string(most) + " bytes");
        } else if (const std::string why = outside_text_error(*s); !why.empty()) {
            wrong(key, why);
        } else {
            return *s;
        }
        return {};
    }
    // Gives 0 for an absent optional member as well as for a wrong one; only the wrong one sets
    // the error.
    std::int64_t integer(std::string_view key, std::int64_t low, std::int64_t high,
                         bool required = true) {
        const std::optional<double> value = number(key, required);
        if (!value) return 0;
        // Compared as doubles before the cast, because converting a double outside the target's
        // range is undefined. For 0..255, 3.0 passes as 3, while 3.5 and 256 are refused. The
        // bounds used in the parse functions are at most 2^53 in size, so they convert to double
        // exactly.
        if (*value != std::floor(*value) || *value < static_cast<double>(low) ||
            *value > static_cast<double>(high)) {
            wrong(key,
                  "is not a whole number in " + std::to_string(low) + ".." + std::to_string(high));
            return 0;
        }
        return static_cast<std::int64_t>(*value);
    }
    // nullopt stands for both an absent and a wrong member, so a real 0 stays distinct from no
    // value.
    std::optional<double> number(std::string_view key, bool required = true) {
        const auto it = json_.find(key);
        if (it == json_.end() || std::holds_alternative<std::nullptr_t>(it->second)) {
            if (required) wrong(key, "is missing");
            return std::nullopt;
        }
        if (const auto* d = std::get_if<double>(&it->second)) return *d;
        wrong(key, "is not a number");
        return std::nullopt;
    }
    // Only the first fault is kept. The order in which a parse function reads its members
    // therefore decides which one the log names.
    void wrong(std::string_view key, const std::string& why) {
        if (!error_.empty()) return;
        // Appended piece by piece: a "\"" + std::string(...) temporary draws GCC 12's
        // -Wrestrict false alarm (GCC bug 105329) in Release builds.
        error_ += '"';
        error_ += key;
        error_ += "\" ";
        error_ += why;
    }
    const std::string& error() const { return error_; }

  private:
    const FlatJson& json_;
    std::string error_;
};

constexpr std::int64_t kMostSeq = std::int64_t{1} << 53;  // exact in a JSON number

}  // namespace

// The returned text completes a sentence whose subject the caller supplies, as topic_names_error()
// does; empty means the name is good.
std::string topic_level_error(std::string_view name) {
    if (name.empty()) return "is empty";
    if (name.size() > kMostNameBytes)
        return "is longer than " + std::to_string(kMostNameBytes) + " bytes";
    for (const char c : name) {
        // '/' would split the name into two topic levels, and '+' and '#' are MQTT's wildcards.
        if (c == '/' || c == '+' || c == '#') return "may not hold '/', '+' or '#'";
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "may not hold a control character";
    }
    // Adds what the loop does not see: malformed UTF-8 and the C1 controls.
    return outside_text_error(name);
}

// Moves on by whole characters, so a continuation byte is never judged as the start of one. Empty
// text passes; whether a member may be empty is decided by the caller.
std::string outside_text_error(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_length(text.substr(i));
        if (length == 0) return "is not UTF-8";
        if (is_control(text.substr(i, length))) return "holds a control character";
        i += length;
    }
    return {};
}

// The limit counts bytes taken in, not characters put out: one byte can become four, so 80 bytes
// give at most 320 and the three dots. Escaping works byte by byte, so a cut inside a UTF-8
// character does no harm.
std::string shown_bytes(std::string_view bytes, std::size_t most) {
    std::string shown;
    for (const char c : bytes.substr(0, most)) {
        const auto byte = static_cast<unsigned char>(c);
        // Doubled so that a backslash typed by the sender cannot be taken for an escape written
        // here.
        if (c == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            std::array<char, 8> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02x", byte);
            shown += hex.data();
        }
    }
    if (bytes.size() > most) shown += "...";
    return shown;
}

// Joins the names unchecked. A '/' in one would add a level, and split_topic() would then return
// empty parts.
std::string reading_topic(const std::string& prefix, const std::string& station,
                          const std::string& meter) {
    return prefix + "/" + station + "/" + meter + "/reading";
}

std::string run_topic(const std::string& prefix, const std::string& station,
                      const std::string& meter) {
    return prefix + "/" + station + "/" + meter + "/run";
}

// One level shorter than the meters' topics, so split_topic() finds no kind in it.
std::string status_topic(const std::string& prefix, const std::string& station) {
    return prefix + "/" + station + "/status";
}

// With group g and kind run this gives $share/g/<prefix>/+/+/run, an MQTT shared subscription. The
// broker delivers such messages under their plain topic, so split_topic() needs no knowledge of
// the group.
std::string collected_filter(const std::string& prefix, const std::string& share_group,
                             const std::string& kind) {
    std::string filter;
    if (!share_group.empty()) filter.append("$share/").append(share_group).append("/");
    filter.append(prefix).append("/+/+/").append(kind);
    return filter;
}

std::string stored_topic(const std::string& prefix, const std::string& station,
                         const std::string& meter) {
    return prefix + "/" + station + "/" + meter + "/stored";
}

std::string utc_time(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Floored, so that a time before 1970 has its second and a positive fraction of it.
    const auto fraction = static_cast<int>(((ms % 1000) + 1000) % 1000);
    // Exact, as the fraction is already taken off. One millisecond before 1970 is ms = -1: the
    // fraction is 999, the second is (-1 - 999) / 1000 = -1, and the text ends in 23:59:59.999Z.
    const std::time_t seconds = static_cast<std::time_t>((ms - fraction) / 1000);
    std::tm tm{};
    // Fills the caller's tm, unlike gmtime(), whose shared result another thread could overwrite.
    gmtime_r(&seconds, &tm);
    std::array<char, 40> text{};
    // n leaves out the terminator, so the fraction is written over it and joins the seconds.
    const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text.data() + n, text.size() - n, ".%03dZ", fraction);
    return text.data();
}

namespace {

// The digits text[at..at+n) as a number; -1 when one of them is no digit.
int digits_at(std::string_view text, std::size_t at, std::size_t n) {
    int number = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        // An index past the end counts as no digit, so short text is never read beyond its end.
        // The -1 falls below the lower bound of every field the callers check.
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
        number = number * 10 + (text[i] - '0');
    }
    return number;
}

// 2000 is a leap year by the 400 rule, 1900 is not by the 100 rule.
bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1..12, since it indexes the table; stored_time() tests it before calling.
int days_in_month(int year, int month) {
    constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm), and back.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Years are counted from March, so a leap day is the last day of its year and shifts no month
    // after it.
    y -= m <= 2 ? 1 : 0;
    // Rounds down for negative years too: January of year 0 counts as year -1 here, which gives
    // era -1 and yoe 399 rather than a negative yoe.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // The 153 days of five months from March spread the 30s and 31s: March starts at 0, April at
    // (153 + 2) / 5 = 31, May at (306 + 2) / 5 = 61.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01, era is 4 and doe 135080: 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t* y, int* m, int* d) {
    z += 719468;
    // Rounded down as in days_from_civil(), so that doe stays in 0..146096 for days before the
    // first era.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, this
    // is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be year 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March, 0..11: day 306 gives (1530 + 2) / 153 = 10, which is January.
    const std::int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// The offset after the seconds and fraction (Z, +HH:MM, -HH:MM) in minutes east of UTC; nullopt
// for another text.
std::optional<int> zone_offset(std::string_view zone) {
    if (zone == "Z" || zone == "z") return 0;
    // The exact length refuses +0530 and also text after a complete offset.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':')
        return std::nullopt;
    const int hours = digits_at(zone, 1, 2);
    const int minutes = digits_at(zone, 4, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
    // The sign covers hours and minutes together: -03:30 is -210, not -150.
    return (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
}

}  // namespace

// Each result has the same 24 characters in UTC, so one instant given with different offsets
// yields the same text, and comparing texts compares times. nullopt for a time without a zone,
// since its instant would be unknown.
std::optional<std::string> stored_time(std::string_view text) {
    // Twenty characters are the shortest form, whole seconds and Z. With the size tested first,
    // the fixed positions here and text[19] below can be read.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    const int second = digits_at(text, 17, 2);
    // The order matters: the month is known to be 1..12 before days_in_month() uses it as an
    // index. A leap second (60) is refused, as are hour 24 and a day its month does not have.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    std::size_t at = 19;
    int millis = 0;
    if (text[at] == '.') {
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        // A point must be followed by a digit.
        if (at == first) return std::nullopt;
        // Cut to milliseconds, not rounded, so the second never carries over: .5 gives 500 and
        // .1239 gives 123. Places the text does not have count as 0.
        for (std::size_t i = first; i < first + 3; ++i)
            millis = millis * 10 + (i < at ? text[i] - '0' : 0);
    }
    const std::optional<int> offset = zone_offset(text.substr(at));
    if (!offset) return std::nullopt;
    // Local time is UTC plus the offset, so the offset is subtracted. 00:30 at +02:00 on
    // 1970-01-01 gives 30 - 120 = -90 minutes.
    const std::int64_t minutes =
        (days_from_civil(year, month, day) * 24 + hour) * 60 + minute - *offset;
    std::int64_t utc_year = 0;
    int utc_month = 0;
    int utc_day = 0;
    // Division rounded down, since plain division would put -90 on day 0: (-90 - 1439) / 1440 is
    // -1, the day before.
    civil_from_days(minutes >= 0 ? minutes / 1440 : (minutes - 1439) / 1440, &utc_year, &utc_month,
                    &utc_day);
    // The offset can carry a time over either end of the four-digit years, where the fixed width
    // would break.
    if (utc_year < 0 || utc_year > 9999) return std::nullopt;
    // Never negative: -90 becomes 1350, which is 22:30.
    const std::int64_t of_day = ((minutes % 1440) + 1440) % 1440;
    std::array<char, 40> out{};
    // Offsets are whole minutes, so second and millis go through unchanged.
    std::snprintf(out.data(), out.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(utc_year), utc_month, utc_day, static_cast<int>(of_day / 60),
                  static_cast<int>(of_day % 60), second, millis);
    return std::string(out.data());
}

// Units match exactly, case included. refused_member() also uses this as the list of known units,
// so a unit added here is accepted there at once.
std::optional<double> ohms_per_unit(std::string_view unit) {
    if (unit == "mOHM") return 1e-3;
    if (unit == "OHM") return 1.0;
    if (unit == "kOHM") return 1e3;
    return std::nullopt;
}

// 2.5 mOHM gives 0.0025. Without a value or a known unit the result is nullopt, which cannot be
// mistaken for zero ohms.
std::optional<double> value_ohm(const std::optional<double>& value, std::string_view unit) {
    const std::optional<double> factor = ohms_per_unit(unit);
    if (!value || !factor) return std::nullopt;
    return *value * *factor;
}

namespace {

// Empty when the member holds an RFC 3339 time, now in stored_time()'s form; else its name.
std::string refused_time(const char* member, std::string& time, std::string* why) {
    // The text is replaced only on success; a refused time stays as it was sent.
    if (auto stored = stored_time(time)) {
        time = std::move(*stored);
        return {};
    }
    *why = '"';
    *why += member;
    *why += "\" is not an RFC 3339 time (YYYY-MM-DDTHH:MM:SS[.fraction] and Z or +HH:MM)";
    return member;
}

}  // namespace

// Changes the reading as well as judging it: the time is put in stored form first, and stays so
// even when the unit is then refused. Returns the member's name, empty when nothing is refused.
std::string refused_member(ReadingMessage& reading, std::string* why) {
    if (std::string member = refused_time("time", reading.time, why); !member.empty())
        return member;
    // A reading without a unit is fine as long as its status is not 0; one with a unit needs a
    // known one. parse_reading() already stops status 0 without a unit as malformed, so that case
    // arises only for readings made another way.
    if (reading.unit.empty() ? reading.status != 0 : ohms_per_unit(reading.unit).has_value())
        return {};
    *why = reading.unit.empty() ? "\"unit\" is missing for status 0"
                                : "\"unit\" is none of mOHM, OHM, kOHM";
    return "unit";
}

std::string refused_member(RunMessage& run, std::string* why) {
    if (std::string member = refused_time("start", run.start, why); !member.empty()) return member;
    // An empty end marks a run still open, so there is nothing to convert.
    if (run.end.empty()) return {};
    return refused_time("end", run.end, why);
}

// The comma is left out before the first member: a body of one character at most holds none yet.
// Names are not checked for repeats.
void JsonWriter::key(std::string_view name) {
    if (body_.size() > 1) body_ += ',';
    append_json_string(body_, name);
    body_ += ':';
}

JsonWriter& JsonWriter::text(std::string_view key_name, std::string_view value) {
    key(key_name);
    append_json_string(body_, value);
    return *this;
}

JsonWriter& JsonWriter::integer(std::string_view key_name, std::int64_t value) {
    key(key_name);
    body_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::number(std::string_view key_name, double value) {
    // JSON has no infinity or NaN. This comes before key(), because null() writes the name itself.
    if (!std::isfinite(value)) return null(key_name);
    key(key_name);
    // The shortest text that reads back as the same double.
    std::array<char, 40> text{};
    // to_chars() writes no terminator, hence the append up to result.ptr. It ignores the locale,
    // so the point cannot turn into a comma.
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    body_.append(text.data(), result.ptr);
    return *this;
}

JsonWriter& JsonWriter::null(std::string_view key_name) {
    key(key_name);
    body_ += "null";
    return *this;
}

JsonWriter& JsonWriter::ranges(std::string_view key_name, std::span<const SeqRange> ranges) {
    key(key_name);
    body_ += '[';
    for (const SeqRange& range : ranges) {
        // The body ends in '[' only before the first range, and in ']' after each one: 1..2 and
        // 5..5 give [[1,2],[5,5]].
        if (body_.back() != '[') body_ += ',';
        body_ += '[' + std::to_string(range.first) + ',' + std::to_string(range.last) + ']';
    }
    body_ += ']';
    return *this;
}

std::optional<FlatJson> parse_flat_json(std::string_view text, std::string* error) {
    return FlatJsonReader(text).read(error);
}

std::string ReadingMessage::json() const {
    JsonWriter out;
    out.text("station", station).text("meter", meter).integer("group", group);
    out.integer("address", address).text("run", run).integer("seq", seq).text("time", time);
    // Value and unit are written together or both as null, the pairing that parse_reading()
    // insists on.
    if (value) {
        out.number("value", *value).text("unit", unit);
    } else {
        out.null("value").null("unit");
    }
    out.integer("status", status).text("status_name", status_name);
    return out.text_or_null("verdict", verdict).text("source", source).str();
}

std::optional<ReadingMessage> parse_reading(std::string_view payload, std::string* error) {
    const std::optional<FlatJson> json = parse_flat_json(payload, error);
    if (!json) return std::nullopt;
    // Refers into json, which lives to the end of the function. The reads below may go on after a
    // fault, as wrong() keeps the first.
    Members m(*json);
    ReadingMessage r;
    r.station = m.text("station");
    r.meter = m.text("meter");
    r.group = static_cast<int>(m.integer("group", 0, 255));
    r.address = static_cast<int>(m.integer("address", 0, 255));
    r.run = m.text("run");
    // Seqs start at 1; 0 is left free to mean that nothing has been seen, as in told_through().
    r.seq = m.integer("seq", 1, kMostSeq);
    r.time = m.text("time");
    r.value = m.number("value", false);
    r.unit = m.text("unit", false);
    r.status = static_cast<int>(
        m.integer("status", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    r.status_name = m.text("status_name", false);
    r.verdict = m.text("verdict", false);
    r.source = m.text("source", false);
    // The checks between members run only when each was read well, since a faulty member's
    // stand-by value would cause a second, misleading complaint.
    if (m.error().empty() && r.status == 0 && !r.value) m.wrong("value", "is missing for status 0");
    // Equality catches both halves: a value without a unit is true == true, a unit without a value
    // false == false.
    if (m.error().empty() && r.value.has_value() == r.unit.empty())
        m.wrong("unit", r.value ? "is missing for a value" : "is given without a value");
    if (m.error().empty() && !r.verdict.empty() && r.verdict != "PASS" && r.verdict != "FAIL") {
        m.wrong("verdict", "is neither PASS, FAIL nor null");
    }
    if (!m.error().empty()) {
        *error = m.error();
        return std::nullopt;
    }
    // The time and unit are only known to be clean text here; refused_member() judges whether they
    // can be stored.
    return r;
}

std::string RunMessage::json() const {
    JsonWriter out;
    out.text("run", run).text("station", station).text("meter", meter).integer("group", group);
    out.integer("address", address).text("tool", tool).text("start", start).text("where", where);
    out.text("line", line).text_or_null("limits", limits).text("source", source);
    // An open run has null for end and ended and no readings member. parse_run() reads that back
    // as two empty texts and 0.
    if (end.empty()) return out.null("end").null("ended").str();
    return out.text("end", end).text("ended", ended).integer("readings", readings).str();
}

std::optional<RunMessage> parse_run(std::string_view payload, std::string* error) {
    const std::optional<FlatJson> json = parse_flat_json(payload, error);
    if (!json) return std::nullopt;
    Members m(*json);
    RunMessage r;
    r.run = m.text("run");
    r.station = m.text("station");
    r.meter = m.text("meter");
    // Optional, so an absent group or address comes out as 0, the same as one sent as 0.
    r.group = static_cast<int>(m.integer("group", 0, 255, false));
    r.address = static_cast<int>(m.integer("address", 0, 255, false));
    // The free texts have a byte limit of their own in place of the one for names.
    r.tool = m.text("tool", false, kMostTextBytes);
    r.start = m.text("start");
    r.where = m.text("where", false, kMostTextBytes);
    r.line = m.text("line", false, kMostTextBytes);
    r.limits = m.text("limits", false, kMostTextBytes);
    r.source = m.text("source", false);
    r.end = m.text("end", false);
    r.ended = m.text("ended", false);
    r.readings = m.integer("readings", 0, kMostSeq, false);
    // The end's facts come together, or not at all.
    if (m.error().empty() && r.end.empty() != r.ended.empty())
        m.wrong(r.end.empty() ? "end" : "ended", "is missing for the run's end");
    if (m.error().empty() && !r.ended.empty() && r.ended != "complete" && r.ended != "failed" &&
        r.ended != "interrupted") {
        // An empty ended, the mark of an open run, has already passed the test above.
        m.wrong("ended", "is neither complete, failed nor interrupted");
    }
    if (!m.error().empty()) {
        *error = m.error();
        return std::nullopt;
    }
    return r;
}

std::string StoredMessage::json() const {
    // Only the first ranges are sent, up to the limit. A receiver recognises a possibly shortened
    // list by its full length, which told_through() and stored_counts_error() both allow for.
    const std::size_t listed = std::min(missing.size(), kMostMissingRanges);
    JsonWriter out;
    out.text("run", run).integer("stored", stored).integer("through", through);
    out.ranges("missing", std::span(missing).first(listed)).integer("readings", readings);
    return out.text("time", time).str();
}

// The highest seq this message says anything about; beyond it a seq is neither confirmed nor
// reported as lacking.
std::int64_t StoredMessage::told_through() const {
    std::int64_t told = 0;
    // A full list may have been cut off, so nothing is known above its last range.
    if (missing.size() >= kMostMissingRanges) {
        told = missing.back().last;
    } else if (readings > 0) {
        // A finished run with a complete list accounts for each seq up to its count.
        told = readings;
    } else {
        // Every seq up to the highest seen is either stored or listed.
        told = stored;
        for (const SeqRange& range : missing)
            told += range.last - range.first + 1;
    }
    return std::max(told, through);
}

// With stored 7, through 2, missing 3..4 and 6..6 and the run open, told_through() is 7 + 3 = 10.
// Seq 5 is confirmed, 4 and 6 are lacking, and 11 is not yet known.
bool StoredMessage::confirms(std::int64_t seq) const {
    if (seq <= through) return seq >= 1;
    if (seq > told_through()) return false;
    // The first range that begins after seq, so only the one before it can contain seq. The binary
    // search needs ranges in ascending order without overlap, which take_missing() enforces.
    const auto after =
        std::upper_bound(missing.begin(), missing.end(), seq,
                         [](std::int64_t s, const SeqRange& r) { return s < r.first; });
    // For seq 5 the range before is 3..4, which ends below it: stored. For seq 4 that same range
    // ends at 4: lacking.
    return after == missing.begin() || std::prev(after)->last < seq;
}

namespace {

// The ranges as read, or why they are not ranges of sequence numbers.
std::string take_missing(const FlatJson& json, const PairLists& lists, StoredMessage* message) {
    const auto list = lists.find("missing");
    // A plain value under this name is refused even if a list was given too, so a repeated member
    // cannot hide one behind the other.
    if (json.contains("missing")) return "\"missing\" is not a list of ranges";
    if (list == lists.end()) return "\"missing\" is missing";
    for (const auto& [first, last] : list->second) {
        // Tested as doubles before the casts. last bounds first as well, so both lie in 1..2^53,
        // where a double holds whole numbers exactly.
        if (first != std::floor(first) || last != std::floor(last) || first < 1 || last < first ||
            last > static_cast<double>(kMostSeq)) {
            return "\"missing\" holds a range that is not FIRST..LAST, whole numbers from 1 up";
        }
        const SeqRange range{static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)};
        // Ranges that touch are accepted: after 3..4 a range may begin at 5, but not at 4.
        if (!message->missing.empty() && range.first <= message->missing.back().last)
            return "\"missing\" holds ranges out of order or overlapping";
        message->missing.push_back(range);
    }
    return {};
}

// What does not hold together between the counts and the ranges. Every seq up to the run's
// count (or, while it is open, up to the highest one seen) is stored or lacking, and the lacking
// ones begin right after through.
std::string stored_counts_error(const StoredMessage& m) {
    // through counts the unbroken stretch from seq 1, all of it stored, so it cannot exceed
    // stored.
    if (m.through > m.stored) return "\"through\" is above \"stored\"";
    // readings is 0 while the run is open, so the comparisons with it apply only to a finished
    // run.
    if (m.readings != 0 && m.stored > m.readings) return "\"stored\" is above \"readings\"";
    // Returns in each case, so front() and back() below always have a range.
    if (m.missing.empty()) {
        if (m.through != m.stored) return "with nothing \"missing\", \"through\" is not \"stored\"";
        if (m.readings != 0 && m.stored != m.readings)
            return "with nothing \"missing\", \"stored\" is not \"readings\"";
        return {};
    }
    if (m.missing.front().first != m.through + 1)
        return "the first \"missing\" range does not begin right after \"through\"";
    if (m.readings != 0 && m.missing.back().last > m.readings)
        return "\"missing\" holds a range beyond \"readings\"";
    // Cannot overflow: the ranges do not overlap and end at 2^53 at the latest.
    std::int64_t lacking = 0;
    for (const SeqRange& range : m.missing)
        lacking += range.last - range.first + 1;
    // Below the last range every seq not listed is stored; while the run is open, the highest
    // seen, above the last range, is stored too.
    if (m.stored + lacking < m.missing.back().last + (m.readings == 0 ? 1 : 0))
        return "\"stored\" is fewer than the seqs the \"missing\" ranges leave";
    if (m.readings == 0) return {};
    // A list below the limit is complete and must add up exactly: readings 10, stored 7, missing
    // 3..4 and 6..6 give 7 + 3. A full one may lack its tail, so the sum may fall short but not go
    // over.
    if (m.missing.size() < kMostMissingRanges ? m.stored + lacking != m.readings
                                              : m.stored + lacking > m.readings)
        return "\"stored\" and the \"missing\" ranges do not add up to \"readings\"";
    return {};
}

}  // namespace

std::optional<StoredMessage> parse_stored(std::string_view payload, std::string* error) {
    // Receives the lists, which the plain map cannot hold. The limit passed below stops the
    // reading itself once there are too many ranges.
    PairLists lists;
    const std::optional<FlatJson> json =
        FlatJsonReader(payload, &lists, kMostMissingRanges).read(error);
    if (!json) return std::nullopt;
    Members m(*json);
    StoredMessage s;
    s.run = m.text("run");
    s.stored = m.integer("stored", 0, kMostSeq);
    s.through = m.integer("through", 0, kMostSeq);
    // Required here, unlike in parse_run(): an open run must say 0.
    s.readings = m.integer("readings", 0, kMostSeq);
    s.time = m.text("time");
    if (m.error().empty() && s.run.empty()) m.wrong("run", "is empty");
    std::string why = m.error();
    // Each step runs only if the one before found nothing, because stored_counts_error() relies on
    // ranges that take_missing() has put in order.
    if (why.empty()) why = take_missing(*json, lists, &s);
    if (why.empty()) why = stored_counts_error(s);
    if (!why.empty()) {
        *error = std::move(why);
        return std::nullopt;
    }
    return s;
}

// Fills either all three parts or none, so an empty kind tells the caller that the topic has
// another shape.
TopicParts split_topic(std::string_view prefix, std::string_view topic) {
    TopicParts parts;
    // The '/' after the prefix keeps prefix lab from matching lab2/...; the size is compared first
    // so that this character exists. The prefix may itself contain '/'.
    if (!topic.starts_with(prefix) || topic.size() <= prefix.size() || topic[prefix.size()] != '/')
        return parts;
    std::string_view rest = topic.substr(prefix.size() + 1);
    const auto first = rest.find('/');
    if (first == std::string_view::npos) return parts;
    const auto second = rest.find('/', first + 1);
    // Exactly three levels must follow the prefix. Empty ones pass here and are refused by
    // topic_names_error().
    if (second == std::string_view::npos || rest.find('/', second + 1) != std::string_view::npos)
        return parts;
    parts.station = std::string(rest.substr(0, first));
    parts.meter = std::string(rest.substr(first + 1, second - first - 1));
    parts.kind = std::string(rest.substr(second + 1));
    return parts;
}

namespace {

// Empty when the message's station and meter are its topic's, else why not.
std::string topic_mismatch(const TopicParts& topic, const std::string& station,
                           const std::string& meter) {
    // The payload's names are the ones handed on to the output, so a difference would file the
    // message under another station than its topic's.
    if (station == topic.station && meter == topic.meter) return {};
    return "its station or meter is not the topic's";
}

// Empty when the topic's station and meter levels are names a station may have, else why not.
std::string topic_names_error(const TopicParts& topic) {
    // The pairs hold pointers into topic, so no name is copied; the station is checked first.
    for (const auto& [what, name] :
         {std::pair{"station", &topic.station}, std::pair{"meter", &topic.meter}}) {
        if (const std::string why = topic_level_error(*name); !why.empty())
            return std::string("the topic's ") + what + " level " + why;
    }
    return {};
}

}  // namespace

std::optional<ReadingMessage> parse_reading(std::string_view payload, const TopicParts& topic,
                                            std::string* error) {
    auto reading = parse_reading(payload, error);
    // Sets *error to empty on a match, which also clears older text, so the next line can use it
    // as the verdict. After a failed parse the parser's own reason is left in place.
    if (reading) *error = topic_mismatch(topic, reading->station, reading->meter);
    if (!reading || !error->empty()) return std::nullopt;
    return reading;
}

std::optional<RunMessage> parse_run(std::string_view payload, const TopicParts& topic,
                                    std::string* error) {
    auto run = parse_run(payload, error);
    // Works as in the reading's overload: an empty *error after this means the names match.
    if (run) *error = topic_mismatch(topic, run->station, run->meter);
    if (!run || !error->empty()) return std::nullopt;
    return run;
}

CollectedMessage read_collected_message(std::string_view prefix, std::string_view topic,
                                        std::string_view payload) {
    using Kind = CollectedMessage::Kind;
    CollectedMessage message;
    const TopicParts parts = split_topic(prefix, topic);
    // Also catches the empty parts of a topic that split_topic() could not take apart. This return
    // and the next leave kind at its initial value, with the reason in error.
    if (parts.kind != "reading" && parts.kind != "run") {
        message.error = "the topic is not <prefix>/<station>/<meter>/reading or /run";
        return message;
    }
    // The names are judged before the payload is parsed, so a bad topic is reported as such
    // whatever the payload holds.
    if (message.error = topic_names_error(parts); !message.error.empty()) return message;
    if (parts.kind == "reading") {
        if (auto reading = parse_reading(payload, parts, &message.error)) {
            // Moved in before refused_member(), so that the time it rewrites is the one handed on.
            // A refused reading stays in the message, because the collector's refuse() takes the
            // run's name from it.
            message.reading = std::move(*reading);
            message.refused = refused_member(message.reading, &message.error);
            message.kind = message.refused.empty() ? Kind::kReading : Kind::kRefused;
        }
    } else if (payload.empty()) {
        // An empty payload is how MQTT clears a retained message, so for a run it is no fault. An
        // empty reading goes to the parser and fails there.
        message.kind = Kind::kRunCleared;
    } else if (auto run = parse_run(payload, parts, &message.error)) {
        // Leaves message.reading untouched: refuse() tells a run from a reading by whether
        // reading.run is empty.
        message.run = std::move(*run);
        message.refused = refused_member(message.run, &message.error);
        message.kind = message.refused.empty() ? Kind::kRun : Kind::kRefused;
    }
    return message;
}

}  // namespace tavrin::fleet
