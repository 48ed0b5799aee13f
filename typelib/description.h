// The vocabulary in which a type library is described: a library of modules, each with DLL
// functions or integer constants. The writer turns one such description into an MSFT file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavrin::typelib {

// The basic types a module member may use; each maps to one VARTYPE.
enum class Basic : std::uint8_t {
    kInt,     // VT_INT
    kInt32,   // VT_I4
    kDouble,  // VT_R8
    kLpstr,   // VT_LPSTR: a NUL-terminated character string
    kVoid,    // VT_VOID, for results only
};

struct Type {
    Basic basic;
    bool pointer = false;  // a pointer to the basic type
};

inline constexpr Type kInt{Basic::kInt};
inline constexpr Type kDouble{Basic::kDouble};
inline constexpr Type kLpstr{Basic::kLpstr};
inline constexpr Type kIntPtr{Basic::kInt, true};
inline constexpr Type kDoublePtr{Basic::kDouble, true};

enum class Direction : std::uint8_t { kIn, kInOut };

struct Param {
    std::string_view name;
    Type type;
    Direction direction = Direction::kIn;
};

// A function exported by the module's DLL under its own name, with the standard calling
// convention; the entry point written is the function's name.
struct Function {
    std::string_view name;
    Type result;
    std::span<const Param> params;
    std::optional<std::string_view> help;
    std::uint32_t help_context = 0;
};

// A 32-bit integer constant (VT_I4).
struct Constant {
    std::string_view name;
    std::int32_t value;
};

struct Module {
    std::string_view name;
    std::optional<std::string_view> help;
    std::uint32_t help_context = 0;
    std::optional<std::string_view> dll;  // required when the module has functions
    std::span<const Function> functions;
    std::span<const Constant> constants;
};

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::array<std::uint8_t, 8> data4;
};

struct Library {
    std::string_view name;
    Guid guid;
    std::uint16_t lcid;
    std::uint16_t major_version;
    std::uint16_t minor_version;
    std::optional<std::string_view> help_file;
    std::optional<std::string_view> help;
    std::uint32_t help_context = 0;
    std::span<const Module> modules;
};

namespace detail {

constexpr bool is_identifier(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name.front() >= '0' && name.front() <= '9') return false;
    for (char c : name) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Help strings, file and entry names are stored with a 16-bit length; plain ASCII keeps them
// the same in every code page.
constexpr bool is_text(std::string_view text) {
    if (text.size() > 0xFFFF) return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

constexpr bool is_text(const std::optional<std::string_view>& text) {
    return !text || is_text(*text);
}

constexpr std::string_view check_function(const Function& f) {
    if (!is_identifier(f.name)) return "function name is not an ASCII identifier";
    if (!is_text(f.help)) return "function help string is not printable ASCII";
    if (f.params.size() > 0xFFFF) return "too many parameters";
    if (f.result.basic == Basic::kVoid && f.result.pointer) return "pointer to void";
    for (const Param& p : f.params) {
        if (!is_identifier(p.name)) return "parameter name is not an ASCII identifier";
        if (p.type.basic == Basic::kVoid) return "parameter of type void";
    }
    return {};
}

constexpr std::string_view check_module(const Module& m) {
    if (!is_identifier(m.name)) return "module name is not an ASCII identifier";
    if (!is_text(m.help) || !is_text(m.dll)) return "module text is not printable ASCII";
    if (!m.functions.empty() && (!m.dll || m.dll->empty())) return "functions without a DLL";
    if (m.functions.size() > 0xFFFF || m.constants.size() > 0xFFFF) return "too many members";
    for (const Function& f : m.functions) {
        if (auto error = check_function(f); !error.empty()) return error;
    }
    for (const Constant& c : m.constants) {
        if (!is_identifier(c.name)) return "constant name is not an ASCII identifier";
    }
    return {};
}

}  // namespace detail

// Empty when the writer can encode the description, otherwise what is wrong. Usable in a
// static_assert, so a bad table fails the build of the generator.
constexpr std::string_view check(const Library& lib) {
    if (!detail::is_identifier(lib.name)) return "library name is not an ASCII identifier";
    if (!detail::is_text(lib.help) || !detail::is_text(lib.help_file)) {
        return "library text is not printable ASCII";
    }
    if (lib.modules.size() > 0xFFFF) return "too many modules";
    for (const Module& m : lib.modules) {
        if (auto error = detail::check_module(m); !error.empty()) return error;
    }
    return {};
}

}  // namespace tavrin::typelib
