// The program tavrin-sim as a user runs it: help, a bad argument, serving a pty until SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace tavrin::sim {
namespace {

namespace wire = tavrin::test::wire;
using namespace std::chrono_literals;

// A child running tavrin-sim with its stdout on a pipe.
class Program {
  public:
    explicit Program(std::vector<std::string> args) {
        int out[2];
        // Close-on-exec drops both pipe ends in the child at execv. The copy that dup2 puts on
        // stdout does not carry the flag, so it stays open.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            // argv holds pointers into the strings of args, which must stay alive and unchanged
            // until execv replaces the process image.
            std::vector<char*> argv{const_cast<char*>(TAVRIN_SIM_PROGRAM)};
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and buffered output that
            // the child copied from the test process, and 127 is the shell's code for a command
            // that could not be run.
            _exit(127);
        }
        ::close(out[1]);
        // With the parent's write end closed, the child's stdout is what keeps the pipe open, so
        // read_all can see the end of the file when the child ends.
        out_ = out[0];
    }
    ~Program() {
        // Once wait has set status_, the pid is reaped and may belong to another process, so it
        // must not be signalled. Otherwise the child is killed and then reaped, leaving no zombie.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // Stdout up to the first line end (or all of it once the program ends), within 10 s.
    std::string read_line() {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // The short poll brings the loop back to the deadline check every 100 ms. Reading one
            // byte at a time leaves whatever follows the line in the pipe.
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::read(out_, &c, 1) != 1 || c == '\n') break;
            text.push_back(c);
        }
        return text;
    }
    // Blocks until the child closes its stdout and has no time limit, so it suits runs that end by
    // themselves.
    std::string read_all() const {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        return text;
    }
    // The exit status, waiting at most 10 s; nullopt when it did not end.
    std::optional<int> wait() {
        // 1000 rounds of 10 ms make the 10 s. A status already found is returned again without
        // another waitpid.
        for (int i = 0; i < 1000 && !status_; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                // Death by a signal is told apart from a normal exit: SIGTERM, number 15, gives
                // 143. A result of 0 after SIGTERM therefore means the program caught it and
                // exited normally.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return status_;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
};

TEST(Program, HelpExplainsTheOptions) {
    Program p({"--help"});
    // The output is drained before waiting, as a child blocked on a full pipe would never end.
    const std::string help = p.read_all();
    EXPECT_EQ(p.wait(), 0);
    for (const char* opt :
         {"--address", "--resistance", "--range", "--no-unit-mark", "--no-block-check", "--baud",
          "--turnaround-ms", "--link", "--listen", "--seed", "--verbose", "--corrupt-mode",
          "--silent-frames", "--delay-ms", "--overlong-length", "--nak-rate", "--drop-count",
          "--hangup-skip"}) {
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    }
}

TEST(Program, BadArgumentFails) {
    Program p({"--address", "17:0"});
    EXPECT_EQ(p.wait(), 2);  // bad arguments, as for the tool
}

TEST(Program, ServesUntilSigterm) {
    Program p({"-a", "3:4", "-r", "2500"});
    const std::string path = p.read_line();
    // rfind with position 0 looks only at the start, so this is a prefix test.
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    const int host = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    termios tio{};
    tcgetattr(host, &tio);
    // Raw mode has to be set before the first byte is written. The default terminal mode would
    // echo the answer back, turn CR into LF and act on control bytes such as EOT.
    cfmakeraw(&tio);
    tcsetattr(host, TCSANOW, &tio);
    // Both frames go out in one write without waiting for the ACK, so the program must split them
    // itself. The ACK and the block then come back to back.
    const std::string frame = wire::message_frame({3, 4}, "FETC?") + wire::poll_frame({3, 4});
    ASSERT_EQ(::write(host, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    const std::string want = wire::kAck + wire::block("2.5000KOHM\r\n");
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The answer may arrive in pieces, so reads are added up until the wanted length is there or
    // time runs out.
    while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd pf{host, POLLIN, 0};
        char buf[64];
        if (::poll(&pf, 1, 100) > 0) {
            const ssize_t n = ::read(host, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(got, want);
    ::close(host);
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace tavrin::sim
