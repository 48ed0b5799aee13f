// The protocol engine of one simulated meter: frame parsing, handshakes and fault injection.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "tavrin_sim.h"

namespace tavrin::sim {
namespace {

// Turns the bytes a host sends into the replies of the simulated meters on a line. Line passes
// each byte to each Meter, whose state machine collects six header bytes and then either answers a
// poll or gathers a text, checks it and executes it. An answer waits in answer_ through polls and
// repeats until the host acknowledges it or a new text replaces it. Replies are built by reply(),
// which applies the general faults. fires() decides on faults with counters for each kind and with
// rng_, which noisy readings share, so the order of calls shapes what a seed reproduces.
constexpr std::array<RangeInfo, 8> kRanges{{
    {"20MOHM", 0.02, "MOHM", 0.001, 4},
    {"200MOHM", 0.2, "MOHM", 0.001, 3},
    {"2OHM", 2.0, "OHM", 1.0, 5},
    {"20OHM", 20.0, "OHM", 1.0, 4},
    {"200OHM", 200.0, "OHM", 1.0, 3},
    {"2KOHM", 2000.0, "KOHM", 1000.0, 5},
    {"20KOHM", 20000.0, "KOHM", 1000.0, 4},
    {"200KOHM", 200000.0, "KOHM", 1000.0, 3},
}};

constexpr std::array<std::string_view, kFaultKinds> kFaultNames{
    "nak",    "refuse",  "silent",   "corrupt", "drop",
    "no-eot", "garbage", "overlong", "delay",   "hangup"};

// Upper case, with or without a hex letter: the meter accepts both letter cases.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // -1 matches no address that parse_address accepts, so a header with a stray character is
    // simply not ours.
    return -1;
}

bool open_circuit(double ohms) {
    return !std::isfinite(ohms) || std::fabs(ohms) >= kOverload;
}

constexpr std::size_t kHeaderSize = 6;      // G G D D c1 c2
constexpr std::size_t kMaxFrameText = 256;  // longer texts cannot come from a sane host
constexpr std::size_t kMaxExecuted = 1000;  // a long-running server keeps only the latest

}  // namespace

// XOR of the text and its closing ETX, with bit 7 forced on. For the text "A": 0x41 ^ 0x03 = 0x42,
// sent as 0xC2. The set bit also keeps the check from looking like a control character; a plain
// EOT value would make feed() start a new frame.
std::uint8_t block_check(std::string_view text_with_etx) {
    std::uint8_t value = 0;
    for (char c : text_with_etx)
        value ^= static_cast<std::uint8_t>(c);
    return static_cast<std::uint8_t>(value | 0x80);
}

// Range numbers are one above their index in kRanges. A number outside the valid span, such as the
// 0 that means auto, yields the highest range instead of reading past the table.
const RangeInfo& range_info(int number) {
    if (number < kFirstRange || number > kLastRange) number = kLastRange;
    return kRanges[static_cast<std::size_t>(number - 1)];
}

// The whole name must match, in either letter case. 0 means no match and is not a range number.
int range_from_text(std::string_view text) {
    for (int n = kFirstRange; n <= kLastRange; ++n) {
        const std::string_view t = range_info(n).text;
        if (t.size() == text.size() &&
            std::equal(t.begin(), t.end(), text.begin(), [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) ==
                       std::toupper(static_cast<unsigned char>(b));
            })) {
            return n;
        }
    }
    return 0;
}

// The table ascends, so the first range whose upper limit holds the magnitude is the smallest one:
// 0.5 ohms exceeds 0.02 and 0.2 and lands in 2OHM. A value too large for the table gets the last
// range, and over_range() then reports the overload.
int auto_range(double ohms) {
    const double v = std::fabs(ohms);
    for (int n = kFirstRange; n <= kLastRange; ++n) {
        if (v <= range_info(n).upper_ohms) return n;
    }
    return kLastRange;
}

bool over_range(double ohms, int range) {
    return open_circuit(ohms) || std::fabs(ohms) > range_info(range).upper_ohms;
}

