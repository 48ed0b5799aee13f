// The simulator's command-line options (shared by tavrin-sim and the tool's `tavrin sim`) and
// running it until a signal comes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "tavrin_sim.h"

namespace tavrin::sim {
namespace {

// Declares the command-line options, which write straight into an Options object, and serves the
// simulated line until a signal ends it. run() picks a seed, blocks the ending signals and then
// chooses TCP if a port was given, or a pseudo-terminal otherwise. Both ways announce the endpoint
// on stdout, leave the traffic to a Server and wait for a signal themselves. At the end they stop
// the server, print the byte and fault totals and return the exit status.
std::chrono::microseconds from_ms(double ms) {
    return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(ms * 1000.0)));
}

// The three spellings listed are the only way to an open circuit. std::stod would also read
// "infinity" or "nan", but the finite test rejects them.
double parse_resistance(const std::string& text) {
    if (text == "open" || text == "OPEN" || text == "inf") {
        return std::numeric_limits<double>::infinity();
    }
    std::size_t used = 0;
    double v = 0.0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        // Text that is no number, or one too large such as 1e999, makes stod throw; 0 sends both
        // to the common error below.
        used = 0;
    }
    // Comparing used with the full length catches trailing text: "12x" converts two characters of
    // three and is refused. The ValidationError is a ParseError to CLI11, so it surfaces from the
    // caller's parse like other bad arguments.
    if (used == 0 || used != text.size() || !std::isfinite(v)) {
        throw CLI::ValidationError("--resistance", "not a number of ohms: " + text);
    }
    return v;
}

// occasion: singular and plural, as in "reply|replies".
void add_fault(CLI::App& app, const std::string& name, Fault& f, const std::string& occasions,
               const std::string& what) {
    // "reply|replies" splits into "reply" and "replies". Without a bar both become the whole text,
    // because npos + 1 wraps to 0.
    const std::string occasion = occasions.substr(0, occasions.find('|'));
    const std::string plural = occasions.substr(occasions.find('|') + 1);
    // CLI11 groups options in the help by this text, so it must stay equal to the group in
    // add_fault_options; otherwise the faults fall under two headings.
    const std::string group = "Faults (rate: probability per occasion; count: certain hits)";
    app.add_option("--" + name + "-rate", f.rate, what + ", with this probability per " + occasion)
        ->check(CLI::Range(0.0, 1.0))
        ->group(group);
    app.add_option("--" + name + "-count", f.count,
                   what + ", on this many " + plural + " for certain (after the skipped ones)")
        ->check(CLI::NonNegativeNumber)
        ->group(group);
    app.add_option("--" + name + "-skip", f.skip,
                   plural + " to let pass untouched before --" + name + " may fire")
        ->check(CLI::NonNegativeNumber)
        ->group(group);
}

// The callbacks keep a reference to opts and run during parsing, so opts has to live until that is
// done.
void add_meter_options(CLI::App& app, Options& opts) {
    const std::string group = "Meters";
    app.add_option_function<std::vector<std::string>>(
           "-a,--address",
           [&opts](const std::vector<std::string>& v) {
               // The addresses given replace the default one instead of adding to it.
               opts.addresses.clear();
               for (const std::string& text : v) {
                   const auto a = parse_address(text);
                   if (!a)
                       throw CLI::ValidationError("--address", "want G:D (0..15 each): " + text);
                   opts.addresses.push_back(*a);
               }
           },
           "address pair G:D of a meter on the line (group and device, 0..15 each, decimal or "
           "one hex digit); repeat for several meters (default 0:0)")
        ->delimiter(',')
        ->type_name("G:D")
        ->group(group);
    app.add_option_function<std::vector<std::string>>(
           "-r,--resistance",
           [&opts](const std::vector<std::string>& v) {
               // Position is what ties a value to a meter: model_of() looks up the i-th resistance
               // for the i-th address.
               opts.resistances.clear();
               for (const std::string& text : v)
                   opts.resistances.push_back(parse_resistance(text));
           },
           "resistance in ohms each meter measures, in the order of --address (the last one "
           "repeats); 'open' for an open circuit (default 0.012345)")
        ->delimiter(',')
        ->type_name("OHMS")
        ->group(group);
    app.add_option("--drift", opts.model.drift, "relative change of the resistance per second")
        ->type_name("REL")
        ->group(group);
    app.add_option("--noise", opts.model.noise,
                   "relative standard deviation of each reading (gaussian)")
        ->check(CLI::NonNegativeNumber)
        ->type_name("REL")
        ->group(group);
    app.add_option("--idn", opts.model.identity,
                   "the answer to *IDN? (a long one tries a host's answer buffer)")
        ->type_name("TEXT")
        ->group(group);
    app.add_option_function<std::string>(
           "--range",
           [&opts](const std::string& text) {
               // Auto has to be recognised first: it is stored as 0, the same value
               // range_from_text returns for an unknown name.
               if (text == "auto" || text == "AUTO") {
                   opts.model.range = 0;
                   return;
               }
               const int r = range_from_text(text);
               if (r == 0) throw CLI::ValidationError("--range", "unknown range: " + text);
               opts.model.range = r;
           },
           "initial range (also after *RST): auto (the smallest range that holds the value), "
           "or 20MOHM 200MOHM 2OHM 20OHM 200OHM 2KOHM 20KOHM 200KOHM (M is milli)")
        ->type_name("RANGE")
        ->group(group);
    app.add_flag_function(
           "--no-unit-mark", [&opts](std::int64_t) { opts.model.unit_mark = false; },
           "fetch answers give ohms as a plain number (1.234500E-02) instead of the value in "
           "the range's unit with its mark (12.3450MOHM)")
        ->group(group);
}

