// tavrin-sim: a simulated micro-ohmmeter on a pseudo-terminal (or raw TCP).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "tavrin_sim.h"

namespace {

// Reads the command line into an Options object and hands it to the simulator's run, whose result
// becomes the exit status. A rejected command line ends with 2 before anything is simulated. An
// exception that gets past this function is printed on stderr and ends with 1.
int run(int argc, char** argv) {
    CLI::App app{
        "tavrin-sim: a simulated micro-ohmmeter. It creates a pseudo-terminal, prints its path "
        "on stdout and answers the meter's block protocol and SCPI commands on it until "
        "SIGINT or SIGTERM. Several meters may share the line (one --address each); faults "
        "can be injected at a rate or a count, and the line paced at a baud rate.",
        "tavrin-sim"};
    // The options added below write into opts by reference while parse runs, so it has to live at
    // least that long.
    tavrin::sim::Options opts;
    app.set_version_flag("--version", "tavrin-sim " TAVRIN_VERSION);
    tavrin::sim::add_options(app, opts);
    app.footer(
        "Example: tavrin-sim -v --link /tmp/meter -r 150 --no-unit-mark\n"
        "then point the driver at /tmp/meter (TAVRIN_COM1=/tmp/meter).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --version arrives here as well: CLI11 reports both as a ParseError with exit code 0, and
        // app.exit prints the text.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        // Bad arguments: 2, the reason and where the options are explained, as the tool does.
        std::fprintf(stderr,
                     "tavrin-sim: %s\nUsage: tavrin-sim [OPTIONS]  (see `tavrin-sim --help`)\n",
                     e.what());
        return 2;
    }
    return tavrin::sim::run(opts);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrin-sim: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tavrin-sim: unknown exception\n");
    }
    return 1;
}
