// The Windows DLL under Wine reaching simulated meters through ser2net on the Linux side. The
// script wine_ser2net.sh starts them and names the accepters in TAVRIN_COM1 (raw TCP) and
// TAVRIN_COM2 (RFC 2217), which the DLL reads when a port opens.
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "host_dll.h"
#include "tavrin.h"

namespace {

class DllThroughSer2net : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        ASSERT_EQ(host::load_problem(), "");
        const char* name = std::getenv(GetParam() == 1 ? "TAVRIN_COM1" : "TAVRIN_COM2");
        if (name == nullptr) GTEST_SKIP() << "run through wine_ser2net.sh";
        device_ = name;
    }
    std::string device_;
};

TEST_P(DllThroughSer2net, OpenMeasurePassThroughAndOpenAgain) {
    const host::Driver& d = host::driver();
    SCOPED_TRACE(device_);
    int id = 0;
    ASSERT_EQ(d.init(GetParam(), 19200, 5.0, 1, 0, 0, 1, &id), 0);
    ASSERT_EQ(d.meas_start(id), 0);
    double value = -1;
    char unit[8] = "none";
    ASSERT_EQ(d.meas_read(id, &value, unit), 0);
    EXPECT_NEAR(value, 12.345, 1e-3);
    EXPECT_STREQ(unit, "mOHM");
    char answer[MAX_BYTE] = "";
    ASSERT_EQ(d.receive_scpi(id, const_cast<char*>("*IDN?"), answer), 0);
    EXPECT_GT(std::string(answer).size(), 0u);
    ASSERT_EQ(d.meas_stop(id), 0);
    EXPECT_EQ(d.close(id), 0);
    // Closed and opened again: a new connection, another rate.
    ASSERT_EQ(d.init(GetParam(), 9600, 5.0, 1, 0, 0, 0, &id), 0);
    ASSERT_EQ(d.receive_scpi(id, const_cast<char*>("*IDN?"), answer), 0);
    EXPECT_EQ(d.close(id), 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, DllThroughSer2net, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 1 ? "tcp" : "rfc2217");
                         });

}  // namespace
