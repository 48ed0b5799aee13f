// A scripted line with a meter on it: builds the bytes the meter and the host exchange, so that
// tests can state the traffic of an exchange and check it byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "serial/scripted.h"
#include "table/driver.h"
#include "tavrin.h"

namespace wire {

inline std::string byte(int b) {
    return std::string(1, static_cast<char>(b));
}

inline char check_character(std::string_view text_with_etx) {
    unsigned char x = 0;
    for (char c : text_with_etx)
        x ^= static_cast<unsigned char>(c);
    return static_cast<char>(x | 0x80);
}

inline char digit(int address) {
    return "0123456789ABCDEF"[address];
}

inline std::string address(int group, int device) {
    return {digit(group), digit(group), digit(device), digit(device)};
}

inline std::string text_frame(int group, int device, std::string_view text, bool check) {
    std::string body = std::string(text) + byte(ETX);
    std::string frame = byte(EOT) + address(group, device) + "sr" + byte(STX) + body;
    if (check) frame += check_character(body);
    return frame;
}

inline std::string poll_frame(int group, int device) {
    return byte(EOT) + address(group, device) + "po" + byte(ENQ);
}

// An answer block as the meter sends it: block start, text, ETX and (with the check) its check
// character.
inline std::string block(std::string_view text, bool check) {
    std::string body = std::string(text) + byte(ETX);
    std::string b = byte(STX) + body;
    if (check) b += check_character(body);
    return b;
}

inline std::string hex(std::string_view bytes) {
    std::string out;
    char cell[4];
    for (unsigned char c : bytes) {
        std::snprintf(cell, sizeof cell, out.empty() ? "%02X" : " %02X", c);
        out += cell;
    }
    return out;
}

// The texts of the text frames in what the host wrote (without their line feed).
inline std::vector<std::string> sent_texts(std::string_view written) {
    std::vector<std::string> texts;
    std::size_t at = 0;
    while ((at = written.find(static_cast<char>(STX), at)) != written.npos) {
        const std::size_t end = written.find(static_cast<char>(ETX), at);
        if (end == written.npos) break;
        std::string text(written.substr(at + 1, end - at - 1));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        texts.push_back(text);
        at = end;
    }
    return texts;
}

}  // namespace wire

namespace scripted = tavrin::serial::scripted;

class LineTest : public ::testing::Test {
  protected:
    static constexpr int kPort = 1;
    static constexpr int kGroup = 1;
    static constexpr int kDevice = 2;

    void SetUp() override {
        tavrin::tavrin_reset_driver();
        scripted::reset();
    }

    // Opens the meter at kGroup/kDevice on kPort without reset and forgets what that did.
    int open(int block_check = 1, int port = kPort, int group = kGroup, int device = kDevice) {
        int id = -99;
        EXPECT_EQ(tavrin_init(port, 9600, 1.0, block_check, group, device, 0, &id), 0);
        block_check_ = block_check == 1;
        scripted::clear_written(port);
        return id;
    }

    // The meter accepts one text frame.
    void meter_accepts(int port = kPort) { scripted::reply(port, wire::byte(ACK)); }

    // The meter accepts a query and answers it; the text is sent as the meter does, with CR LF.
    void meter_answers(std::string_view text, int port = kPort) {
        meter_accepts(port);
        scripted::reply(port, wire::block(std::string(text) + "\r\n", block_check_));
        scripted::reply(port, wire::byte(EOT));  // the byte after the host's ACK
    }

    std::string written(int port = kPort) const { return scripted::written(port); }
    std::vector<std::string> texts(int port = kPort) const {
        return wire::sent_texts(scripted::written(port));
    }

    bool block_check_ = true;
};
