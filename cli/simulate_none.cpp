// The tool without the simulator library (a build without sim/).
#include <CLI/CLI.hpp>
#include <cstdio>

#include "simulate.h"

namespace tavrin::tool {

std::unique_ptr<SimulatedLine> SimulatedLine::start(const LinkSettings& /*link*/,
                                                    std::string* error) {
    *error = "this build has no simulated meter";
    return nullptr;
}

struct SimCommand::Impl {};

SimCommand::SimCommand(CLI::App& parent) {
    app_ = parent.add_subcommand("sim", "Run the simulated meter (not in this build)");
}

SimCommand::~SimCommand() = default;

// Not static: the same member of the build with the simulator runs the options it parsed.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
int SimCommand::run() {
    std::fprintf(stderr, "tavrin: this build has no simulated meter\n");
    return 1;
}

}  // namespace tavrin::tool