std::string format_fetch(double ohms, int range, bool unit_mark) {
    if (over_range(ohms, range)) return unit_mark ? "9.9E37OHM" : "9.9E37";
    std::array<char, 64> buf{};
    if (unit_mark) {
        const RangeInfo& r = range_info(range);
        std::snprintf(buf.data(), buf.size(), "%.*f%.*s", r.decimals, ohms / r.unit_ohms,
                      static_cast<int>(r.unit_mark.size()), r.unit_mark.data());
    } else {
        std::snprintf(buf.data(), buf.size(), "%.6E", ohms);
    }
    return buf.data();
}

std::optional<Address> parse_address(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto part = [](std::string_view p) -> int {
        if (p.size() == 1) return hex_digit(p[0]);
        // Two characters are accepted only for 10 to 15, so "10" and "a" both give 10, while "05"
        // and "16" are rejected.
        if (p.size() == 2 && p[0] == '1' && p[1] >= '0' && p[1] <= '5') return 10 + (p[1] - '0');
        return -1;
    };
    const int g = part(text.substr(0, colon));
    const int d = part(text.substr(colon + 1));
    if (g < 0 || d < 0) return std::nullopt;
    return Address{g, d};
}

std::string_view fault_name(FaultKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < kFaultNames.size() ? kFaultNames[i] : "?";
}

MeterModel Options::model_of(std::size_t i) const {
    MeterModel m = model;
    // Meters beyond the end of the list share its last value: with two resistances, the third
    // meter takes the second one. The test for an empty list also keeps size() - 1 from wrapping
    // around.
    if (!resistances.empty()) m.resistance = resistances[std::min(i, resistances.size() - 1)];
    return m;
}

Meter::Meter(Address address, const MeterModel& model, bool block_check, const Faults& faults,
             std::uint64_t seed, std::chrono::microseconds turnaround)
    : address_(address),
      model_(model),
      block_check_(block_check),
      faults_(faults),
      turnaround_(turnaround),
      rng_(seed),
      initial_range_(model.range) {}

// Clearing the state makes skip and count start over and ends a silence in progress. The totals in
// injected_ are kept.
void Meter::set_faults(const Faults& faults) {
    faults_ = faults;
    fault_state_ = {};
    silence_left_ = 0;
}

double Meter::resistance_now() const {
    // An open circuit does not drift: infinity times a zero factor would be NaN, and times a
    // negative one would change sign.
    if (open_circuit(model_.resistance)) return model_.resistance;
    // Drift is linear in time: 0.01 per second after 10 seconds gives 1.1 times the set
    // resistance.
    return model_.resistance * (1.0 + model_.drift * time_);
}

// A valid range number is a fixed choice; another value means auto. Auto-ranging uses the
// resistance without noise, so that asking for the range draws nothing from rng_ and noise cannot
// make it flip.
int Meter::current_range() const {
    if (model_.range >= kFirstRange && model_.range <= kLastRange) return model_.range;
    return auto_range(resistance_now());
}

double Meter::reading() {
    const double r = resistance_now();
    // No random number is drawn without noise, which leaves the sequence that the faults see
    // untouched.
    if (model_.noise <= 0.0 || open_circuit(r)) return r;
    std::normal_distribution<double> gauss(0.0, model_.noise);
    return r * (1.0 + gauss(rng_));
}