void add_line_options(CLI::App& app, Options& opts) {
    const std::string group = "Line";
    app.add_flag_function(
           "--no-block-check", [&opts](std::int64_t) { opts.block_check = false; },
           "frames carry no block check character (the host's blockCheck 0)")
        ->group(group);
    // At 9600 baud, for example, ten bits make one byte last about 1.04 ms.
    app.add_option("--baud", opts.baud,
                   "pace the line: each byte takes its wire time at this rate, 10 bits a byte "
                   "(8N1), both ways; 0: unpaced")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber)
        ->group(group);
    app.add_option_function<double>(
           "--turnaround-ms", [&opts](double ms) { opts.turnaround = from_ms(ms); },
           "time from the host's last byte to the meter's reply")
        ->check(CLI::NonNegativeNumber)
        ->type_name("MS")
        ->group(group);
    app.add_option_function<double>(
           "--latency-ms", [&opts](double ms) { opts.latency = from_ms(ms); },
           "hold the meter's bytes as a USB adapter's latency timer does: from the first held "
           "byte for this long (or until 62 are held), then pass them on together (16 is the "
           "common default, 1 the low-latency setting); 0: off")
        ->check(CLI::NonNegativeNumber)
        ->type_name("MS")
        ->group(group);
    app.add_option("--link", opts.link, "make this symlink to the pty (replaced if it is one)")
        ->type_name("PATH")
        ->group(group);
    // Port 0 is excluded, which leaves it free to mean "no TCP" in run().
    app.add_option("--listen", opts.listen_port,
                   "serve raw TCP on 127.0.0.1:PORT instead of a pty (one client at a time; a "
                   "new one replaces the old)")
        ->check(CLI::Range(1, 65535))
        ->type_name("PORT")
        ->group(group);
    app.add_option_function<std::uint64_t>(
           "--seed",
           [&opts](std::uint64_t seed) {
               opts.seed = seed;
               // A separate flag records that a seed was given, so that each number, 0 included,
               // can be asked for.
               opts.fresh_seed = false;
           },
           "seed of the fault and noise generators (default: a new one each run; the first line "
           "on stderr names it, so that --seed repeats a run)")
        ->type_name("N")
        ->group(group);
    app.add_flag("-v,--verbose", opts.verbose,
                 "print the dialogue on stderr, byte by byte: time, direction, hex, control "
                 "characters by name")
        ->group(group);
}

