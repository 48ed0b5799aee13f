// The hostile meters and networks as figures: each case through the driver's exported functions
// against a meter or a server this program plays on the loopback address, with the code it
// gives and the time it takes. It prints the table that the documentation quotes, and fails
// (exit 1, the row marked) when a case gives another code or outlasts its bound: the bounds are
// the time-outs and open budgets the driver promises, with room for a loaded machine.
//   tavrin_hostile_cases
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "com_port_peer.h"
#include "loopback.h"
#include "serial/network_socket.h"
#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "wire.h"

namespace {

namespace net = tavrin::serial::net;
namespace wire = tavrin::test::wire;
using tavrin::test::Clock;
using tavrin::test::ScriptedServer;
using tavrin::test::seconds_since;

constexpr int kPort = 1;
// Room above a bound for a loaded machine; an exchange that is not waited out ends within this.
constexpr double kMargin = 1.0;
constexpr double kExchangeBound = kMargin;
using Answers = std::function<std::string(std::string_view query)>;

// A meter on a raw TCP connection: it acknowledges every text frame, answers each poll with
// answer_of(the last query) in a block, and sends EOT after the host's ACK.
class FakeMeter {
  public:
    FakeMeter(Answers answer_of, bool block_check) : answer_of_(std::move(answer_of)) {
        server_ = std::make_unique<ScriptedServer>(
            [this, block_check](int fd) { serve(fd, block_check); }, 8);
    }
    ~FakeMeter() { stop_ = true; }
    std::string url() const { return server_->url("tcp"); }

  private:
    void serve(int fd, bool block_check) {
        std::string in;
        std::string query;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;  // the host closed the connection
            in.append(chunk, static_cast<std::size_t>(n));
            while (step(fd, in, query, block_check)) {
            }
        }
    }
    // Takes one complete thing the host sent off the front of in; false when none is complete.
    bool step(int fd, std::string& in, std::string& query, bool block_check) {
        if (in.empty()) return false;
        if (in[0] == ACK || in[0] == NAK) {
            in.erase(0, 1);
            tavrin::test::write_all(fd, std::string(1, EOT));
            return true;
        }
        if (in[0] != EOT) {
            in.erase(0, 1);
            return true;
        }
        if (in.size() < 8) return false;
        if (in.compare(5, 2, "po") == 0) {
            in.erase(0, 8);
            tavrin::test::write_all(fd, wire::block(answer_of_(query), block_check));
            return true;
        }
        const std::size_t etx = in.find(static_cast<char>(ETX), 8);
        if (etx == std::string::npos || in.size() < etx + (block_check ? 2 : 1)) return false;
        query = in.substr(8, etx - 9);  // without the line feed
        in.erase(0, etx + (block_check ? 2 : 1));
        tavrin::test::write_all(fd, std::string(1, ACK));
        return true;
    }

    Answers answer_of_;
    std::atomic<bool> stop_ = false;
    std::unique_ptr<ScriptedServer> server_;
};

// A meter that measures and answers "fetch?" with the given text.
Answers fetching(std::string fetched) {
    return [fetched](std::string_view query) {
        if (query == "STAT:OPER:COND?") return std::string("16\r\n");
        if (query == "STAT:QUES:COND?") return std::string("0\r\n");
        if (query == "fetch?") return fetched + "\r\n";
        if (query == ":SENS:RES:RANG?") return std::string("20MOHM\r\n");
        return std::string("TAVRIN,FAKE\r\n");
    };
}

int g_failures = 0;

// A row of the table; expected is the code the case must give, and bound the seconds it may take.
void row(const std::string& number, const std::string& what, int code, double seconds, int expected,
         double bound) {
    const bool kept = code == expected && seconds <= bound;
    char missed[96] = "";
    if (!kept)
        std::snprintf(missed, sizeof missed, "  <- expected %d within %.1f s", expected, bound);
    std::printf("| %s | %s | %d | %.3f s |%s\n", number.c_str(), what.c_str(), code, seconds,
                missed);
    std::fflush(stdout);
    if (!kept) ++g_failures;
}

