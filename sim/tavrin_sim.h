/**
 * @file tavrin_sim.h
 * @brief The simulated micro-ohmmeter: protocol engine, line server and shared options.
 *
 * Three layers, usable one by one:
 * - Meter: the protocol engine of one meter. Pure: no I/O, no clock, no threads. Feed it the
 *   bytes the host sends, one at a time; it answers with what to send back and how long after
 *   the host's last byte.
 * - Line: several meters on one line; every byte reaches every meter and only the addressed one
 *   replies.
 * - Server: a Line served over a file descriptor (a pseudo-terminal it creates, or one handed
 *   in such as a TCP connection) in a background thread, with pacing at a baud rate, statistics
 *   and run-time changes.
 *
 * add_options() and run() give the program tavrin-sim and the tool's `tavrin sim` one set of
 * options and one implementation.
 */
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace tavrin::sim {

/** @name Control characters of the block protocol */
/** @{ */
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kEot = 0x04;
inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
/** @} */

/** The value a fetch answers for an open circuit or an overload. */
inline constexpr double kOverload = 9.9e37;

/** Block check character of a text that already ends in ETX: XOR of all bytes, OR 0x80. */
std::uint8_t block_check(std::string_view text_with_etx);

/** One of the meter's eight measuring ranges (numbers 1..8). */
struct RangeInfo {
    std::string_view text;       ///< the range text, e.g. "20MOHM" (M means milli)
    double upper_ohms;           ///< largest value the range holds, in ohms
    std::string_view unit_mark;  ///< unit mark of a fetch answer in this range: MOHM, OHM, KOHM
    double unit_ohms;            ///< ohms per unit of the unit mark (0.001, 1, 1000)
    int decimals;                ///< decimals of a fetch answer with unit mark
};

inline constexpr int kFirstRange = 1;
inline constexpr int kLastRange = 8;

/** The range with number 1..8; any other number gives range 8. */
const RangeInfo& range_info(int number);
/** The range number of a range text (letter case ignored), or 0 when none matches. */
int range_from_text(std::string_view text);
/** Auto range: the smallest range that holds |ohms|, or 8 when none does. */
int auto_range(double ohms);
/** True when |ohms| lies above the upper bound of the range (or is an open circuit). */
bool over_range(double ohms, int range);
/**
 * The text of a fetch answer without its CR LF. With unit mark: the value in the range's unit
 * with its unit mark ("12.3450MOHM"); without: ohms as "%.6E" ("1.234500E-02"). An open circuit
 * or a value above the range gives 9.9E37 (with "OHM" as its mark when marks are on).
 */
std::string format_fetch(double ohms, int range, bool unit_mark);

/** A meter's address pair, 0..15 each. */
struct Address {
    int group = 0;
    int device = 0;
    friend bool operator==(const Address&, const Address&) = default;
};

/** Parses "G:D" (each a decimal 0..15 or one hex digit); nullopt when malformed. */
std::optional<Address> parse_address(std::string_view text);

/**
 * When a fault fires. Each occasion (a frame, a block, a byte, depending on the fault) first
 * passes `skip` occasions untouched, then fires on each of the next `count` occasions, and after
 * that fires with probability `rate`.
 */
struct Fault {
    double rate = 0.0;  ///< probability per occasion, 0..1
    long count = 0;     ///< occasions that fire for certain, after the skipped ones
    long skip = 0;      ///< occasions to let pass before the fault may fire
    bool active() const { return rate > 0.0 || count > 0; }
};

/** How a corrupted answer block is damaged. */
enum class Corruption {
    kLow7,      ///< flip one of the low seven bits of one text byte: the check always sees it
    kTwoBytes,  ///< flip the same bit (0..6) in two text bytes: the check cannot see it
    kBit7,      ///< flip bit 7 of one text byte: the check cannot see it
};

/** The kinds of fault, as indices of FaultCounts. */
enum class FaultKind : std::size_t {
    kNak,       ///< a good text frame answered NAK (and not executed)
    kRefuse,    ///< a text frame answered EOT (and not executed)
    kSilent,    ///< an addressed frame ignored (each frame of a silence counts)
    kCorrupt,   ///< an answer block sent damaged
    kDrop,      ///< a byte left out
    kNoEot,     ///< the trailing EOT after the host's ACK left out
    kGarbage,   ///< garbage sent instead of a reply
    kOverlong,  ///< an answer block with more than 255 text bytes sent instead
    kDelay,     ///< a reply delayed beyond the turnaround
    kHangup,    ///< the line closed in the middle of an answer block
    kCount
};
inline constexpr std::size_t kFaultKinds = static_cast<std::size_t>(FaultKind::kCount);
using FaultCounts = std::array<std::uint64_t, kFaultKinds>;
/** Short name of a fault kind ("nak", "corrupt", ...). */
std::string_view fault_name(FaultKind kind);

/** Every fault the simulator can inject; all off by default. */
struct Faults {
    Fault nak;               ///< per good text frame
    Fault refuse;            ///< per text frame
    Fault silent;            ///< per addressed frame: start a silence
    long silent_frames = 0;  ///< addressed frames a silence lasts; 0: for good
    Fault corrupt;           ///< per answer block sent (also a repeated one)
    Corruption corrupt_mode = Corruption::kLow7;
    Fault drop;      ///< per byte sent
    Fault no_eot;    ///< per trailing EOT
    Fault garbage;   ///< per reply (to a text frame, a poll or the host's ACK/NAK)
    Fault overlong;  ///< per answer block
    std::size_t overlong_length = 300;  ///< text bytes of an over-long answer
    Fault delay;                        ///< per reply
    std::chrono::microseconds delay_time{std::chrono::milliseconds(100)};  ///< extra delay
    Fault hangup;  ///< per answer block: the server closes the line after half of it
};

/** What one meter measures and how it reports it. */
struct MeterModel {
    double resistance = 0.012345;  ///< ohms; infinity or >= 9.9e37: open circuit
    double drift = 0.0;            ///< relative change of the resistance per second
    double noise = 0.0;            ///< relative standard deviation of each reading
    int range = 0;                 ///< 0: auto range, else the fixed range 1..8
    bool unit_mark = true;         ///< fetch answers carry a unit mark
    std::string identity;          ///< the answer to *IDN? (without CR LF); empty: the default
};

/** Everything the simulator can be told (the options of tavrin-sim and `tavrin sim`). */
struct Options {
    std::vector<Address> addresses{Address{}};  ///< one meter per address, default 0:0
    std::vector<double> resistances;  ///< per meter in address order; the last one repeats;
                                      ///< empty: MeterModel's default
    MeterModel model;                 ///< drift, noise, range, unit mark for every meter
    bool block_check = true;
    Faults faults;           ///< applied by every meter on the line
    std::uint64_t seed = 1;  ///< seed of the fault and noise generators
    /** run(): a new seed for this run (printed) instead of `seed`; --seed turns it off. */
    bool fresh_seed = false;
    int baud = 0;  ///< pacing: each byte takes 10 bits at this rate; 0: unpaced
    std::chrono::microseconds turnaround{0};  ///< from the host's last byte to the reply
    /**
     * A USB serial adapter's latency timer: the meter's bytes are held from the first one
     * received until this time has passed (or 62 are waiting) and then reach the host together.
     * 0: every byte reaches the host as it crosses the wire.
     */
    std::chrono::microseconds latency{0};
    bool verbose = false;  ///< print the dialogue byte by byte on stderr
    std::string link;      ///< make this symlink to the pty (run() and Server)
    int listen_port = 0;   ///< run(): serve raw TCP on 127.0.0.1:PORT instead of a pty
    std::string program = "tavrin-sim";  ///< run(): the name its messages on stderr start with

    /** The model of meter i: `model` with the i-th resistance. */
    MeterModel model_of(std::size_t i) const;
};

/**
 * Adds every simulator option to app, bound to opts (which must outlive app's parsing). Each run
 * of the program gets a new seed unless --seed names one: opts.fresh_seed is set here.
 */
void add_options(CLI::App& app, Options& opts);
/** A seed that differs from run to run (32 bits of the random device, else the clock). */
std::uint64_t new_seed();
/**
 * Runs the simulator from parsed options until SIGINT or SIGTERM: creates the pty (or listens
 * on TCP), prints its path on stdout, serves it. Returns the process exit status.
 */
int run(const Options& opts);

/** The protocol engine of one meter. */
class Meter {
  public:
    /** What to send back, and when: `delay` after the host's byte that caused it. */
    struct Reply {
        std::string bytes;
        std::chrono::microseconds delay{0};
        bool hangup = false;  ///< close the line after these bytes
    };

    Meter(Address address, const MeterModel& model, bool block_check, const Faults& faults = {},
          std::uint64_t seed = 1, std::chrono::microseconds turnaround = {});

    /** Takes one byte from the line; returns the reply when the byte completes something. */
    std::optional<Reply> feed(std::uint8_t byte);
    /** Feeds every byte; returns all replies' bytes concatenated (delays ignored). */
    std::string feed(std::string_view bytes);

    /** Model time in seconds since start (drives the drift). */
    void set_time(double seconds) { time_ = seconds; }

    Address address() const { return address_; }
    const MeterModel& model() const { return model_; }
    void set_resistance(double ohms) { model_.resistance = ohms; }
    /** 0: auto range, 1..8: fixed range. */
    void set_range(int range) { model_.range = range; }
    void set_unit_mark(bool on) { model_.unit_mark = on; }
    void set_model(const MeterModel& model) { model_ = model; }
    bool block_check() const { return block_check_; }
    void set_block_check(bool on) { block_check_ = on; }
    const Faults& faults() const { return faults_; }
    /** Replaces the faults; their skip and count start afresh. */
    void set_faults(const Faults& faults);
    void set_turnaround(std::chrono::microseconds t) { turnaround_ = t; }

    /** The resistance the model shows now (drift applied, no noise). */
    double resistance_now() const;
    /** The range in use now: the fixed one, or the auto range of resistance_now(). */
    int current_range() const;
    bool measuring() const { return measuring_; }
    /** The answer text waiting for a poll (with CR LF), if any. */
    const std::optional<std::string>& queued_answer() const { return answer_; }
    /** The last 1000 texts executed (without their line feed), oldest first. */
    const std::vector<std::string>& executed() const { return executed_; }
    /** Faults injected so far, per kind. */
    const FaultCounts& injected() const { return injected_; }

    /** Executes one SCPI text (no line feed); returns its answer (with CR LF) if it has one. */
    std::optional<std::string> execute(std::string_view text);

  private:
    struct Scpi;  // the command table, in scpi.cpp
    enum class State { kIdle, kHeader, kText, kCheck };
    struct FaultState {
        long skipped = 0;
        long fired = 0;
    };

    std::optional<Reply> header_complete(std::uint8_t byte);
    bool addressed() const;
    bool silenced();
    std::optional<Reply> frame_complete_text(bool check_ok);
    std::optional<Reply> frame_complete_poll();
    std::optional<Reply> host_ack(std::uint8_t byte);
    std::optional<Reply> block_reply();
    void corrupt(std::string& block, std::size_t text_size);
    Reply reply(std::string bytes);
    std::string garbage();
    bool fires(FaultKind kind);
    double reading();

    Address address_;
    MeterModel model_;
    bool block_check_;
    Faults faults_;
    std::chrono::microseconds turnaround_;
    std::mt19937_64 rng_;
    double time_ = 0.0;

    State state_ = State::kIdle;
    std::string header_;
    std::string text_;
    bool awaiting_ack_ = false;
    long silence_left_ = 0;  // frames still to ignore; -1: for good
    bool measuring_ = false;
    int initial_range_ = 0;            // what *RST restores
    std::vector<std::string> errors_;  // the SCPI error queue, oldest first
    std::optional<std::string> answer_;
    std::vector<std::string> executed_;
    std::array<FaultState, kFaultKinds> fault_state_{};
    FaultCounts injected_{};
};

/** Several meters on one line; bytes go to all, the addressed meter replies. */
class Line {
  public:
    /** Meters for every address of opts, each with its model and its own seed. */
    explicit Line(const Options& opts);
    Line() = default;

    void add(Meter meter) { meters_.push_back(std::move(meter)); }
    std::size_t size() const { return meters_.size(); }
    Meter& meter(std::size_t i) { return meters_.at(i); }
    const Meter& meter(std::size_t i) const { return meters_.at(i); }
    /** The meter with this address, or nullptr. */
    Meter* find(Address address);

    std::vector<Meter::Reply> feed(std::uint8_t byte);
    void set_time(double seconds);
    /** Faults injected by all meters together. */
    FaultCounts injected() const;

  private:
    std::vector<Meter> meters_;
};

/** Traffic counters of a Server. */
struct Stats {
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    double wire_seconds_received = 0.0;  ///< bytes_received * 10 / baud (0 when unpaced)
    double wire_seconds_sent = 0.0;      ///< bytes_sent * 10 / baud (0 when unpaced)
    FaultCounts faults{};                ///< faults injected, per kind
};

/** One line of the verbose dialogue: direction, hex and control characters by name. */
std::string describe_bytes(std::string_view direction, std::string_view bytes);

/**
 * Serves a Line over a file descriptor in a background thread. Its transport is a pty it
 * creates (raw mode, path(), optional symlink Options::link), or an fd handed in (e.g. a TCP
 * connection or one end of a socketpair). Methods may be called from any thread.
 */
class Server {
  public:
    /** A server for a new pseudo-terminal, created by start(). */
    explicit Server(const Options& opts);
    /** A server for an already-open fd, which it takes over and closes. */
    Server(const Options& opts, int fd);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /**
     * Creates the pty (unless serving a given fd) and starts serving. After stop() or a closed
     * line, start() serves a new pty (its path may differ; the symlink follows).
     * Throws std::system_error when the pty cannot be made.
     */
    void start();
    /** Stops serving and closes the line; idempotent. */
    void stop();
    /** True while the serving thread runs (false after stop(), a hang-up or the peer's close). */
    bool running() const;

    /** The slave path of the pty ("/dev/pts/N"); empty when serving a given fd. */
    std::string path() const;

    /** Closes the simulator's side of the line now: the device vanishes. */
    void close_line();
    /** Closes the line after half of the next answer block has gone out. */
    void hangup_mid_answer();

    void set_resistance(double ohms, std::size_t meter = 0);
    /** 0: auto range, 1..8: fixed range. */
    void set_range(int range, std::size_t meter = 0);
    void set_unit_mark(bool on, std::size_t meter = 0);
    void set_block_check(bool on);
    /** Replaces the faults of every meter. */
    void set_faults(const Faults& faults);
    /** Pacing baud rate; 0: unpaced. */
    void set_baud(int baud);
    /** Runs fn on meter i under the server's lock (for anything not covered above). */
    void with_meter(std::size_t i, const std::function<void(Meter&)>& fn);

    Stats stats() const;
    void reset_stats();
    /** Receives each line of the dialogue (as -v prints it); set before start(). */
    void set_log(std::function<void(std::string_view)> log);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::sim