// Counts one occasion for this fault and tells whether it strikes, so call it just once per
// occasion. Skipped occasions come first, then count certain hits, then chance at the given rate.
// With skip 2, count 1 and rate 0, the third occasion fires and no other does.
bool Meter::fires(FaultKind kind) {
    const Fault* f = nullptr;
    switch (kind) {
        case FaultKind::kNak:
            f = &faults_.nak;
            break;
        case FaultKind::kRefuse:
            f = &faults_.refuse;
            break;
        case FaultKind::kSilent:
            f = &faults_.silent;
            break;
        case FaultKind::kCorrupt:
            f = &faults_.corrupt;
            break;
        case FaultKind::kDrop:
            f = &faults_.drop;
            break;
        case FaultKind::kNoEot:
            f = &faults_.no_eot;
            break;
        case FaultKind::kGarbage:
            f = &faults_.garbage;
            break;
        case FaultKind::kOverlong:
            f = &faults_.overlong;
            break;
        case FaultKind::kDelay:
            f = &faults_.delay;
            break;
        case FaultKind::kHangup:
            f = &faults_.hangup;
            break;
        case FaultKind::kCount:
            return false;
    }
    if (!f->active()) return false;
    FaultState& st = fault_state_[static_cast<std::size_t>(kind)];
    if (st.skipped < f->skip) {
        ++st.skipped;
        return false;
    }
    bool fire = st.fired < f->count;
    // Chance is consulted only after the certain hits are used up, and a rate of 0 takes nothing
    // from rng_.
    if (!fire && f->rate > 0.0)
        fire = std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < f->rate;
    if (fire) {
        ++st.fired;
        // A silence is started once but may swallow many frames, so silenced() counts those one by
        // one.
        if (kind != FaultKind::kSilent) ++injected_[static_cast<std::size_t>(kind)];
    }
    return fire;
}

// Advances the frame parser by one byte; nullopt means there is nothing to send. A frame not meant
// for this meter leaves it idle, ignoring what follows until the next EOT.
std::optional<Meter::Reply> Meter::feed(std::uint8_t byte) {
    // A new frame begins at every EOT: the host never sends one inside a frame, and whatever
    // block of ours it had not acknowledged by then it has given up on.
    if (byte == kEot) {
        // Only the wait for an acknowledgement ends here. answer_ survives, so the host can poll
        // again for a block it lost.
        awaiting_ack_ = false;
        header_.clear();
        text_.clear();
        state_ = State::kHeader;
        return std::nullopt;
    }
    switch (state_) {
        case State::kIdle:
            // Without a block outstanding, ACK and NAK belong to another meter's dialogue or are
            // stray.
            if (awaiting_ack_ && (byte == kAck || byte == kNak)) return host_ack(byte);
            return std::nullopt;
        case State::kHeader:
            if (header_.size() < kHeaderSize) {
                header_.push_back(static_cast<char>(byte));
                return std::nullopt;
            }
            return header_complete(byte);
        case State::kText:
            if (byte == kEtx) {
                if (block_check_) {
                    state_ = State::kCheck;
                    return std::nullopt;
                }
                return frame_complete_text(true);
            }
            if (text_.size() >= kMaxFrameText) {
                // An oversized text is abandoned without a reply; the rest of it is ignored in the
                // idle state.
                state_ = State::kIdle;
                return std::nullopt;
            }
            text_.push_back(static_cast<char>(byte));
            return std::nullopt;
        case State::kCheck: {
            const std::string with_etx = text_ + static_cast<char>(kEtx);
            // The expected value has bit 7 set, so the host's check character must carry it too.
            return frame_complete_text(byte == sim::block_check(with_etx));
        }
    }
    return std::nullopt;
}

// Joins the bytes of the replies into one string; their delay and hangup settings are not passed
// on.
std::string Meter::feed(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (auto r = feed(static_cast<std::uint8_t>(c))) out += r->bytes;
    }
    return out;
}

// Group and device are each sent twice, and both copies must match. For group 1, device 10 the
// header starts with "11AA". It needs a header of at least four characters, which
// header_complete() has.
bool Meter::addressed() const {
    const auto digit = [this](std::size_t i) { return hex_digit(header_[i]); };
    return digit(0) == address_.group && digit(1) == address_.group &&
           digit(2) == address_.device && digit(3) == address_.device;
}

// The byte after the six header bytes: ENQ ends a poll frame, STX opens the text of a text frame.
std::optional<Meter::Reply> Meter::header_complete(std::uint8_t byte) {
    // Idle is the default outcome; only an addressed "sr" frame goes on to collect a text.
    state_ = State::kIdle;
    if (!addressed()) return std::nullopt;
    const std::string_view code = std::string_view(header_).substr(4, 2);
    if (byte == kEnq && code == "po") return frame_complete_poll();
    if (byte == kStx && code == "sr") state_ = State::kText;
    return std::nullopt;
}

