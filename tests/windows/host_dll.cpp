/*
 * Loads tavrin.dll on first use and resolves its exports into one set of function pointers shared
 * by the whole process. Failures are collected as text, so one missing export does not hide the
 * next.
 */
#include "host_dll.h"

#include <array>

namespace host {
namespace {

struct Loaded {
    Driver driver;
    std::string problem;
};

// Fn is deduced from the member passed in, so the cast always matches that member's signature.
template <typename Fn>
void find(Loaded& loaded, Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(loaded.driver.module, name)));
    if (fn == nullptr) loaded.problem += std::string("no export ") + name + "; ";
}

Loaded load() {
    Loaded loaded;
    Driver& d = loaded.driver;
    d.module = LoadLibraryA("tavrin.dll");
    if (d.module == nullptr) {
        loaded.problem = "LoadLibrary(tavrin.dll) failed, error " + std::to_string(GetLastError());
        return loaded;
    }
    find(loaded, d.init, "tavrin_init");
    find(loaded, d.close, "tavrin_close");
    find(loaded, d.send_scpi, "tavrin_send_scpi");
    find(loaded, d.receive_scpi, "tavrin_receive_scpi");
    find(loaded, d.meas_start, "tavrin_meas_start");
    find(loaded, d.meas_read, "tavrin_meas_read");
    find(loaded, d.meas_stop, "tavrin_meas_stop");
    return loaded;
}

const Loaded& loaded() {
    // Initialised once, by whichever accessor is called first; the DLL is not freed here, so the
    // pointers stay usable.
    static const Loaded instance = load();
    return instance;
}

}  // namespace

const Driver& driver() {
    return loaded().driver;
}

const std::string& load_problem() {
    return loaded().problem;
}

std::string dll_path() {
    std::array<char, MAX_PATH> path{};
    // For a null module Windows gives the program's own path, so check driver().module first.
    const DWORD n = GetModuleFileNameA(driver().module, path.data(), path.size());
    return std::string(path.data(), n);
}

}  // namespace host
