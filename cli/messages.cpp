/*
 * Builds one compile-time table from the message list and answers both lookups with a linear scan
 * of it; the first entry wins if a code occurs twice.
 */
#include "messages.h"

#include <array>

namespace tavrin::tool {
namespace {

struct StatusText {
    int code;
    std::string_view name;
    std::string_view sentence;
};

constexpr std::array kStatusTexts{
#define TAVRIN_MESSAGE(code, name, text) StatusText{code, name, text},
#include "tavrin_messages.def"
#undef TAVRIN_MESSAGE
};

constexpr const StatusText* find(int code) {
    for (const StatusText& entry : kStatusTexts) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

}  // namespace

std::string_view status_name(int code) {
    const StatusText* entry = find(code);
    // The views point at static text; the empty one has a null data(), so test empty() before
    // passing it on.
    return entry != nullptr ? entry->name : std::string_view{};
}

std::string_view status_sentence(int code) {
    const StatusText* entry = find(code);
    return entry != nullptr ? entry->sentence : std::string_view{};
}

}  // namespace tavrin::tool
