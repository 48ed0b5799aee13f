#include <cstring>

#include "link/link.h"
#include "serial/serial.h"
#include "table/driver.h"
#include "table/table.h"

namespace tavrin {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// EOT and the four address digits, which every frame begins with before its code.
constexpr std::size_t kHeadBeforeCode = 5;

}  // namespace

uint8_t tavrin_block_check(std::string_view text) {
    uint8_t check = 0;
    for (char c : text)
        check ^= static_cast<uint8_t>(c);
    return static_cast<uint8_t>(check | 0x80);
}

char tavrin_address_digit(int32_t address) {
    return kHexDigits[static_cast<std::size_t>(address) & 0x0F];
}

int tavrin_send_frame(int32_t instrumentID, std::string_view code, std::string_view text) {
    Buffer& frame = buffers().frame;
    const std::string_view two = code.substr(0, 2);
    const bool check = link().block_check == 1;
    // The head, then ENQ alone, or STX, the text, ETX and (with the check on) the check character.
    const std::size_t body = text.empty() ? 1 : text.size() + 2 + (check ? 1 : 0);
    const std::size_t length = kHeadBeforeCode + two.size() + body;
    // The pass-through limits message lengths so that this cannot happen; a cut frame must never
    // reach the line.
    if (length >= frame.size()) return TAVRIN_ERR_WRITE;
    char* out = frame.data();
    const char group = tavrin_address_digit(tavrin_instrument_group(instrumentID));
    const char device = tavrin_address_digit(tavrin_instrument_device(instrumentID));
    out[0] = static_cast<char>(EOT);
    out[1] = out[2] = group;
    out[3] = out[4] = device;
    char* block = out + kHeadBeforeCode;
    for (const char c : two)
        *block++ = c;
    if (text.empty()) {
        block[0] = static_cast<char>(ENQ);
    } else {
        block[0] = static_cast<char>(STX);
        std::memcpy(block + 1, text.data(), text.size());
        block[1 + text.size()] = static_cast<char>(ETX);
        // The check covers the text and its ETX, computed where they lie in the frame.
        if (check) {
            block[2 + text.size()] =
                static_cast<char>(tavrin_block_check(std::string_view(block + 1, text.size() + 1)));
        }
    }
    out[length] = '\0';
    serial::write(tavrin_instrument_port(instrumentID), out, static_cast<int>(length));
    return serial::last_error() != 0 ? TAVRIN_ERR_WRITE : TAVRIN_OK;
}

}  // namespace tavrin
