// Writes a type library in the MSFT layout that LoadTypeLib reads, for libraries made of
// modules (DLL functions with entry points, and integer constants).
#pragma once

#include <cstdint>
#include <vector>

#include "description.h"

namespace tavrin::typelib {

// The complete file. The same description always gives the same bytes (no time stamps).
// The description must pass check(); otherwise the result is empty.
std::vector<std::uint8_t> write_msft(const Library& lib);

}  // namespace tavrin::typelib
