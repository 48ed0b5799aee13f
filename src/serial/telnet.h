// The Telnet layer of the network transport, with the COM Port Control option (RFC 2217) that
// serial device servers speak: free of sockets, so that it can be tested as tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::serial::net::telnet {

inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kNop = 241;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kIac = 255;

inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kEcho = 1;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kComPort = 44;

// Commands of the COM Port Control option as the client sends them; the server answers each
// with the same command plus kServerOffset and the value it has put in force.
enum class ComPort : std::uint8_t {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
inline constexpr std::uint8_t kServerOffset = 100;
inline constexpr std::size_t kComPortCommands = 13;

// Values of the commands that the driver sends.
inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kParityOdd = 2;
inline constexpr std::uint8_t kParityEven = 3;
inline constexpr std::uint8_t kControlNone = 1;
inline constexpr std::uint8_t kPurgeReceived = 1;  // the server's buffer of bytes from the line

// The client's end of one Telnet connection: the state of each option on both sides, the
// decoding of received bytes into data, commands and COM Port answers, and the escaping of data
// to send. Replies and commands wait in an output queue that the transport sends before data.
class TelnetClient {
  public:
    static constexpr std::size_t kQueueSize = 2048;
    static constexpr std::size_t kSubnegotiationSize = 64;

    // A new connection: every option off, nothing queued. com_port: ask for the COM Port option.
    void start(bool com_port);

    // Decodes count received bytes; stores the data bytes in data (room for count bytes) and
    // returns their number. Commands are answered through the queue. With consumed given, the
    // decoding stops right after each COM Port answer and *consumed tells how far it got, so
    // that the caller can tell the data before an answer from the data after it.
    std::size_t receive(const std::uint8_t* bytes, std::size_t count, std::uint8_t* data,
                        std::size_t* consumed = nullptr);

    // Escapes data for sending into out: consumes as much of data as fits in capacity and
    // returns the number of data bytes consumed; *produced receives the bytes written to out.
    std::size_t escape(const std::uint8_t* data, std::size_t count, std::uint8_t* out,
                       std::size_t capacity, std::size_t* produced) const;
    // The length of the part of out[0..produced) that can be sent alone: a cut at sent must
    // not split an escaped pair. Returns sent, or sent + 1 when the cut falls inside a pair.
    std::size_t pair_end(const std::uint8_t* out, std::size_t produced, std::size_t sent) const;

    // Queues a COM Port command; its answer is forgotten until the server sends it.
    void command(ComPort code, std::span<const std::uint8_t> value);
    void command_u8(ComPort code, std::uint8_t value) { command(code, {&value, 1}); }
    void command_u32(ComPort code, std::uint32_t value);

    // Bytes waiting to be sent (replies, requests, commands) and the taking of n of them.
    std::span<const std::uint8_t> queued() const { return {queue_.data(), queue_length_}; }
    void take(std::size_t n);
    void queue_bytes(std::span<const std::uint8_t> bytes);

    // Option states: enabled on our side (we WILL) or the server's (it WILL), or asked for and
    // not answered yet.
    bool local(std::uint8_t option) const { return (local_[option] & kEnabled) != 0; }
    bool remote(std::uint8_t option) const { return (remote_[option] & kEnabled) != 0; }
    bool local_pending(std::uint8_t option) const { return (local_[option] & kAsked) != 0; }
    bool remote_pending(std::uint8_t option) const { return (remote_[option] & kAsked) != 0; }
    // True once every option this transport needs has been answered (agreed or refused).
    bool settled() const;

    // The server's answer to a COM Port command, once it has come: the value as a big-endian
    // number of up to four bytes.
    bool answered(ComPort code) const { return answered_[static_cast<std::size_t>(code)]; }
    std::uint32_t answer(ComPort code) const { return answers_[static_cast<std::size_t>(code)]; }
    // How many answers to the command have come on this connection, late ones included.
    std::uint32_t answers(ComPort code) const {
        return answer_counts_[static_cast<std::size_t>(code)];
    }

  private:
    enum class State : std::uint8_t { kData, kCr, kIac, kOption, kSub, kSubIac };
    static constexpr std::uint8_t kEnabled = 1;
    static constexpr std::uint8_t kAsked = 2;

    void ask(std::uint8_t verb, std::uint8_t option);
    void reply(std::uint8_t verb, std::uint8_t option);
    void on_option(std::uint8_t verb, std::uint8_t option);
    void on_will(std::uint8_t option, bool will);
    void on_do(std::uint8_t option, bool do_it);
    bool on_subnegotiation();
    bool on_iac(std::uint8_t byte);
    bool accepts_local(std::uint8_t option) const;
    static bool accepts_remote(std::uint8_t option);

    State state_ = State::kData;
    std::uint8_t verb_ = 0;
    bool com_port_ = false;
    std::array<std::uint8_t, 256> local_{};
    std::array<std::uint8_t, 256> remote_{};
    std::array<std::uint8_t, kSubnegotiationSize> sub_{};
    std::size_t sub_length_ = 0;
    std::array<std::uint8_t, kQueueSize> queue_{};
    std::size_t queue_length_ = 0;
    std::array<bool, kComPortCommands> answered_{};
    std::array<std::uint32_t, kComPortCommands> answers_{};
    std::array<std::uint32_t, kComPortCommands> answer_counts_{};
};

}  // namespace tavrin::serial::net::telnet
