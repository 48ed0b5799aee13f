// The host's view of tavrin.dll: loaded with LoadLibrary, each function found by its plain name
// and called through a stdcall pointer, as test executives and graphical environments do.
#pragma once

#include <windows.h>

#include <string>

namespace host {

using InitFn = int(__stdcall*)(int, int, double, int, int, int, int, int*);
using IdFn = int(__stdcall*)(int);
using SendFn = int(__stdcall*)(int, char*);
using ReceiveFn = int(__stdcall*)(int, char*, char*);
using ReadFn = int(__stdcall*)(int, double*, char*);

struct Driver {
    HMODULE module = nullptr;
    InitFn init = nullptr;
    IdFn close = nullptr;
    SendFn send_scpi = nullptr;
    ReceiveFn receive_scpi = nullptr;
    IdFn meas_start = nullptr;
    ReadFn meas_read = nullptr;
    IdFn meas_stop = nullptr;
};

// Loads tavrin.dll from beside the program once per process; empty functions when it fails.
const Driver& driver();
// Why driver() came back incomplete ("" when it did not).
const std::string& load_problem();
// The full path of the loaded DLL.
std::string dll_path();

}  // namespace host
