// Fuzzes the answer reception and the poll exchange: after the meter has accepted a query, every
// byte it sends comes from the input.
//
// Input: one flag byte (bit 0: block check on), then chunks (fuzz::Input::chunk).
// The first chunk is what the meter sends after the poll frame; each later one is released by the
// host's next write (its ACK or NAK).
#include <array>

#include "fuzz_support.h"

namespace {

constexpr int kPort = 1;
constexpr char kCanary = '\x5A';

// Bytes the meter sent, all chunks in order.
std::string queue_meter_bytes(fuzz::Input& in) {
    std::string all;
    while (!in.empty()) {
        const std::string c = in.chunk();
        fuzz::scripted::reply(kPort, c);
        all += c;
    }
    return all;
}

void expect_outcome(int rc, const std::array<char, MAX_BYTE>& answer, const std::string& sent,
                    bool block_check, std::size_t events_before) {
    using fuzz::expect;
    expect(rc == 0 || rc == TAVRIN_ERR_READ || rc == TAVRIN_ERR_RETRIES ||
               rc == TAVRIN_ERR_REFUSED || rc == TAVRIN_ERR_BAD_ANSWER,
           "query returned a code outside its catalogue", rc);
    fuzz::expect_host_writes(kPort, 0, block_check);

    int naks = 0;
    int acks = 0;
    const auto& events = fuzz::scripted::events(kPort);
    for (std::size_t i = events_before; i < events.size(); ++i) {
        if (events[i].kind != fuzz::scripted::Event::Kind::kWrite) continue;
        naks += events[i].bytes == fuzz::byte(NAK) ? 1 : 0;
        acks += events[i].bytes == fuzz::byte(ACK) ? 1 : 0;
    }
    expect(block_check || naks == 0, "NAK written with the block check off", naks);
    expect(naks <= 6, "more than six NAK in one reception", naks);
    expect(acks <= 1, "more than one ACK in one reception", acks);
    expect((rc == TAVRIN_ERR_RETRIES) == (naks == 6), "300 without six NAK, or six NAK without 300",
           rc);
    expect(rc != 0 || acks == 1, "success without acknowledging the block", acks);

    if (rc != 0) {
        for (char c : answer)
            expect(c == kCanary, "answer buffer written on failure", rc);
        return;
    }
    const std::size_t length = std::string_view(answer.data(), answer.size()).find('\0');
    expect(length != std::string_view::npos, "answer not terminated");
    expect(length <= 252, "answer longer than the block can carry", static_cast<long long>(length));
    expect(sent.find(std::string_view(answer.data(), length)) != std::string::npos,
           "answer text the meter never sent", static_cast<long long>(length));
}

// After any outcome, a well-formed query on the same line must work (when no scripted reply is
// left over to be released by its writes).
void expect_next_query_works(int id, bool block_check) {
    if (fuzz::scripted::queued_replies(kPort) != 0) return;
    fuzz::scripted::reply(kPort, fuzz::byte(ACK));
    fuzz::scripted::reply(kPort, fuzz::block("16\r\n", block_check));
    fuzz::scripted::reply(kPort, fuzz::byte(EOT));
    char message[] = "STAT:OPER:COND?";
    std::array<char, MAX_BYTE> answer{};
    const int rc = tavrin_receive_scpi(id, message, answer.data());
    fuzz::expect(rc == 0, "the query after a hostile answer failed", rc);
    fuzz::expect(std::string_view(answer.data()) == "16", "wrong text after a hostile answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reset_all();
    fuzz::Input in(data, size);
    const bool block_check = (in.u8() & 1) != 0;
    int id = 0;
    if (tavrin_init(kPort, 9600, 1.0, block_check ? 1 : 0, 1, 2, 0, &id) != 0) {
        fuzz::fail("open on the scripted line failed", 0);
    }
    fuzz::scripted::reply(kPort, fuzz::byte(ACK));  // the meter accepts the query text
    const std::string sent = queue_meter_bytes(in);

    const std::size_t events_before = fuzz::scripted::events(kPort).size();
    std::array<char, MAX_BYTE> answer;
    answer.fill(kCanary);
    char message[] = "fetch?";
    const int rc = tavrin_receive_scpi(id, message, answer.data());
    expect_outcome(rc, answer, sent, block_check, events_before);
    expect_next_query_works(id, block_check);
    return 0;
}
