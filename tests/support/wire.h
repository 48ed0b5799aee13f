// The meter's line as the tests state it, independent of the driver and of the simulator: the
// control bytes, the check character, the host's frames, the meter's answer blocks, and a script
// of what the meter replies to each write of the host. Standard library only, so that every test
// (scripted line, simulator, ptys, network, fuzz targets, the Windows build) can use it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::test::wire {

namespace control {
inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';
inline constexpr char kEot = '\x04';
inline constexpr char kEnq = '\x05';
inline constexpr char kAck = '\x06';
inline constexpr char kNak = '\x15';
}  // namespace control

inline std::string byte(int b) {
    return std::string(1, static_cast<char>(b));
}

inline const std::string kAck = byte(control::kAck);
inline const std::string kNak = byte(control::kNak);
inline const std::string kEot = byte(control::kEot);

// The XOR of the text and its ETX, with bit 7 set.
inline char check_character(std::string_view text_with_etx) {
    unsigned char x = 0;
    for (const char c : text_with_etx)
        x ^= static_cast<unsigned char>(c);
    return static_cast<char>(x | 0x80);
}

// A meter's address: its group and device number, 0..15 each. Converts implicitly from any
// address type with these two members, so that the simulator's can be passed.
struct Address {
    int group = 0;
    int device = 0;

    constexpr Address() = default;
    constexpr Address(int g, int d) : group(g), device(d) {}
    template <typename Other>
    requires requires(const Other& o) {
        o.group;
        o.device;
    }
    constexpr Address(const Other& o) : group(o.group), device(o.device) {}
};

// The four address characters of a frame: the group digit twice, then the device digit twice.
inline std::string address_chars(Address a) {
    const auto digit = [](int v) { return "0123456789ABCDEF"[v & 15]; };
    return {digit(a.group), digit(a.group), digit(a.device), digit(a.device)};
}

inline std::string poll_frame(Address a) {
    return byte(control::kEot) + address_chars(a) + "po" + byte(control::kEnq);
}

// The host's text frame carrying exactly this text (the check character when check is on).
inline std::string text_frame(Address a, std::string_view text, bool check = true) {
    const std::string body = std::string(text) + control::kEtx;
    std::string frame = byte(control::kEot) + address_chars(a) + "sr" + control::kStx + body;
    if (check) frame += check_character(body);
    return frame;
}

// The text frame the host sends for a message: the message and its line feed.
inline std::string message_frame(Address a, std::string_view message, bool check = true) {
    return text_frame(a, std::string(message) + "\n", check);
}

// An answer block as the meter sends it: block start, text, ETX and (with the check) the check
// character.
inline std::string block(std::string_view text, bool check = true) {
    const std::string body = std::string(text) + control::kEtx;
    std::string b = control::kStx + body;
    if (check) b += check_character(body);
    return b;
}

// Bytes as upper-case hex pairs separated by blanks, for messages and byte-exact comparisons.
inline std::string hex(std::string_view bytes) {
    std::string out;
    char cell[4];
    for (const unsigned char c : bytes) {
        std::snprintf(cell, sizeof cell, out.empty() ? "%02X" : " %02X", c);
        out += cell;
    }
    return out;
}

// The texts of the text frames in what the host wrote (without their line feed).
inline std::vector<std::string> sent_texts(std::string_view written) {
    std::vector<std::string> texts;
    std::size_t at = 0;
    while ((at = written.find(control::kStx, at)) != std::string_view::npos) {
        const std::size_t end = written.find(control::kEtx, at);
        if (end == std::string_view::npos) break;
        std::string text(written.substr(at + 1, end - at - 1));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        texts.push_back(text);
        at = end;
    }
    return texts;
}

// One step of a dialogue with a meter: what the host sends and what the meter replies ("":
// nothing).
struct Step {
    std::string host;
    std::string meter;
};

// What the meter replies to each of the host's writes, in turn, for a scripted line.
class Script {
  public:
    explicit Script(bool block_check = true) : check_(block_check) {}

    Script& reply(std::string_view bytes, int times = 1) {
        for (int i = 0; i < times; ++i)
            replies_.emplace_back(bytes);
        return *this;
    }
    Script& ack() { return reply(kAck); }
    Script& nak(int times = 1) { return reply(kNak, times); }
    Script& eot() { return reply(kEot); }
    Script& silence() { return reply(""); }
    // An answer block carrying exactly this text.
    Script& block(std::string_view text) { return reply(wire::block(text, check_)); }
    // A query taken and answered as the meter does: ACK to the text frame, the answer and its
    // CR LF to the poll, EOT after the host's ACK.
    Script& answer(std::string_view text) { return ack().block(std::string(text) + "\r\n").eot(); }

    const std::vector<std::string>& replies() const { return replies_; }

  private:
    bool check_;
    std::vector<std::string> replies_;
};

}  // namespace tavrin::test::wire
