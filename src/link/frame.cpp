#include <cstring>

#include "link/link.h"
#include "serial/serial.h"
#include "table/driver.h"
#include "table/table.h"

namespace tavrin {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Appends bytes to a NUL-terminated buffer; false when they would not fit with the NUL.
class FrameWriter {
  public:
    explicit FrameWriter(Buffer& buffer) : buffer_(buffer) {}
    void put(char c) {
        if (length_ + 1 < buffer_.size()) {
            buffer_[length_++] = c;
        } else {
            overflow_ = true;
        }
    }
    void put(std::string_view text) {
        for (char c : text)
            put(c);
    }
    std::size_t finish() {
        buffer_[length_] = '\0';
        return length_;
    }
    bool overflow() const { return overflow_; }

  private:
    Buffer& buffer_;
    std::size_t length_ = 0;
    bool overflow_ = false;
};

void put_address(FrameWriter& frame, int32_t instrumentID) {
    const char group = tavrin_address_digit(tavrin_instrument_group(instrumentID));
    const char device = tavrin_address_digit(tavrin_instrument_device(instrumentID));
    frame.put(group);
    frame.put(group);
    frame.put(device);
    frame.put(device);
}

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
    FrameWriter frame(buffers().frame);
    frame.put(static_cast<char>(EOT));
    put_address(frame, instrumentID);
    frame.put(code.substr(0, 2));
    if (text.empty()) {
        frame.put(static_cast<char>(ENQ));
    } else {
        FrameWriter body(buffers().text);
        body.put(text);
        body.put(static_cast<char>(ETX));
        const std::string_view with_etx(buffers().text.data(), body.finish());
        frame.put(static_cast<char>(STX));
        frame.put(with_etx);
        if (link().block_check == 1) frame.put(static_cast<char>(tavrin_block_check(with_etx)));
        // The pass-through limits message lengths so that this cannot happen; a cut frame must
        // never reach the line.
        if (body.overflow() || frame.overflow()) return TAVRIN_ERR_WRITE;
    }
    const std::size_t length = frame.finish();
    serial::write(tavrin_instrument_port(instrumentID), buffers().frame.data(),
                  static_cast<int>(length));
    return serial::last_error() != 0 ? TAVRIN_ERR_WRITE : TAVRIN_OK;
}

}  // namespace tavrin
