// The shared command-line options: what each one sets.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tavrin_sim.h"

namespace tavrin::sim {
namespace {

// Parses the arguments into fresh options; throws CLI::ParseError on bad ones.
Options parse(std::vector<std::string> args) {
    // The options are bound to opts before parsing, since the parser refuses an argument that
    // nothing has registered. A new app and new Options on each call keep one test's values out of
    // the next.
    CLI::App app;
    Options opts;
    add_options(app, opts);
    // Only the vector form of parse needs this, as it takes arguments from the back: {"-a", "1:2"}
    // becomes {"1:2", "-a"}, so that "-a" is met before its value.
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
    return opts;
}

TEST(CliOptions, Defaults) {
    const Options o = parse({});
    // An ASSERT rather than an EXPECT, because the next line indexes the vector and must not run
    // on an empty one.
    ASSERT_EQ(o.addresses.size(), 1u);
    EXPECT_EQ(o.addresses[0], (Address{0, 0}));
    EXPECT_TRUE(o.block_check);
    EXPECT_TRUE(o.model.unit_mark);
    EXPECT_EQ(o.model.range, 0);
    EXPECT_EQ(o.baud, 0);
    EXPECT_FALSE(o.faults.nak.active());
    EXPECT_TRUE(o.fresh_seed);  // a new seed each run of the program
}

TEST(CliOptions, MetersAndLine) {
    const Options o = parse({"-a",
                             "1:2",
                             "--address",
                             "A:f",
                             "-r",
                             "150,open",
                             "--range",
                             "2kohm",
                             "--no-unit-mark",
                             "--no-block-check",
                             "--baud",
                             "9600",
                             "--turnaround-ms",
                             "1.5",
                             "--latency-ms",
                             "16",
                             "--link",
                             "/tmp/x",
                             "--seed",
                             "7",
                             "-v",
                             "--drift",
                             "0.01",
                             "--noise",
                             "0.001",
                             "--idn",
                             "ACME,X"});
    // The two addresses given replace the default 0:0. If they were added to it, there would be
    // three here.
    ASSERT_EQ(o.addresses.size(), 2u);
    // Each half of an address is a hexadecimal digit in either case, so "A:f" gives 10 and 15.
    EXPECT_EQ(o.addresses[1], (Address{10, 15}));
    // One -r argument holds a list: "150,open" is split at the comma, and "open" is kept as
    // infinity.
    ASSERT_EQ(o.resistances.size(), 2u);
    EXPECT_EQ(o.resistances[0], 150.0);
    EXPECT_TRUE(std::isinf(o.resistances[1]));
    // The range is given by name, in any case of letters, but stored as a number: "2kohm" becomes
    // 6.
    EXPECT_EQ(o.model.range, 6);
    EXPECT_FALSE(o.model.unit_mark);
    EXPECT_FALSE(o.block_check);
    EXPECT_EQ(o.baud, 9600);
    // The fraction of a millisecond must survive: 1.5 ms is 1500 us, while whole milliseconds
    // would lose the half.
    EXPECT_EQ(o.turnaround, std::chrono::microseconds(1500));
    EXPECT_EQ(o.latency, std::chrono::milliseconds(16));
    EXPECT_EQ(o.link, "/tmp/x");
    EXPECT_EQ(o.seed, 7u);
    // Giving --seed also clears fresh_seed, which is true by default.
    EXPECT_FALSE(o.fresh_seed);
    EXPECT_TRUE(o.verbose);
    EXPECT_DOUBLE_EQ(o.model.drift, 0.01);
    EXPECT_DOUBLE_EQ(o.model.noise, 0.001);
    EXPECT_EQ(o.model.identity, "ACME,X");
}

TEST(CliOptions, Faults) {
    const Options o =
        parse({"--nak-rate",     "0.01", "--corrupt-count", "3",  "--corrupt-skip",    "2",
               "--corrupt-mode", "bit7", "--silent-count",  "1",  "--silent-frames",   "4",
               "--delay-rate",   "1",    "--delay-ms",      "20", "--overlong-length", "400",
               "--hangup-count", "1",    "--no-eot-rate",   "0.5"});
    // The -rate, -count and -skip options fill the fields of their own fault kind, while settings
    // such as the mode and the silent frames lie in Faults itself.
    EXPECT_DOUBLE_EQ(o.faults.nak.rate, 0.01);
    EXPECT_EQ(o.faults.corrupt.count, 3);
    EXPECT_EQ(o.faults.corrupt.skip, 2);
    EXPECT_EQ(o.faults.corrupt_mode, Corruption::kBit7);
    EXPECT_EQ(o.faults.silent_frames, 4);
    EXPECT_EQ(o.faults.delay_time, std::chrono::milliseconds(20));
    EXPECT_EQ(o.faults.overlong_length, 400u);
    EXPECT_EQ(o.faults.hangup.count, 1);
    EXPECT_DOUBLE_EQ(o.faults.no_eot.rate, 0.5);
}

class BadArgument : public ::testing::TestWithParam<std::vector<std::string>> {};

// EXPECT_THROW also accepts classes derived from CLI::ParseError, such as CLI11's validation and
// conversion errors. Another exception type, or none, fails the case.
TEST_P(BadArgument, IsRefused) {
    EXPECT_THROW(parse(GetParam()), CLI::ParseError);
}

// Several cases sit just past a limit: 16 is one more than a hexadecimal digit can hold, a rate of
// 1.5 is above 1, and 70000 is above the highest TCP port, 65535.
INSTANTIATE_TEST_SUITE_P(Cli, BadArgument,
                         ::testing::Values(std::vector<std::string>{"-a", "16:0"},
                                           std::vector<std::string>{"-a", "1"},
                                           std::vector<std::string>{"-r", "abc"},
                                           std::vector<std::string>{"--range", "3OHM"},
                                           std::vector<std::string>{"--nak-rate", "1.5"},
                                           std::vector<std::string>{"--corrupt-mode", "three"},
                                           std::vector<std::string>{"--baud", "-1"},
                                           std::vector<std::string>{"--listen", "70000"}));

}  // namespace
}  // namespace tavrin::sim
