// The pass-through pair as the driver's own functions call it, with constant texts.
#pragma once

#include <cstdint>

namespace tavrin {

int tavrin_send_text(int32_t instrumentID, const char* message);
int tavrin_query_text(int32_t instrumentID, const char* message, char* answer);

}  // namespace tavrin