void add_fault_options(CLI::App& app, Options& opts) {
    Faults& f = opts.faults;
    const std::string group = "Faults (rate: probability per occasion; count: certain hits)";
    add_fault(app, "nak", f.nak, "good text frame|good text frames",
              "answer NAK to a good text frame");
    add_fault(app, "refuse", f.refuse, "text frame|text frames", "refuse a text frame with EOT");
    add_fault(app, "silent", f.silent, "addressed frame|addressed frames", "fall silent");
    // The 0 is turned into an endless silence by Meter::silenced(). The frame that sets the
    // silence off is counted among the frames it lasts.
    app.add_option("--silent-frames", f.silent_frames,
                   "addressed frames a silence lasts; 0: for good")
        ->check(CLI::NonNegativeNumber)
        ->group(group);
    add_fault(app, "corrupt", f.corrupt, "answer block|answer blocks", "corrupt the answer block");
    app.add_option_function<std::string>(
           "--corrupt-mode",
           [&f](const std::string& m) {
               // The last branch stands for "low7" alone, since IsMember refuses other words
               // before this callback runs. A new mode needs an entry in both places.
               f.corrupt_mode = m == "two"    ? Corruption::kTwoBytes
                                : m == "bit7" ? Corruption::kBit7
                                              : Corruption::kLow7;
           },
           "low7: flip one of the low seven bits of one text byte (the block check always sees "
           "it); two: flip the same bit in two text bytes, bit7: flip bit 7 of one (it cannot)")
        ->check(CLI::IsMember({"low7", "two", "bit7"}))
        ->group(group);
    add_fault(app, "drop", f.drop, "byte sent|bytes sent", "leave out a byte");
    add_fault(app, "no-eot", f.no_eot, "acknowledged answer|acknowledged answers",
              "leave out the trailing EOT");
    add_fault(app, "garbage", f.garbage, "reply|replies",
              "send 1..8 random bytes (printable or high, never a control character) instead");
    add_fault(app, "overlong", f.overlong, "answer block|answer blocks",
              "send an answer of --overlong-length text bytes");
    // The length counts the closing CR LF but not STX, ETX or the check character.
    app.add_option("--overlong-length", f.overlong_length, "text bytes of an over-long answer")
        ->capture_default_str()
        ->check(CLI::Range(256, 4096))
        ->group(group);
    add_fault(app, "delay", f.delay, "reply|replies", "delay the reply by --delay-ms");
    app.add_option_function<double>(
           "--delay-ms", [&f](double ms) { f.delay_time = from_ms(ms); },
           "extra turnaround of a delayed reply (default 100)")
        ->check(CLI::NonNegativeNumber)
        ->type_name("MS")
        ->group(group);
    add_fault(app, "hangup", f.hangup, "answer block|answer blocks",
              "close the line after half of the answer block (the device vanishes; the "
              "simulator then ends)");
}

// Only faults that struck are listed, each with a leading space: two NAKs and one dropped byte
// read "faults: nak 2 drop 1".
void print_summary(const Options& opts, const Stats& s) {
    std::string faults;
    for (std::size_t k = 0; k < kFaultKinds; ++k) {
        if (s.faults[k] == 0) continue;
        faults += ' ';
        faults += fault_name(static_cast<FaultKind>(k));
        faults += ' ';
        faults += std::to_string(s.faults[k]);
    }
    std::fprintf(stderr, "%s: received %llu bytes, sent %llu; faults:%s\n", opts.program.c_str(),
                 static_cast<unsigned long long>(s.bytes_received),
                 static_cast<unsigned long long>(s.bytes_sent),
                 faults.empty() ? " none" : faults.c_str());
}

// Lists the addresses in decimal whichever way they were typed, so a:3 appears as 10:3.
std::string meters_text(const Options& opts) {
    std::string text;
    for (const Address& a : opts.addresses) {
        if (!text.empty()) text += ", ";
        text += std::to_string(a.group) + ":" + std::to_string(a.device);
    }
    return text;
}

// Returns 0 after a signal, 1 when the server cannot start and 3 when it stopped by itself. The
// signals must already be blocked, or they would not wait for sigtimedwait.
int serve_pty(const Options& opts, const sigset_t& signals) {
    Server server(opts);
    try {
        server.start();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "%s: %s\n", opts.program.c_str(), e.what());
        return 1;
    }
    std::printf("%s\n", server.path().c_str());
    // Stdout is fully buffered when it is a pipe, so a script waiting for the path would not get
    // it without the flush.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: meter %s on %s%s%s; seed %llu; Ctrl-C ends\n", opts.program.c_str(),
                 meters_text(opts).c_str(), server.path().c_str(),
                 opts.link.empty() ? "" : ", link ", opts.link.c_str(),
                 static_cast<unsigned long long>(opts.seed));
    // The tick bounds how long the loop takes to notice that the server has ended: about 200 ms.
    const timespec tick{0, 200'000'000};
    while (server.running()) {
        // A timeout gives -1, which just leads to the next look at running().
        if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
    }
    // Must be read before stop(), after which it could no longer tell a server that ended by
    // itself from one stopped here.
    const bool vanished = !server.running();
    server.stop();
    print_summary(opts, server.stats());
    return vanished ? 3 : 0;
}

