// The type library `Tavrin` that tavrin.dll carries for hosts that bind its functions through
// type libraries: the public constants and the seven exported functions, grouped in modules.
#pragma once

#include <array>

#include "description.h"
#include "tavrin.h"

namespace tavrin::typelib {

// The constants come from the public header, so the library cannot drift from it.
inline constexpr std::array<Constant, 12> kConstants{{
    {"ACK", ACK},
    {"TAVRIN_MAX_INSTR", TAVRIN_MAX_INSTR},
    {"TAVRIN_MEASURING", TAVRIN_MEASURING},
    {"TAVRIN_OVERRANGE", TAVRIN_OVERRANGE},
    {"CR", CR},
    {"ENQ", ENQ},
    {"EOT", EOT},
    {"ETX", ETX},
    {"MAX_BYTE", MAX_BYTE},
    {"NAK", NAK},
    {"NUL", NUL},
    {"STX", STX},
}};

// Used by the six functions that take the identifier by value. kInitParams has its own entry of
// the same name because the type differs there; the name table still holds "instrumentID" once, as
// equal names share one entry.
inline constexpr Param kInstrumentId{"instrumentID", kInt};

// Unlike the other lists, this one takes instrumentID by pointer and marks it in/out, so the call
// can change the caller's variable.
inline constexpr std::array<Param, 8> kInitParams{{
    {"COMPort", kInt},
    {"baudRate", kInt},
    {"timeout_seconds", kDouble},
    {"blockCheck", kInt},
    {"groupAddress", kInt},
    {"userAddress", kInt},
    {"resetDevice", kInt},
    {"instrumentID", kIntPtr, Direction::kInOut},
}};
inline constexpr std::array<Param, 1> kIdParams{{kInstrumentId}};
inline constexpr std::array<Param, 3> kReadParams{{
    kInstrumentId,
    {"measuringValue", kDoublePtr, Direction::kInOut},
    {"unit", kLpstr, Direction::kInOut},
}};
inline constexpr std::array<Param, 2> kSendParams{{
    kInstrumentId,
    {"sendSCPIMessage", kLpstr},
}};
inline constexpr std::array<Param, 3> kReceiveParams{{
    kInstrumentId,
    {"sendSCPIMessage", kLpstr},
    {"instrumentAnswers", kLpstr, Direction::kInOut},
}};

// The last number of a function is its help context. The contexts run from 1 to 7 through the four
// groups, and 8 is taken by the modules and the library, so a new function needs another number to
// stay distinct.
inline constexpr std::array<Function, 1> kInitialize{{
    {"tavrin_init", kInt, kInitParams, "Initialize", 1},
}};
inline constexpr std::array<Function, 3> kMeasure{{
    {"tavrin_meas_start", kInt, kIdParams, "Measure Start", 2},
    {"tavrin_meas_read", kInt, kReadParams, "Measure Read", 3},
    {"tavrin_meas_stop", kInt, kIdParams, "Measure Stop", 4},
}};
inline constexpr std::array<Function, 2> kSystem{{
    {"tavrin_send_scpi", kInt, kSendParams, "Send a SCPI-Message", 5},
    {"tavrin_receive_scpi", kInt, kReceiveParams, "Receive a SCPI-Message", 6},
}};
inline constexpr std::array<Function, 1> kClose{{
    {"tavrin_close", kInt, kIdParams, "Close", 7},
}};

inline constexpr std::string_view kDll = "tavrin.dll";
inline constexpr std::uint32_t kModuleHelpContext = 8;

// DLLConstants can do without a DLL name because it has only constants; check() refuses a module
// that has functions but no DLL.
inline constexpr std::array<Module, 5> kModules{{
    {"DLLConstants", std::nullopt, 0, std::nullopt, {}, kConstants},
    {"Initialize", "Initialize", kModuleHelpContext, kDll, kInitialize, {}},
    {"Measure", "Measure", kModuleHelpContext, kDll, kMeasure, {}},
    {"System", "System", kModuleHelpContext, kDll, kSystem, {}},
    {"Close", "Close", kModuleHelpContext, kDll, kClose, {}},
}};

// {7f63211c-a886-432b-b461-1f0ba055b4b9}, fixed for good: hosts that registered the library
// find it again by this identifier.
inline constexpr Guid kLibraryId{
    0x7f63211c, 0xa886, 0x432b, {0xb4, 0x61, 0x1f, 0x0b, 0xa0, 0x55, 0xb4, 0xb9}};

// LoadRegTypeLib looks a library up by identifier, version and locale together, so changing the
// version or lcid affects registered hosts just as a new identifier would.
inline constexpr Library kTavrin{
    .name = "Tavrin",
    .guid = kLibraryId,
    .lcid = 0x0409,
    .major_version = 0,
    .minor_version = 0,
    .help_file = "Tavrin.hlp",
    .help = "Driver for the micro-ohmmeter on RS-232, eight ranges from 20 milliohm to 200 kilohm",
    .help_context = 8,
    .modules = kModules,
};

// write_msft() reports a bad description only by an empty result at run time; this turns the same
// mistake into a build error.
static_assert(check(kTavrin).empty(), "the Tavrin library description cannot be encoded");

}  // namespace tavrin::typelib
