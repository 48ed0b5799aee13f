// tavrin.dll as a Windows host sees it, with no meter attached: the exports by plain name, the
// standard calling convention, the version resource and the argument checks behind each export.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_dll.h"
#include "tavrin.h"

namespace {

constexpr int kBadId = 99;

TEST(DllExports, EachFunctionIsFoundByItsPlainName) {
    EXPECT_EQ(host::load_problem(), "");
    ASSERT_NE(host::driver().module, nullptr);
}

TEST(DllExports, NoDecoratedOrInternalNames) {
    const HMODULE dll = host::driver().module;
    ASSERT_NE(dll, nullptr);
    for (const char* name :
         {"tavrin_init@36", "_tavrin_init@36", "_tavrin_init", "tavrin_close@4",
          "tavrin_serial_set_device", "tavrin_serial_set_device@8", "tavrin_check_int"}) {
        EXPECT_EQ(GetProcAddress(dll, name), nullptr) << name;
    }
}

// Calls fn with the 32-bit words of args pushed right to left, as a stdcall caller does, and
// reports how many bytes of them are still on the stack when fn returns: 0 when the callee
// removed its arguments.
int left_on_stack(const void* fn, const std::vector<std::uint32_t>& args, int* result) {
    int left = 0;
    int eax = 0;
    const std::uint32_t* words = args.data();
    const int count = static_cast<int>(args.size());
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "movl %[count], %%ecx\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%[words],%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%[fn]\n\t"
        "movl %%esi, %%ecx\n\t"
        "subl %%esp, %%ecx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=&a"(eax), "=&c"(left)
        : [fn] "b"(fn), [words] "D"(words), [count] "m"(count)
        : "edx", "esi", "memory", "cc");
    *result = eax;
    return left;
}

std::vector<std::uint32_t> words_of(double value) {
    std::array<std::uint32_t, 2> halves{};
    std::memcpy(halves.data(), &value, sizeof value);
    return {halves[0], halves[1]};
}

TEST(DllCallingConvention, EveryFunctionRemovesItsArguments) {
    const host::Driver& d = host::driver();
    ASSERT_EQ(host::load_problem(), "");
    static char text[MAX_BYTE] = "*IDN?";
    static char answer[MAX_BYTE] = "";
    static double value = 0;
    static char unit[8] = "";
    static int id = 0;
    const auto ptr = [](const void* p) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
    };
    // COM port 0 fails the first check of tavrin_init; ID 99 fails it for the others.
    std::vector<std::uint32_t> init_args{0, 9600};
    for (std::uint32_t w : words_of(1.0))
        init_args.push_back(w);
    init_args.insert(init_args.end(), {1, 1, 2, 0, ptr(&id)});
    struct Case {
        const char* name;
        const void* fn;
        std::vector<std::uint32_t> args;
    };
    const std::vector<Case> cases{
        {"tavrin_init", reinterpret_cast<const void*>(d.init), init_args},
        {"tavrin_close", reinterpret_cast<const void*>(d.close), {kBadId}},
        {"tavrin_send_scpi", reinterpret_cast<const void*>(d.send_scpi), {kBadId, ptr(text)}},
        {"tavrin_receive_scpi",
         reinterpret_cast<const void*>(d.receive_scpi),
         {kBadId, ptr(text), ptr(answer)}},
        {"tavrin_meas_start", reinterpret_cast<const void*>(d.meas_start), {kBadId}},
        {"tavrin_meas_read",
         reinterpret_cast<const void*>(d.meas_read),
         {kBadId, ptr(&value), ptr(unit)}},
        {"tavrin_meas_stop", reinterpret_cast<const void*>(d.meas_stop), {kBadId}},
    };
    for (const Case& c : cases) {
        int result = 0;
        EXPECT_EQ(left_on_stack(c.fn, c.args, &result), 0) << c.name;
        EXPECT_EQ(result, TAVRIN_ERR_ARG1) << c.name;
    }
}

TEST(DllCallingConvention, TheDoubleArrivesWhole) {
    // A time-out outside 0..72000 is refused as the third argument; one inside passes that check
    // and fails later on the missing instrumentID pointer.
    const host::Driver& d = host::driver();
    ASSERT_NE(d.init, nullptr);
    EXPECT_EQ(d.init(1, 9600, -0.5, 1, 1, 2, 0, nullptr), TAVRIN_ERR_ARG3);
    EXPECT_EQ(d.init(1, 9600, 72000.5, 1, 1, 2, 0, nullptr), TAVRIN_ERR_ARG3);
    EXPECT_EQ(d.init(1, 9600, 72000.0, 1, 1, 2, 0, nullptr), TAVRIN_ERR_ARG8);
    EXPECT_EQ(d.init(1, 9600, 0.25, 1, 1, 2, 0, nullptr), TAVRIN_ERR_ARG8);
}

