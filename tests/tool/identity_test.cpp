// The one rule for a simulated meter: its identity's model names it so.
#include <gtest/gtest.h>

#include "identity.h"

namespace tavrin::tool {
namespace {

TEST(Identity, OnlyTheModelFieldMarksTheSimulatedMeter) {
    const std::pair<const char*, bool> cases[] = {
        {"TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8", true},
        {"TAVRIN,simulated micro-ohmmeter,3F,1.8", true},
        {"TAVRIN,MICRO-OHMMETER,A9XK3QZ1,1.8", false},
        {"TAVRIN,MICRO-OHMMETER,SIMULATED,1.8", false},  // a serial number is not the model
        {"SIMULATED", false},
        {"", false},
    };
    for (const auto& [identity, simulated] : cases)
        EXPECT_EQ(is_simulated_identity(identity), simulated) << identity;
}

}  // namespace
}  // namespace tavrin::tool
