// The server's end of a Telnet connection with the COM Port option, as far as the network tests
// need it: it answers option requests by its policy, answers COM Port commands, and keeps the
// data and the commands it received.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback.h"
#include "serial/telnet.h"

namespace tavrin::test {

namespace telnet = tavrin::serial::net::telnet;

// Data as it goes over Telnet: every IAC doubled.
inline std::string escaped(std::string_view data) {
    std::string out;
    for (const char c : data) {
        out.push_back(c);
        if (static_cast<std::uint8_t>(c) == telnet::kIac) out.push_back(c);
    }
    return out;
}

class ComPortPeer {
  public:
    struct Policy {
        bool com_port = true;                      // agree to the COM Port option
        bool answer = true;                        // answer negotiation and commands at all
        std::optional<std::uint32_t> baud_answer;  // answer SET-BAUDRATE with this instead
        bool answer_purge = true;
    };

    ComPortPeer(int fd, Policy policy) : fd_(fd), policy_(policy) {}

    // Processes what arrives until done() holds or seconds pass; false on a time-out or close.
    template <typename Done>
    bool run_until(Done done, double seconds = 5.0) {
        const auto start = Clock::now();
        while (!done()) {
            if (seconds_since(start) > seconds) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            take({chunk, static_cast<std::size_t>(n)});
        }
        return true;
    }

    // Processes bytes that arrived from the client.
    void take(std::string_view bytes) {
        for (const char b : bytes)
            take_byte(static_cast<std::uint8_t>(b));
    }

    bool negotiated() const { return commands_seen(telnet::ComPort::kSetControl) > 0; }
    int commands_seen(telnet::ComPort code) const {
        int n = 0;
        for (const auto& c : commands_) {
            if (c.first == static_cast<int>(code)) ++n;
        }
        return n;
    }
    // The value bytes of the last command with this code, as a big-endian number.
    std::uint32_t last_value(telnet::ComPort code) const {
        std::uint32_t v = 0;
        for (const auto& c : commands_) {
            if (c.first != static_cast<int>(code)) continue;
            v = 0;
            for (const char b : c.second)
                v = (v << 8) | static_cast<std::uint8_t>(b);
        }
        return v;
    }
    const std::string& data() const { return data_; }
    void send(std::string_view bytes) const { write_all(fd_, bytes); }

  private:
    static constexpr std::uint8_t IAC = telnet::kIac;

    void take_byte(std::uint8_t b) {
        switch (state_) {
            case 0:
                if (b == IAC) {
                    state_ = 1;
                } else {
                    data_.push_back(static_cast<char>(b));
                }
                return;
            case 1:
                if (b == IAC) {
                    data_.push_back(static_cast<char>(b));
                    state_ = 0;
                } else if (b == telnet::kSb) {
                    sub_.clear();
                    state_ = 3;
                } else if (b >= telnet::kWill && b <= telnet::kDont) {
                    verb_ = b;
                    state_ = 2;
                } else {
                    state_ = 0;
                }
                return;
            case 2:
                option(verb_, b);
                state_ = 0;
                return;
            case 3:
                if (b == IAC) {
                    state_ = 4;
                } else {
                    sub_.push_back(static_cast<char>(b));
                }
                return;
            default:
                if (b == IAC) {
                    sub_.push_back(static_cast<char>(b));
                    state_ = 3;
                } else {
                    subnegotiation();
                    state_ = 0;
                }
        }
    }

    void option(std::uint8_t verb, std::uint8_t opt) const {
        if (!policy_.answer) return;
        const bool agree = opt != telnet::kComPort || policy_.com_port;
        std::uint8_t reply = 0;
        if (verb == telnet::kWill) reply = agree ? telnet::kDo : telnet::kDont;
        if (verb == telnet::kDo) reply = agree ? telnet::kWill : telnet::kWont;
        if (reply == 0) return;  // WONT and DONT need no answer here
        const char bytes[] = {static_cast<char>(IAC), static_cast<char>(reply),
                              static_cast<char>(opt)};
        send({bytes, 3});
    }

    void subnegotiation() {
        if (sub_.size() < 2 || static_cast<std::uint8_t>(sub_[0]) != telnet::kComPort) return;
        const int code = static_cast<std::uint8_t>(sub_[1]);
        std::string value = sub_.substr(2);
        commands_.emplace_back(code, value);
        if (!policy_.answer) return;
        if (code == static_cast<int>(telnet::ComPort::kPurgeData) && !policy_.answer_purge) return;
        if (code == static_cast<int>(telnet::ComPort::kSetBaudRate) && policy_.baud_answer) {
            const std::uint32_t v = *policy_.baud_answer;
            value = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
        }
        std::string answer = {static_cast<char>(IAC), static_cast<char>(telnet::kSb),
                              static_cast<char>(telnet::kComPort),
                              static_cast<char>(code + telnet::kServerOffset)};
        answer += escaped(value);
        answer += {static_cast<char>(IAC), static_cast<char>(telnet::kSe)};
        send(answer);
    }

    int fd_;
    Policy policy_;
    int state_ = 0;
    std::uint8_t verb_ = 0;
    std::string sub_;
    std::string data_;
    std::vector<std::pair<int, std::string>> commands_;
};

// A policy with one change from the default.
template <typename Change>
ComPortPeer::Policy policy(Change change) {
    ComPortPeer::Policy p;
    change(p);
    return p;
}

}  // namespace tavrin::test