int init(const std::string& device, double timeout, int block_check = 1) {
    tavrin_serial_set_device(kPort, device.c_str());
    int id = 0;
    const int rc = tavrin_init(kPort, 9600, timeout, block_check, 1, 2, 0, &id);
    return rc == 0 ? id : rc;
}

void read_case(const char* number, const char* what, const std::string& fetched, int expected,
               int block_check = 1) {
    const FakeMeter meter(fetching(fetched), block_check == 1);
    const int id = init(meter.url(), 1.0, block_check);
    double value = -1.0;
    char unit[8] = "";
    const auto start = Clock::now();
    const int rc = id > 0 ? tavrin_meas_read(id, &value, unit) : id;
    row(number, what, rc, seconds_since(start), expected, kExchangeBound);
    if (id > 0) tavrin_close(id);
}

void answer_cases() {
    read_case("1", "fetch `-1e999`", "-1e999", TAVRIN_ERR_BAD_ANSWER);
    read_case("1", "fetch `1e999OHM` (0.0 OHM written)", "1e999OHM", TAVRIN_ERR_OVERRANGE);
    read_case("1", "fetch `1.8e308OHM` (0.0 OHM written)", "1.8e308OHM", TAVRIN_ERR_OVERRANGE);
    read_case("2", "fetch `12.3<NUL>OHM`, check on", std::string("12.3\0OHM", 8),
              TAVRIN_ERR_BAD_ANSWER);
    read_case("2", "fetch `12.3<NUL>OHM`, check off", std::string("12.3\0OHM", 8),
              TAVRIN_ERR_BAD_ANSWER, 0);
    read_case("3", "fetch `12.3UOHM`", "12.3UOHM", TAVRIN_ERR_BAD_ANSWER);
    read_case("3", "fetch `12.3 GOHM`", "12.3 GOHM", TAVRIN_ERR_BAD_ANSWER);
    read_case("3", "fetch `12.3 mohm`", "12.3 mohm", TAVRIN_ERR_BAD_ANSWER);

    const FakeMeter meter(
        [](std::string_view query) {
            return query == "LONG?" ? std::string(5000, 'z') : std::string("OK\r\n");
        },
        true);
    const int id = init(meter.url(), 1.0);
    char answer[MAX_BYTE] = "";
    auto start = Clock::now();
    int rc = tavrin_receive_scpi(id, const_cast<char*>("LONG?"), answer);
    // A meter that babbles without ETX: the answer is cut off at the buffer, not waited out.
    row("4", "a 5000-byte answer", rc, seconds_since(start), TAVRIN_ERR_BAD_ANSWER, kExchangeBound);
    start = Clock::now();
    rc = tavrin_receive_scpi(id, const_cast<char*>("*IDN?"), answer);
    row("4", "the next, healthy exchange", rc, seconds_since(start), 0, kExchangeBound);
    tavrin_close(id);
}

void name_cases() {
    const std::string long_name(600, 'x');
    setenv("TAVRIN_COM1", long_name.c_str(), 1);
    tavrin_serial_set_device(kPort, nullptr);
    int id = 0;
    auto start = Clock::now();
    int rc = tavrin_init(kPort, 9600, 1.0, 1, 1, 2, 0, &id);
    row("5", "TAVRIN_COM1 of 600 characters", rc, seconds_since(start), TAVRIN_SERIAL_BAD_NAME,
        kExchangeBound);
    unsetenv("TAVRIN_COM1");

    ScriptedServer server([](int fd) { tavrin::test::read_some(fd, 1, 1.0); });
    start = Clock::now();
    rc = init("TCP://127.0.0.1:" + std::to_string(server.port()), 1.0);
    row("6", "`TCP://127.0.0.1:PORT`", rc > 0 ? 0 : rc, seconds_since(start), 0, kExchangeBound);
    if (rc > 0) tavrin_close(rc);
}

std::atomic<bool> resolver_released = false;
net::AddressList resolver_answer{};

