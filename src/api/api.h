// The pass-through pair as the driver's own functions call it, with constant texts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin {

int tavrin_send_text(int32_t instrumentID, const char* message);
// With length given, *length receives the length of the answer text on success.
int tavrin_query_text(int32_t instrumentID, const char* message, char* answer,
                      std::size_t* length = nullptr);

}  // namespace tavrin