TEST(DllArguments, EachPositionGivesItsCode) {
    const host::Driver& d = host::driver();
    ASSERT_EQ(host::load_problem(), "");
    int id = -7;
    struct Case {
        int port, baud;
        double timeout;
        int check, group, device, reset;
        int code;
    };
    static constexpr std::array<Case, 8> kCases{{
        {9, 9600, 1.0, 1, 1, 2, 0, TAVRIN_ERR_ARG1},
        {1, 1199, 1.0, 1, 1, 2, 0, TAVRIN_ERR_ARG2},
        {1, 19201, 1.0, 1, 1, 2, 0, TAVRIN_ERR_ARG2},
        {1, 9600, 1.0, 2, 1, 2, 0, TAVRIN_ERR_ARG4},
        {1, 9600, 1.0, 1, 16, 2, 0, TAVRIN_ERR_ARG5},
        {1, 9600, 1.0, 1, 1, -1, 0, TAVRIN_ERR_ARG6},
        {1, 9600, 1.0, 1, 1, 2, 2, TAVRIN_ERR_ARG7},
        {0, 9600, 1.0, 1, 1, 2, 0, TAVRIN_ERR_ARG1},
    }};
    for (const Case& c : kCases) {
        EXPECT_EQ(d.init(c.port, c.baud, c.timeout, c.check, c.group, c.device, c.reset, &id),
                  c.code)
            << c.port << " " << c.baud << " " << c.check << " " << c.group << " " << c.device;
    }
    EXPECT_EQ(id, -7) << "the ID is written only on success";
    char text[MAX_BYTE] = "*IDN?";
    double value = 0;
    EXPECT_EQ(d.close(0), TAVRIN_ERR_ARG1);
    EXPECT_EQ(d.close(5), TAVRIN_ERR_NOT_OPEN);
    EXPECT_EQ(d.send_scpi(3, nullptr), TAVRIN_ERR_ARG2);
    EXPECT_EQ(d.receive_scpi(3, text, nullptr), TAVRIN_ERR_ARG3);
    EXPECT_EQ(d.meas_read(3, nullptr, text), TAVRIN_ERR_ARG2);
    EXPECT_EQ(d.meas_read(3, &value, nullptr), TAVRIN_ERR_ARG3);
    EXPECT_EQ(d.send_scpi(3, text), TAVRIN_ERR_WRITE) << "a free slot has no port";
}

// The DLL names port 7 after TAVRIN_COM7 (read when the port opens; host and DLL share msvcrt's
// environment), so each case names a device that Windows knows or does not.
TEST(DllPorts, DevicesThatAreNoSerialPortGiveTheirCodes) {
    const host::Driver& d = host::driver();
    ASSERT_NE(d.init, nullptr);
    struct Case {
        const char* device;
        int code;
    };
    static constexpr std::array<Case, 4> kCases{{
        {"\\\\.\\COM42", TAVRIN_SERIAL_NO_DEVICE},
        {"COM43", TAVRIN_SERIAL_NO_DEVICE},
        {"NUL", TAVRIN_SERIAL_NOT_A_TTY},
        {"C:\\windows\\win.ini", TAVRIN_SERIAL_NOT_A_TTY},
    }};
    for (const Case& c : kCases) {
        ASSERT_EQ(_putenv_s("TAVRIN_COM7", c.device), 0);
        int id = -7;
        EXPECT_EQ(d.init(7, 9600, 0.5, 1, 1, 2, 0, &id), c.code) << c.device;
        EXPECT_EQ(id, -7) << c.device;
    }
    _putenv_s("TAVRIN_COM7", "");
}

// replay:// reaches the DLL through TAVRIN_COM<n> as well: a golden recording answers the
// query it holds, and a query it does not hold fails at its first differing byte.
TEST(DllPorts, AReplayNameThroughTheEnvironmentPlaysTheRecording) {
    const host::Driver& d = host::driver();
    ASSERT_NE(d.init, nullptr);
    ASSERT_EQ(_putenv_s("TAVRIN_COM7", "replay://" TAVRIN_GOLDEN_QUERY), 0);
    int id = 0;
    ASSERT_EQ(d.init(7, 9600, 2.0, 1, 0, 0, 0, &id), 0);
    std::array<char, MAX_BYTE> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "*IDN?");
    EXPECT_EQ(d.receive_scpi(id, buffer.data(), buffer.data()), 0);
    EXPECT_EQ(std::strncmp(buffer.data(), "TAVRIN,", 7), 0) << buffer.data();
    EXPECT_EQ(d.close(id), 0);
    ASSERT_EQ(d.init(7, 9600, 2.0, 1, 0, 0, 0, &id), 0);
    std::snprintf(buffer.data(), buffer.size(), "*OPC?");
    EXPECT_EQ(d.receive_scpi(id, buffer.data(), buffer.data()), TAVRIN_ERR_WRITE);
    EXPECT_EQ(d.close(id), 0);
    _putenv_s("TAVRIN_COM7", "");
}

std::string version_string(const std::vector<char>& block, const char* name) {
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT size = 0;
    if (!VerQueryValueA(block.data(), key.c_str(), &value, &size) || size == 0) return "";
    return std::string(static_cast<const char*>(value));
}

// The project's version (CMake's project()), as the build hands it to this test.
constexpr DWORD kVersionHigh = (TAVRIN_VERSION_MAJOR << 16) | TAVRIN_VERSION_MINOR;
constexpr DWORD kVersionLow = TAVRIN_VERSION_PATCH << 16;
const std::string kVersionText = TAVRIN_VERSION ".0";

TEST(DllVersion, FileAndProductVersionAreTheProjects) {
    ASSERT_NE(host::driver().module, nullptr);
    const std::string path = host::dll_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << path;
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    ASSERT_GE(fixed_size, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, kVersionHigh);
    EXPECT_EQ(fixed->dwFileVersionLS, kVersionLow);
    EXPECT_EQ(fixed->dwProductVersionMS, kVersionHigh);
    EXPECT_EQ(fixed->dwProductVersionLS, kVersionLow);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(version_string(block, "FileVersion"), kVersionText);
    EXPECT_EQ(version_string(block, "ProductVersion"), kVersionText);
    EXPECT_EQ(version_string(block, "ProductName"), "Tavrin");
    EXPECT_EQ(version_string(block, "OriginalFilename"), "tavrin.dll");
    EXPECT_NE(version_string(block, "FileDescription"), "");
}

}  // namespace