// True when this addressed frame falls into a silence (and is to be ignored).
bool Meter::silenced() {
    if (silence_left_ == 0 && fires(FaultKind::kSilent)) {
        silence_left_ = faults_.silent_frames > 0 ? faults_.silent_frames : -1;
    }
    if (silence_left_ == 0) return false;
    if (silence_left_ > 0) --silence_left_;
    ++injected_[static_cast<std::size_t>(FaultKind::kSilent)];
    return true;
}

// The order of the tests decides which faults get an occasion: a swallowed frame gives none to the
// others, and a bad check none to refuse or nak. A text answered with NAK or EOT is not executed,
// so a host that repeats it does not run the command twice.
std::optional<Meter::Reply> Meter::frame_complete_text(bool check_ok) {
    state_ = State::kIdle;
    if (silenced()) return std::nullopt;
    if (!check_ok) return reply(std::string(1, static_cast<char>(kNak)));
    if (fires(FaultKind::kRefuse)) return reply(std::string(1, static_cast<char>(kEot)));
    if (fires(FaultKind::kNak)) return reply(std::string(1, static_cast<char>(kNak)));
    std::string_view text = text_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (executed_.size() >= kMaxExecuted) executed_.erase(executed_.begin());
    executed_.emplace_back(text);
    // A new text replaces an answer the host has not fetched, as a new command interrupts an
    // unread query answer on an SCPI instrument.
    answer_ = execute(text);
    return reply(std::string(1, static_cast<char>(kAck)));
}

std::optional<Meter::Reply> Meter::frame_complete_poll() {
    if (silenced()) return std::nullopt;
    if (!answer_) return reply(std::string(1, static_cast<char>(kEot)));
    return block_reply();
}

// A NAK sends the same answer again, with the faults decided afresh, so a repeat may arrive
// intact. An ACK drops the answer even when the closing EOT is left out.
std::optional<Meter::Reply> Meter::host_ack(std::uint8_t byte) {
    if (byte == kNak) return block_reply();
    awaiting_ack_ = false;
    answer_.reset();
    if (fires(FaultKind::kNoEot)) return std::nullopt;
    return reply(std::string(1, static_cast<char>(kEot)));
}

// The queued answer as a block, with the block faults applied; the host's ACK or NAK follows.
std::optional<Meter::Reply> Meter::block_reply() {
    std::string text = *answer_;
    if (fires(FaultKind::kOverlong)) {
        // The last two characters are taken off as the line end and put back after the padding. A
        // 13-character answer with a length of 300 becomes 11 characters, 287 spaces and CR LF. An
        // answer already that long is not cut.
        std::string body = text.substr(0, text.size() >= 2 ? text.size() - 2 : 0);
        if (body.size() + 2 < faults_.overlong_length) {
            body.append(faults_.overlong_length - 2 - body.size(), ' ');
        }
        text = body + "\r\n";
    }
    std::string block = static_cast<char>(kStx) + text + static_cast<char>(kEtx);
    // Computed after the padding, so an overlong block still carries a matching check; corruption
    // has to come later to be detectable. substr(1) leaves out the STX.
    if (block_check_) block.push_back(static_cast<char>(sim::block_check(block.substr(1))));
    if (!text.empty() && fires(FaultKind::kCorrupt)) corrupt(block, text.size());
    awaiting_ack_ = true;
    Reply r = reply(std::move(block));
    if (fires(FaultKind::kHangup)) {
        // Halving comes after reply(), so it works on what garbage and dropped bytes have left.
        r.bytes.resize(r.bytes.size() / 2);
        r.hangup = true;
    }
    return r;
}

