// The far end of a port's line, played by a test where the meter would be: the master side of a
// pseudo-terminal, or a server on the loopback address that takes raw bytes or speaks Telnet with
// the COM Port option.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "com_port_peer.h"
#include "gtest/gtest.h"
#include "loopback.h"

namespace tavrin::test {

class FarEnd {
  public:
    FarEnd() = default;
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;
    virtual ~FarEnd() = default;

    // The device name a port opens to reach this line; empty when the line could not be made.
    virtual std::string device() const = 0;
    // The meter sends.
    virtual void send(std::string_view bytes) = 0;
    // What the meter has received since the last call: up to n bytes, waiting a generous while.
    virtual std::string received(std::size_t n) = 0;
    // Waits until n bytes the meter sent have reached the host's side of the line.
    virtual void wait_arrived(std::size_t n) = 0;
    // After a successful open: waits until this end has taken up the host's connection.
    virtual void settle() {}
    // From now on nothing more is taken off the line, so that it fills up.
    virtual void stop_taking() {}
};

// A pty: the test holds the master; the slave stays open so that the terminal's settings can be
// read back.
class PtyFarEnd : public FarEnd {
  public:
    PtyFarEnd() {
        char name[256];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
    }
    ~PtyFarEnd() override {
        close_master();
        if (slave_ >= 0) ::close(slave_);
    }

    std::string device() const override { return path_; }
    int slave() const { return slave_; }
    // As when the device is pulled: the pty goes with its master.
    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    void send(std::string_view bytes) override {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::string received(std::size_t n) override {
        std::string out;
        const auto start = Clock::now();
        while (out.size() < n && seconds_since(start) < 5.0) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[512];
            const ssize_t got = ::read(master_, chunk, std::min(sizeof chunk, n - out.size()));
            if (got <= 0) break;
            out.append(chunk, static_cast<std::size_t>(got));
        }
        return out;
    }

    // The bytes sit in the slave's kernel queue (a pty hands them over asynchronously).
    void wait_arrived(std::size_t n) override {
        const auto start = Clock::now();
        int queued = 0;
        while (seconds_since(start) < 5.0) {
            ASSERT_EQ(ioctl(slave_, FIONREAD, &queued), 0);
            if (static_cast<std::size_t>(queued) >= n) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "only " << queued << " of " << n << " bytes arrived";
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A server on 127.0.0.1, in a thread: the newest connection is the line; with Telnet it answers
// the negotiation and the COM Port commands (ComPortPeer) and keeps the data they carry.
class LoopbackFarEnd : public FarEnd {
  public:
    explicit LoopbackFarEnd(bool telnet) : telnet_(telnet) {
        listener_ = listen_on_loopback(4, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackFarEnd() override {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(listener_);
    }

    std::string device() const override {
        if (port_ == 0) return "";
        return std::string(telnet_ ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
    }

    void send(std::string_view bytes) override {
        const std::lock_guard<std::mutex> hold(lock_);
        ASSERT_GE(fd_, 0) << "no connection to send on";
        write_all(fd_, telnet_ ? escaped(bytes) : std::string(bytes));
    }

    std::string received(std::size_t n) override {
        const auto start = Clock::now();
        for (;;) {
            {
                const std::lock_guard<std::mutex> hold(lock_);
                const std::string& all = telnet_ && peer_ ? peer_->data() : raw_;
                if (all.size() - taken_ >= n || seconds_since(start) >= 5.0) {
                    std::string out = all.substr(taken_, n);
                    taken_ += out.size();
                    return out;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Loopback hands bytes over within the sender's call; the pause is a margin.
    void wait_arrived(std::size_t /*n*/) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The host's connection is taken up once none waits to be accepted.
    void settle() override {
        const auto start = Clock::now();
        while (seconds_since(start) < 5.0) {
            {
                const std::lock_guard<std::mutex> hold(lock_);
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 0) == 0) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the host's connection was not accepted";
    }

    void stop_taking() override { taking_ = false; }

  private:
    void serve() {
        while (!stop_) {
            int fd = -1;
            {
                const std::lock_guard<std::mutex> hold(lock_);
                fd = fd_;
            }
            pollfd p[2] = {{listener_, POLLIN, 0}, {taking_ ? fd : -1, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[1].revents != 0) take_from(fd);
            if ((p[0].revents & POLLIN) != 0) accept_one();
        }
    }

    // A new connection replaces the one before.
    void accept_one() {
        const std::lock_guard<std::mutex> hold(lock_);
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        peer_.emplace(fd_, ComPortPeer::Policy{});
        raw_.clear();
        taken_ = 0;
    }

    // What the host sent; its close ends the connection (what it sent stays readable).
    void take_from(int fd) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        const std::lock_guard<std::mutex> hold(lock_);
        if (n <= 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        const std::string_view bytes(chunk, static_cast<std::size_t>(n));
        if (telnet_) {
            peer_->take(bytes);
        } else {
            raw_.append(bytes);
        }
    }

    const bool telnet_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex lock_;
    int fd_ = -1;  // the connection; only the server's thread changes it
    std::optional<ComPortPeer> peer_;
    std::string raw_;
    std::size_t taken_ = 0;
    std::atomic<bool> taking_ = true;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

}  // namespace tavrin::test
