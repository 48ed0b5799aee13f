#include "serial/telnet.h"

#include <cstring>
#include <string_view>

namespace tavrin::serial::net::telnet {
namespace {

// What the client answers when the server asks for its signature.
constexpr std::string_view kSignature = "tavrin";

}  // namespace

void TelnetClient::start(bool com_port) {
    *this = TelnetClient{};
    com_port_ = com_port;
    // Binary both ways, so that CR and NUL cross as they are; no go-aheads.
    ask(kWill, kBinary);
    ask(kDo, kBinary);
    ask(kWill, kSuppressGoAhead);
    ask(kDo, kSuppressGoAhead);
    if (com_port) ask(kWill, kComPort);
}

bool TelnetClient::settled() const {
    return !local_pending(kBinary) && !remote_pending(kBinary) &&
           !(com_port_ && local_pending(kComPort));
}

bool TelnetClient::accepts_local(std::uint8_t option) const {
    return option == kBinary || option == kSuppressGoAhead || (com_port_ && option == kComPort);
}

// The server echoing our frames back would look like answers: refused, like every option not
// named here.
bool TelnetClient::accepts_remote(std::uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead;
}

void TelnetClient::queue_bytes(std::span<const std::uint8_t> bytes) {
    // A server that floods us with requests loses answers rather than memory.
    if (bytes.size() > queue_.size() - queue_length_) return;
    std::memcpy(queue_.data() + queue_length_, bytes.data(), bytes.size());
    queue_length_ += bytes.size();
}

void TelnetClient::take(std::size_t n) {
    if (n >= queue_length_) {
        queue_length_ = 0;
        return;
    }
    std::memmove(queue_.data(), queue_.data() + n, queue_length_ - n);
    queue_length_ -= n;
}

void TelnetClient::reply(std::uint8_t verb, std::uint8_t option) {
    const std::array<std::uint8_t, 3> bytes{kIac, verb, option};
    queue_bytes(bytes);
}

void TelnetClient::ask(std::uint8_t verb, std::uint8_t option) {
    auto& side = (verb == kWill || verb == kWont) ? local_ : remote_;
    side[option] |= kAsked;
    reply(verb, option);
}

// The server's WILL (will true) or WONT about its side of an option. An answer to our own
// request is not answered again, and a state already in force is not confirmed again, so that
// two ends never loop.
void TelnetClient::on_will(std::uint8_t option, bool will) {
    std::uint8_t& st = remote_[option];
    const bool asked = (st & kAsked) != 0;
    st &= static_cast<std::uint8_t>(~kAsked);
    if (will) {
        if ((st & kEnabled) != 0) return;
        if (asked || accepts_remote(option)) {
            st |= kEnabled;
            if (!asked) reply(kDo, option);
        } else {
            reply(kDont, option);
        }
    } else if ((st & kEnabled) != 0) {
        st &= static_cast<std::uint8_t>(~kEnabled);
        if (!asked) reply(kDont, option);
    }
}

// The server's DO (do_it true) or DONT about our side of an option.
void TelnetClient::on_do(std::uint8_t option, bool do_it) {
    std::uint8_t& st = local_[option];
    const bool asked = (st & kAsked) != 0;
    st &= static_cast<std::uint8_t>(~kAsked);
    if (do_it) {
        if ((st & kEnabled) != 0) return;
        if (asked || accepts_local(option)) {
            st |= kEnabled;
            if (!asked) reply(kWill, option);
        } else {
            reply(kWont, option);
        }
    } else if ((st & kEnabled) != 0) {
        st &= static_cast<std::uint8_t>(~kEnabled);
        if (!asked) reply(kWont, option);
    }
}

void TelnetClient::on_option(std::uint8_t verb, std::uint8_t option) {
    if (verb == kWill || verb == kWont) {
        on_will(option, verb == kWill);
    } else {
        on_do(option, verb == kDo);
    }
}

// A complete subnegotiation in sub_: the COM Port answers are recorded (true), a request for
// our signature is answered, everything else (line and modem state notices) is ignored.
bool TelnetClient::on_subnegotiation() {
    if (sub_length_ < 2 || sub_[0] != kComPort || !local(kComPort)) return false;
    const std::uint8_t code = sub_[1];
    if (code < kServerOffset || code >= kServerOffset + kComPortCommands) return false;
    const std::size_t index = code - kServerOffset;
    if (index == static_cast<std::size_t>(ComPort::kSignature) && sub_length_ == 2) {
        const auto* text = reinterpret_cast<const std::uint8_t*>(kSignature.data());
        command(ComPort::kSignature, {text, kSignature.size()});
        return false;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 2; i < sub_length_ && i < 6; ++i) {
        value = (value << 8) | sub_[i];
    }
    answers_[index] = value;
    answered_[index] = true;
    ++answer_counts_[index];
    return true;
}

// The byte after an IAC outside a subnegotiation. True when it is a data byte (an escaped IAC).
bool TelnetClient::on_iac(std::uint8_t byte) {
    switch (byte) {
        case kIac:
            state_ = State::kData;
            return true;
        case kWill:
        case kWont:
        case kDo:
        case kDont:
            verb_ = byte;
            state_ = State::kOption;
            return false;
        case kSb:
            sub_length_ = 0;
            state_ = State::kSub;
            return false;
        default:  // NOP, go-ahead, data mark and the other one-byte commands carry nothing here
            state_ = State::kData;
            return false;
    }
}

std::size_t TelnetClient::receive(const std::uint8_t* bytes, std::size_t count, std::uint8_t* data,
                                  std::size_t* consumed) {
    std::size_t stored = 0;
    if (consumed != nullptr) *consumed = count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
            case State::kCr:
                state_ = State::kData;
                if (b == 0) break;  // CR NUL is a bare CR outside binary mode
                [[fallthrough]];
            case State::kData:
                if (b == kIac) {
                    state_ = State::kIac;
                } else {
                    data[stored++] = b;
                    if (b == '\r' && !remote(kBinary)) state_ = State::kCr;
                }
                break;
            case State::kIac:
                if (on_iac(b)) data[stored++] = b;
                break;
            case State::kOption:
                on_option(verb_, b);
                state_ = State::kData;
                break;
            case State::kSub:
                if (b == kIac) {
                    state_ = State::kSubIac;
                } else if (sub_length_ < sub_.size()) {
                    sub_[sub_length_++] = b;
                }
                break;
            case State::kSubIac:
                if (b == kIac) {
                    if (sub_length_ < sub_.size()) sub_[sub_length_++] = b;
                    state_ = State::kSub;
                } else if (b == kSe) {
                    state_ = State::kData;
                    if (on_subnegotiation() && consumed != nullptr) {
                        *consumed = i + 1;
                        return stored;
                    }
                } else {
                    // A command inside an unterminated subnegotiation ends it.
                    state_ = State::kIac;
                    if (on_iac(b)) data[stored++] = b;
                }
                break;
        }
    }
    return stored;
}