// Damages the text bytes (block[1..text_size]) after the check character has been computed.
void Meter::corrupt(std::string& block, std::size_t text_size) {
    auto pick = [&](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng_);
    };
    const std::size_t first = 1 + pick(text_size);
    switch (faults_.corrupt_mode) {
        case Corruption::kLow7:
            // One flipped bit among the low seven changes the XOR, so the check no longer matches.
            block[first] = static_cast<char>(block[first] ^ (1u << pick(7)));
            break;
        case Corruption::kBit7:
            // block_check() forces bit 7 on, whatever the text holds, so this change goes
            // unnoticed by it.
            block[first] = static_cast<char>(block[first] ^ 0x80);
            break;
        case Corruption::kTwoBytes: {
            // The same mask on two different bytes cancels out in the XOR. A text of one byte gets
            // a single flip, which the check does reveal.
            const auto mask = static_cast<char>(1u << pick(7));
            block[first] = static_cast<char>(block[first] ^ mask);
            if (text_size >= 2) {
                std::size_t second = 1 + pick(text_size - 1);
                // Drawing from one position fewer and stepping over first gives a different byte
                // with equal chances. With 5 bytes and first = 3, draws of 1, 2, 3, 4 become 1, 2,
                // 4, 5.
                if (second >= first) ++second;
                block[second] = static_cast<char>(block[second] ^ mask);
            }
            break;
        }
    }
}

std::string Meter::garbage() {
    std::uniform_int_distribution<int> length(1, 8);
    // Printable and high bytes only: never a control character of the protocol.
    std::uniform_int_distribution<int> byte(0x20, 0xFE);
    std::string g;
    for (int n = length(rng_); n > 0; --n) {
        int b = byte(rng_);
        // DEL lies inside the drawn span and is a control character, so it is exchanged for 0xFF,
        // which the span leaves out.
        if (b == 0x7F) b = 0xFF;
        g.push_back(static_cast<char>(b));
    }
    return g;
}

// Applies the faults that can hit any reply: garbage in its place, extra delay, dropped bytes.
Meter::Reply Meter::reply(std::string bytes) {
    Reply r;
    r.bytes = fires(FaultKind::kGarbage) ? garbage() : std::move(bytes);
    r.delay = turnaround_;
    if (fires(FaultKind::kDelay)) r.delay += faults_.delay_time;
    if (faults_.drop.active()) {
        std::string kept;
        for (char c : r.bytes) {
            if (!fires(FaultKind::kDrop)) kept.push_back(c);
        }
        r.bytes = std::move(kept);
    }
    return r;
}

Line::Line(const Options& opts) {
    for (std::size_t i = 0; i < opts.addresses.size(); ++i) {
        // Each meter gets a seed of its own, so the meters do not draw the same noise and faults
        // in step; the first uses the given seed itself. Skips and counts also run separately in
        // each meter.
        meters_.emplace_back(opts.addresses[i], opts.model_of(i), opts.block_check, opts.faults,
                             opts.seed + 0x9E3779B97F4A7C15ull * i, opts.turnaround);
    }
}

// Gives the first meter with this address, or null. The pointer refers into meters_ and must not
// outlive the line.
Meter* Line::find(Address address) {
    for (Meter& m : meters_) {
        if (m.address() == address) return &m;
    }
    return nullptr;
}

// Each meter has to see each byte, even of frames for others, since EOT resets them all. Two
// meters with the same address would both answer, hence a list.
std::vector<Meter::Reply> Line::feed(std::uint8_t byte) {
    std::vector<Meter::Reply> replies;
    for (Meter& m : meters_) {
        if (auto r = m.feed(byte)) replies.push_back(std::move(*r));
    }
    return replies;
}

// Drift follows this time alone; without calls the resistance stands still.
void Line::set_time(double seconds) {
    for (Meter& m : meters_)
        m.set_time(seconds);
}

FaultCounts Line::injected() const {
    FaultCounts total{};
    for (const Meter& m : meters_) {
        for (std::size_t k = 0; k < kFaultKinds; ++k)
            total[k] += m.injected()[k];
    }
    return total;
}

}  // namespace tavrin::sim
