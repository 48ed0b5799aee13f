#include <cstring>

#include "api/api.h"
#include "link/link.h"
#include "table/driver.h"
#include "table/table.h"

namespace tavrin {
namespace {

std::size_t tavrin_message_limit() {
    return tavrin_max_message(link().block_check == 1);
}

// The checks both functions make before anything is sent; -1 when one failed.
int tavrin_check_message(int32_t instrumentID, const char* message) {
    // The SCPI functions take slot 0 and free slots to the line, where their port 0 fails; an ID
    // outside the table must not index it.
    if (tavrin_check_int(instrumentID, 0, TAVRIN_MAX_INSTR - 1, TAVRIN_ERR_ARG1) != 0) return -1;
    if (message == nullptr || std::strlen(message) > tavrin_message_limit()) {
        status() = TAVRIN_ERR_ARG2;
        return -1;
    }
    return 0;
}

// The message followed by one line feed; the caller's buffer may be reused for the answer.
std::string_view tavrin_stage_message(const char* message) {
    Buffer& command = buffers().command;
    const std::size_t length = std::strlen(message);
    std::memmove(command.data(), message, length);
    command[length] = '\n';
    command[length + 1] = '\0';
    return std::string_view(command.data(), length + 1);
}

}  // namespace

int tavrin_send_text(int32_t instrumentID, const char* message) {
    status() = TAVRIN_OK;
    if (tavrin_check_message(instrumentID, message) != 0) return status();
    const std::string_view text = tavrin_stage_message(message);
    status() = tavrin_select(instrumentID, kSelectCode, text);
    return status();
}

int tavrin_query_text(int32_t instrumentID, const char* message, char* answer,
                      std::size_t* length) {
    status() = TAVRIN_OK;
    if (tavrin_check_message(instrumentID, message) != 0) return status();
    if (answer == nullptr) {
        status() = TAVRIN_ERR_ARG3;
        return status();
    }
    const std::string_view text = tavrin_stage_message(message);
    status() = tavrin_select(instrumentID, kSelectCode, text);
    if (status() != TAVRIN_OK) return status();
    status() = tavrin_poll(instrumentID, kPollCode, "", answer, length);
    return status();
}

}  // namespace tavrin

extern "C" {

TAVRIN_API int TAVRIN_CALL tavrin_send_scpi(int instrumentID, char* sendSCPIMessage) {
    return tavrin::tavrin_send_text(instrumentID, sendSCPIMessage);
}

TAVRIN_API int TAVRIN_CALL tavrin_receive_scpi(int instrumentID, char* sendSCPIMessage,
                                               char* instrumentAnswers) {
    return tavrin::tavrin_query_text(instrumentID, sendSCPIMessage, instrumentAnswers);
}

}  // extern "C"
