// The simulated meter inside the tool: --simulate for measure and scpi, and `tavrin sim`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace tavrin::tool {

struct MeterOptions;

// A simulated meter served on a pty in a background thread, for as long as it lives.
class SimulatedLine {
  public:
    // Starts a meter with the addresses and block check setting of the meter options; nullptr and a
    // reason in *error when it cannot.
    static std::unique_ptr<SimulatedLine> start(const MeterOptions& meter, std::string* error);
    virtual ~SimulatedLine() = default;
    // The pty the driver opens.
    virtual std::string path() const = 0;
    // The seed of its noise: --seed, else a new one for this run.
    virtual std::uint64_t seed() const = 0;
};

// Adds the subcommand `sim` (the options of tavrin-sim) and returns a runner for it.
class SimCommand {
  public:
    explicit SimCommand(CLI::App& parent);
    ~SimCommand();
    CLI::App* app() const { return app_; }
    int run();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    CLI::App* app_;
};

}  // namespace tavrin::tool