// Returns a listening socket that the caller closes, or -1. It is bound to the loopback address,
// so other machines cannot connect.
int listen_socket(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int one = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Serves one client after another, each with a Server of its own built from the same options.
// total gathers the figures of the finished ones for the summary.
int serve_tcp(const Options& opts, const sigset_t& signals) {
    const int listener = listen_socket(opts.listen_port);
    if (listener < 0) {
        std::fprintf(stderr, "%s: listen on 127.0.0.1:%d: %s\n", opts.program.c_str(),
                     opts.listen_port, std::strerror(errno));
        return 1;
    }
    // Makes a pending signal readable as a descriptor, so one poll can wait for both a client and
    // the end. This also depends on the signals being blocked.
    const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);
    std::printf("tcp://127.0.0.1:%d\n", opts.listen_port);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: meter %s on tcp://127.0.0.1:%d; seed %llu; Ctrl-C ends\n",
                 opts.program.c_str(), meters_text(opts).c_str(), opts.listen_port,
                 static_cast<unsigned long long>(opts.seed));
    std::unique_ptr<Server> server;
    Stats total;
    // Stops the current server, if there is one, and adds its figures to total. They have to be
    // read after stop() and before reset() destroys the server.
    auto retire = [&] {
        if (!server) return;
        server->stop();
        const Stats s = server->stats();
        total.bytes_received += s.bytes_received;
        total.bytes_sent += s.bytes_sent;
        for (std::size_t k = 0; k < kFaultKinds; ++k)
            total.faults[k] += s.faults[k];
        server.reset();
    };
    for (;;) {
        std::array<pollfd, 2> fds{{{listener, POLLIN, 0}, {sigfd, POLLIN, 0}}};
        // An interrupted poll falls through with revents still 0 from the initialiser, and the
        // tests below start another round.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        // Looked at before the listener, so a signal wins over a client that connects at the same
        // moment.
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        // Replies are often a single byte; without this, Nagle's algorithm could hold them back
        // and blur the simulated timing.
        const int one = 1;
        (void)setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The old client is dropped only once a new one has been accepted, and its server has
        // stopped before the next is created.
        retire();
        server = std::make_unique<Server>(opts, conn);
        server->start();
    }
    // The last client's figures enter total here; before the summary there is no other place for
    // them.
    retire();
    ::close(listener);
    if (sigfd >= 0) ::close(sigfd);
    print_summary(opts, total);
    return 0;
}

}  // namespace

void add_options(CLI::App& app, Options& opts) {
    // Set before the options are declared, so that only the --seed callback, which runs later
    // during parsing, clears it.
    opts.fresh_seed = true;
    add_meter_options(app, opts);
    add_line_options(app, opts);
    add_fault_options(app, opts);
}

// std::random_device may throw when it has no source to read; the clock then supplies a value that
// still differs between runs.
std::uint64_t new_seed() {
    try {
        // 32 bits: short enough to type back in as --seed.
        std::random_device device;
        return device();
    } catch (const std::exception&) {
        return static_cast<std::uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
    }
}

int run(const Options& given) {
    // Works on a copy, since the chosen seed is written into it and the caller's options are
    // const.
    Options opts = given;
    // The seed is settled before serving starts because the start line prints it, and TCP mode
    // uses the same one for each client.
    if (opts.fresh_seed) opts.seed = new_seed();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigset_t old;
    // Blocked before any thread starts, so the serving threads never take them.
    pthread_sigmask(SIG_BLOCK, &signals, &old);
    const int rc = opts.listen_port > 0 ? serve_tcp(opts, signals) : serve_pty(opts, signals);
    // Puts back the caller's signal mask, which matters when this runs inside a larger tool that
    // goes on afterwards.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

}  // namespace tavrin::sim