std::size_t TelnetClient::escape(const std::uint8_t* data, std::size_t count, std::uint8_t* out,
                                 std::size_t capacity, std::size_t* produced) const {
    const bool binary = local(kBinary);
    std::size_t used = 0;
    std::size_t consumed = 0;
    for (; consumed < count; ++consumed) {
        const std::uint8_t b = data[consumed];
        const bool pair = b == kIac || (b == '\r' && !binary);
        if (used + (pair ? 2 : 1) > capacity) break;
        out[used++] = b;
        if (pair) out[used++] = b == kIac ? kIac : 0;
    }
    *produced = used;
    return consumed;
}

std::size_t TelnetClient::pair_end(const std::uint8_t* out, std::size_t produced,
                                   std::size_t sent) const {
    const bool binary = local(kBinary);
    std::size_t i = 0;
    while (i < sent && i < produced) {
        const bool pair = out[i] == kIac || (out[i] == '\r' && !binary);
        i += pair ? 2 : 1;
    }
    return i;
}

void TelnetClient::command(ComPort code, std::span<const std::uint8_t> value) {
    answered_[static_cast<std::size_t>(code)] = false;
    std::array<std::uint8_t, 4 + 2 * kSubnegotiationSize + 2> bytes{};
    std::size_t n = 0;
    bytes[n++] = kIac;
    bytes[n++] = kSb;
    bytes[n++] = kComPort;
    bytes[n++] = static_cast<std::uint8_t>(code);
    for (std::size_t i = 0; i < value.size() && i < kSubnegotiationSize; ++i) {
        bytes[n++] = value[i];
        if (value[i] == kIac) bytes[n++] = kIac;
    }
    bytes[n++] = kIac;
    bytes[n++] = kSe;
    queue_bytes({bytes.data(), n});
}

void TelnetClient::command_u32(ComPort code, std::uint32_t value) {
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    command(code, bytes);
}

}  // namespace tavrin::serial::net::telnet
