// A scripted line with a meter on it: builds the bytes the meter and the host exchange, so that
// tests can state the traffic of an exchange and check it byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "serial/scripted.h"
#include "table/driver.h"
#include "tavrin.h"
#include "wire.h"

namespace wire = tavrin::test::wire;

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

    // Queues the meter's replies, one released by each write of the host.
    static void script(const wire::Script& s, int port = kPort) {
        for (const std::string& r : s.replies())
            scripted::reply(port, r);
    }
    // A script with the block check of the last open.
    wire::Script meter() const { return wire::Script(block_check_); }

    // The meter accepts one text frame.
    void meter_accepts(int port = kPort) const { script(meter().ack(), port); }

    // The meter accepts a query and answers it; the text is sent as the meter does, with CR LF.
    void meter_answers(std::string_view text, int port = kPort) const {
        script(meter().answer(text), port);
    }

    std::string written(int port = kPort) const { return scripted::written(port); }
    std::vector<std::string> texts(int port = kPort) const {
        return wire::sent_texts(scripted::written(port));
    }

    bool block_check_ = true;
};
