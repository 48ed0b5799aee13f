// Debian's ser2net (4.x) as the serial device server of a test: started on 127.0.0.1 with a
// private configuration file and free ports, one accepter per line (raw TCP or Telnet with
// RFC 2217) in front of a pty, and its process ended by the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace tavrin::test {

#ifndef TAVRIN_SER2NET
#define TAVRIN_SER2NET "/usr/sbin/ser2net"
#endif

class Ser2net {
  public:
    struct Line {
        Line(bool telnet_on, std::string path, std::string more = {})
            : telnet(telnet_on), device(std::move(path)), options(std::move(more)) {}
        bool telnet;          // Telnet with RFC 2217, else raw TCP
        std::string device;   // the pty the accepter serves
        std::string options;  // more connection options, one "name: value" a line
        int port = 0;         // chosen by start()
        std::string url() const {
            return std::string(telnet ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port);
        }
    };

    static bool available() { return ::access(TAVRIN_SER2NET, X_OK) == 0; }

    explicit Ser2net(std::vector<Line> lines) : lines_(std::move(lines)) {
        char dir[] = "/tmp/tavrin-ser2net-XXXXXX";
        if (::mkdtemp(dir) != nullptr) dir_ = dir;
    }

    ~Ser2net() {
        stop();
        if (!dir_.empty()) {
            std::remove((dir_ + "/ser2net.yaml").c_str());
            std::remove((dir_ + "/ser2net.log").c_str());
            std::remove((dir_ + "/ser2net.pid").c_str());
            ::rmdir(dir_.c_str());
        }
    }

    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // Starts ser2net and waits until every accepter listens; the ports stay across restarts.
    // False when it did not come up (the log tells why).
    bool start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            for (Line& line : lines_) {
                if (line.port == 0 || attempt > 0) line.port = free_port();
            }
            if (launch()) return true;
            stop();
        }
        return false;
    }

    // Starts it again on the same ports, after kill() or stop().
    bool restart() {
        const auto start = Clock::now();
        while (seconds_since(start) < 10.0) {
            if (launch()) return true;
            stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Ends it at once, as a crash or a power cut of the device server would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill();
    }

    const Line& line(std::size_t i) const { return lines_.at(i); }
    std::string log() const {
        std::ifstream in(dir_ + "/ser2net.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    void write_config() const {
        std::ofstream out(dir_ + "/ser2net.yaml");
        out << "%YAML 1.1\n---\n";
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const Line& l = lines_[i];
            out << "connection: &line" << i << "\n"
                << "  accepter: " << (l.telnet ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
                << l.port << "\n"
                << "  connector: serialdev," << l.device << ",9600n81,local\n"
                << "  options:\n"
                << "    kickolduser: true\n";
            std::istringstream extra(l.options);
            for (std::string option; std::getline(extra, option);)
                out << "    " << option << "\n";
        }
    }

    bool launch() {
        write_config();
        const std::string config = dir_ + "/ser2net.yaml";
        const std::string log = dir_ + "/ser2net.log";
        const std::string pid_file = dir_ + "/ser2net.pid";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test leaves no server behind
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            // -n: in the foreground; -u: no UUCP lock files; the pid file stays private.
            ::execl(TAVRIN_SER2NET, "ser2net", "-n", "-u", "-c", config.c_str(), "-P",
                    pid_file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) return false;
        const auto start = Clock::now();
        while (seconds_since(start) < 10.0) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (all_listening()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Every accepter's port listens on 127.0.0.1 (read from /proc, without connecting: a
    // connection would open the line).
    bool all_listening() const {
        std::ifstream in("/proc/net/tcp");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const Line& l : lines_) {
            char wanted[32];
            std::snprintf(wanted, sizeof wanted, "0100007F:%04X 00000000:0000 0A", l.port);
            if (text.find(wanted) == std::string::npos) return false;
        }
        return true;
    }

    std::vector<Line> lines_;
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace tavrin::test
