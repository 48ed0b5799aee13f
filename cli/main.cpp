// tavrin: measure with the micro-ohmmeter, log, pass SCPI through, trace the wire, run the
// simulated meter, list the serial ports. Exit status: 0 success, 1 a driver failure, 2 bad
// arguments.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "link.h"
#include "measure.h"
#include "ports.h"
#include "scpi.h"
#include "simulate.h"

#ifndef TAVRIN_VERSION
#define TAVRIN_VERSION "unknown"
#endif

namespace {

using namespace tavrin::tool;

constexpr int kBadArguments = 2;
constexpr long kMostReadings = 1'000'000'000;

// The error and the usage of the subcommand it happened in.
int usage_failure(CLI::App& app, const std::string& message) {
    const CLI::App* parent = app.get_parent();
    std::cerr << "tavrin: " << message << "\n\n"
              << (parent != nullptr ? app.help(parent->get_name()) : app.help());
    return kBadArguments;
}

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
    CLI::App app{
        "The tavrin micro-ohmmeter from the shell: measure, log, pass SCPI through, "
        "trace the wire, run the simulated meter.",
        "tavrin"};
    app.set_version_flag("--version", "tavrin " TAVRIN_VERSION);
    app.require_subcommand(1);

    LinkSettings link;
    MeasureOptions measure_options;
    auto* measure =
        app.add_subcommand("measure",
                           "Start a measurement, take readings at an interval, stop it; "
                           "without --port or --device the simulated meter is measured");
    add_link_options(*measure, link);
    measure
        ->add_option("-n,--count", measure_options.count,
                     "Readings to take, at least 1 (default: until Ctrl-C)")
        ->check(CLI::Range(1L, kMostReadings, "at least 1").description(""))
        ->type_name("N");
    measure
        ->add_option("-i,--interval", measure_options.interval,
                     "Seconds between the starts of readings, 0..86400")
        ->check(seconds_between(0.0, 86400.0).description(""))
        ->type_name("SECONDS")
        ->capture_default_str();
    measure
        ->add_option("--csv", measure_options.csv,
                     "Write the readings to FILE as CSV, flushed after each one")
        ->type_name("FILE");

    std::vector<std::string> words;
    auto* scpi = app.add_subcommand(
        "scpi", "Send a SCPI command; for a query (ending in '?') print the meter's answer");
    add_link_options(*scpi, link);
    scpi->add_option("TEXT", words, "The command or query (words are joined with spaces)")
        ->required()
        ->type_name("TEXT");

    SimCommand sim(app);

    PortsRoots roots;
    auto* ports = app.add_subcommand(
        "ports", "List the serial devices present and the device each port 1..8 opens");
    ports->add_option("--sys-root", roots.sys)->group("");
    ports->add_option("--dev-root", roots.dev)->group("");

    if (argc > 1 && argv[1][0] != '-') {
        const std::string first = argv[1];
        const auto subcommands =
            app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == first; });
        if (subcommands.empty()) return usage_failure(app, "unknown subcommand " + first);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        return usage_failure(app, e.what());
    }

    if (measure->parsed()) return run_measure(link, measure_options, start_ns);
    if (scpi->parsed()) {
        const std::string message = join(words);
        if (message.empty()) return usage_failure(*scpi, "TEXT is empty");
        if (static_cast<int>(message.size()) > link.max_message()) {
            return usage_failure(*scpi, "TEXT has " + std::to_string(message.size()) +
                                            " characters; a frame takes at most " +
                                            std::to_string(link.max_message()) +
                                            (link.block_check() ? " (245 with --no-block-check)"
                                                                : " with --no-block-check"));
        }
        return run_scpi(link, message, start_ns);
    }
    if (sim.app()->parsed()) return sim.run();
    if (ports->parsed()) return run_ports(roots, stdout);
    return usage_failure(app, "no subcommand");
}
