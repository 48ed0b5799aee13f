// The tool's simulated meter, from the simulator library.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <exception>

#include "link.h"
#include "simulate.h"
#include "tavrin_sim.h"

namespace tavrin::tool {
namespace {

// The constructor starts nothing. SimulatedLine::start calls start() on the finished object, so
// the destructor still runs stop() when start() throws.
class SimLine final : public SimulatedLine {
  public:
    explicit SimLine(const sim::Options& options) : server_(options), seed_(options.seed) {}
    ~SimLine() override { server_.stop(); }

    void start() {
        // The serving thread inherits this mask: Ctrl-C and hang-ups go to the tool's own threads.
        sigset_t block{};
        sigset_t old{};
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGHUP);
        // The block must be in place before server_.start(), because a new thread takes over the
        // mask its creator has at that moment.
        pthread_sigmask(SIG_BLOCK, &block, &old);
        try {
            server_.start();
        } catch (...) {
            // Without this a failed start would leave the calling thread with the three signals
            // still blocked.
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        // Putting back the saved mask, rather than unblocking the three signals, keeps blocked
        // what the caller had blocked before.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    std::string path() const override { return server_.path(); }
    std::uint64_t seed() const override { return seed_; }

  private:
    sim::Server server_;
    std::uint64_t seed_ = 0;
};

}  // namespace

std::unique_ptr<SimulatedLine> SimulatedLine::start(const MeterOptions& meter, std::string* error) {
    sim::Options options;
    options.addresses = {sim::Address{meter.group, meter.address}};
    options.block_check = meter.block_check();
    options.model.noise = meter.noise;
    // Settled before SimLine is built, so the server and seed() hold the same number, also when it
    // was drawn here.
    options.seed = meter.seed_given ? meter.seed : sim::new_seed();
    try {
        auto line = std::make_unique<SimLine>(options);
        line->start();
        return line;
    } catch (const std::exception& e) {
        *error = e.what();
        return nullptr;
    }
}

struct SimCommand::Impl {
    sim::Options options;
};

SimCommand::SimCommand(CLI::App& parent) : impl_(std::make_unique<Impl>()) {
    app_ = parent.add_subcommand(
        "sim", "Run the simulated meter on a pseudo-terminal (the options of tavrin-sim)");
    sim::add_options(*app_, impl_->options);
    impl_->options.program = "tavrin sim";
}

// Defined here because destroying the unique_ptr needs the complete Impl.
SimCommand::~SimCommand() = default;

int SimCommand::run() {
    return sim::run(impl_->options);
}

}  // namespace tavrin::tool
