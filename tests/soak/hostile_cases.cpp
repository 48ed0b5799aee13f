// The hostile meters and networks as figures: each case through the driver's exported functions
// against a meter or a server this program plays on the loopback address, with the code it
// gives and the time it takes. Not a test (the tests that own these behaviours check them);
// it prints the table that the documentation quotes.
//   tavrin_hostile_cases
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

void row(const char* number, const char* what, int code, double seconds) {
    std::printf("| %s | %s | %d | %.3f s |\n", number, what, code, seconds);
    std::fflush(stdout);
}

int init(const std::string& device, double timeout, int block_check = 1) {
    tavrin_serial_set_device(kPort, device.c_str());
    int id = 0;
    const int rc = tavrin_init(kPort, 9600, timeout, block_check, 1, 2, 0, &id);
    return rc == 0 ? id : rc;
}

void read_case(const char* number, const char* what, const std::string& fetched,
               int block_check = 1) {
    const FakeMeter meter(fetching(fetched), block_check == 1);
    const int id = init(meter.url(), 1.0, block_check);
    double value = -1.0;
    char unit[8] = "";
    const auto start = Clock::now();
    const int rc = id > 0 ? tavrin_meas_read(id, &value, unit) : id;
    row(number, what, rc, seconds_since(start));
    if (id > 0) tavrin_close(id);
}

void answer_cases() {
    read_case("1", "fetch `-1e999`", "-1e999");
    read_case("1", "fetch `1e999OHM` (0.0 OHM written)", "1e999OHM");
    read_case("1", "fetch `1.8e308OHM` (0.0 OHM written)", "1.8e308OHM");
    read_case("2", "fetch `12.3<NUL>OHM`, check on", std::string("12.3\0OHM", 8));
    read_case("2", "fetch `12.3<NUL>OHM`, check off", std::string("12.3\0OHM", 8), 0);
    read_case("3", "fetch `12.3UOHM`", "12.3UOHM");
    read_case("3", "fetch `12.3 GOHM`", "12.3 GOHM");
    read_case("3", "fetch `12.3 mohm`", "12.3 mohm");

    const FakeMeter meter(
        [](std::string_view query) {
            return query == "LONG?" ? std::string(5000, 'z') : std::string("OK\r\n");
        },
        true);
    const int id = init(meter.url(), 1.0);
    char answer[MAX_BYTE] = "";
    auto start = Clock::now();
    int rc = tavrin_receive_scpi(id, const_cast<char*>("LONG?"), answer);
    row("4", "a 5000-byte answer", rc, seconds_since(start));
    start = Clock::now();
    rc = tavrin_receive_scpi(id, const_cast<char*>("*IDN?"), answer);
    row("4", "the next, healthy exchange", rc, seconds_since(start));
    tavrin_close(id);
}

void name_cases() {
    const std::string long_name(600, 'x');
    setenv("TAVRIN_COM1", long_name.c_str(), 1);
    tavrin_serial_set_device(kPort, nullptr);
    int id = 0;
    auto start = Clock::now();
    int rc = tavrin_init(kPort, 9600, 1.0, 1, 1, 2, 0, &id);
    row("5", "TAVRIN_COM1 of 600 characters", rc, seconds_since(start));
    unsetenv("TAVRIN_COM1");

    ScriptedServer server([](int fd) { tavrin::test::read_some(fd, 1, 1.0); });
    start = Clock::now();
    rc = init("TCP://127.0.0.1:" + std::to_string(server.port()), 1.0);
    row("6", "`TCP://127.0.0.1:PORT`", rc > 0 ? 0 : rc, seconds_since(start));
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
    row("7", "a resolver that never answers, time-out 1 s", rc, seconds_since(start));

    const Blackhole blackhole;
    ScriptedServer server([](int fd) { tavrin::test::read_some(fd, 1, 1.0); });
    add_address(blackhole.port);
    add_address(server.port());
    net::set_resolver(answers_given);
    start = Clock::now();
    rc = init("tcp://dual-stack.example:2000", 1.0);
    row("8", "first address drops SYNs, second listens", rc > 0 ? 0 : rc, seconds_since(start));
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
    row("9", "a server that stops answering: the exchange", rc, seconds_since(start));
    start = Clock::now();
    rc = init(server.url("tcp"), 1.0);
    const double took = seconds_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // until the server took it
    std::printf("| 9 | then tavrin_init (connections made: %d) | %d | %.3f s |\n",
                connections.load(), rc > 0 ? 0 : rc, took);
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
        std::printf("| 10 | purge never confirmed, time-out 0.3 s: discard %d | %d | %.3f s |\n", i,
                    rc, seconds_since(start));
    }
    tavrin_close(id);

    for (const double timeout : {0.2, 1.0, 3.0}) {
        ScriptedServer silent([](int fd) { tavrin::test::read_some(fd, 1 << 20, 4.0); });
        const auto start = Clock::now();
        const int rc = init(silent.url("rfc2217"), timeout);
        std::printf("| 11 | silent Telnet server, time-out %.1f s | %d | %.3f s |\n", timeout, rc,
                    seconds_since(start));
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
    return 0;
}