int never_answers(const char*, const char*, net::AddressList*) {
    while (!resolver_released)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return TAVRIN_SERIAL_RESOLVE;
}
int answers_given(const char*, const char*, net::AddressList* list) {
    *list = resolver_answer;
    return 0;
}

void add_address(int tcp_port) {
    tavrin::test::add_loopback_address(resolver_answer, tcp_port);
}

// A listener whose full accept queue drops every further SYN.
struct Blackhole {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Blackhole() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 0) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
            ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Blackhole() {
        ::close(filler);
        ::close(listener);
    }
};

void resolver_cases() {
    net::set_resolver(never_answers);
    auto start = Clock::now();
    int rc = init("tcp://meter.example:2000", 1.0);
    // The open gives a name lookup two seconds at least.
    row("7", "a resolver that never answers, time-out 1 s", rc, seconds_since(start),
        TAVRIN_SERIAL_RESOLVE, 2.0 + kMargin);

    const Blackhole blackhole;
    ScriptedServer server([](int fd) { tavrin::test::read_some(fd, 1, 1.0); });
    add_address(blackhole.port);
    add_address(server.port());
    net::set_resolver(answers_given);
    start = Clock::now();
    rc = init("tcp://dual-stack.example:2000", 1.0);
    row("8", "first address drops SYNs, second listens", rc > 0 ? 0 : rc, seconds_since(start), 0,
        1.0 + kMargin);
    if (rc > 0) tavrin_close(rc);
    net::set_resolver(nullptr);
    resolver_released = true;
}

void half_open_case() {
    std::atomic<int> connections = 0;
    ScriptedServer server(
        [&](int fd) {
            ++connections;
            tavrin::test::read_some(fd, 1 << 20, 1.2);  // takes the frames, answers nothing
        },
        2);
    const int id = init(server.url("tcp"), 1.0);
    auto start = Clock::now();
    int rc = tavrin_send_scpi(id, const_cast<char*>("*CLS"));
    row("9", "a server that stops answering: the exchange", rc, seconds_since(start),
        TAVRIN_ERR_READ, 1.0 + kMargin);
    start = Clock::now();
    rc = init(server.url("tcp"), 1.0);
    const double took = seconds_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // until the server took it
    row("9", "then tavrin_init (connections made: " + std::to_string(connections.load()) + ")",
        rc > 0 ? 0 : rc, took, 0, 1.0 + kMargin);
    if (rc > 0) tavrin_close(rc);
}

void telnet_cases() {
    ScriptedServer no_purge([](int fd) {
        tavrin::test::ComPortPeer peer(
            fd, tavrin::test::policy([](auto& p) { p.answer_purge = false; }));
        peer.run_until([] { return false; }, 3.0);
    });
    const int id = init(no_purge.url("rfc2217"), 0.3);
    for (int i = 1; i <= 2; ++i) {
        const auto start = Clock::now();
        const int rc = tavrin::serial::flush_input(kPort);
        row("10", "purge never confirmed, time-out 0.3 s: discard " + std::to_string(i), rc,
            seconds_since(start), 0, 0.3 + kMargin);
    }
    tavrin_close(id);

    for (const double timeout : {0.2, 1.0, 3.0}) {
        ScriptedServer silent([](int fd) { tavrin::test::read_some(fd, 1 << 20, 4.0); });
        const auto start = Clock::now();
        const int rc = init(silent.url("rfc2217"), timeout);
        char what[64];
        std::snprintf(what, sizeof what, "silent Telnet server, time-out %.1f s", timeout);
        // The negotiation has the longer of two seconds and the time-out.
        row("11", what, rc, seconds_since(start), TAVRIN_SERIAL_NEGOTIATION,
            std::max(2.0, timeout) + kMargin);
    }
}

}  // namespace

int main() {
    std::printf("| # | case | code | time |\n|---|---|---|---|\n");
    answer_cases();
    name_cases();
    resolver_cases();
    half_open_case();
    telnet_cases();
    tavrin_serial_set_device(kPort, nullptr);
    if (g_failures != 0)
        std::printf("%d case(s) gave another code or outlasted the bound\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
