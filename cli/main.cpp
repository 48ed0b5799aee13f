// tavrin: measure with the micro-ohmmeter, log, pass SCPI through, trace the wire, run the
// simulated meter, list the serial ports. Exit status: 0 success, 1 a driver failure, 2 bad
// arguments.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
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

constexpr int kFailure = 1;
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

// The subcommands with the settings their options fill in.
class Tool {
  public:
    Tool()
        : app_(
              "The tavrin micro-ohmmeter from the shell: measure, log, pass SCPI through, "
              "trace the wire, run the simulated meter.",
              "tavrin") {
        app_.set_version_flag("--version", "tavrin " TAVRIN_VERSION);
        app_.require_subcommand(1);
        add_measure();
        add_scpi();
        sim_ = std::make_unique<SimCommand>(app_);
        add_ports();
    }

    int main(int argc, char** argv, std::int64_t start_ns) {
        if (argc > 1 && argv[1][0] != '-') {
            const std::string first = argv[1];
            const auto known =
                app_.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == first; });
            if (known.empty()) return usage_failure(app_, "unknown subcommand " + first);
        }
        try {
            app_.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            if (e.get_exit_code() == 0) return app_.exit(e);  // --help, --version
            return usage_failure(app_, e.what());
        }
        if (measure_->parsed()) return run_measure(meter_options_, measure_options_, start_ns);
        if (scpi_->parsed()) return scpi(start_ns);
        if (sim_->app()->parsed()) return sim_->run();
        if (ports_->parsed()) return run_ports(roots_, stdout);
        return usage_failure(app_, "no subcommand");
    }

  private:
    void add_measure() {
        measure_ =
            app_.add_subcommand("measure",
                                "Start a measurement, take readings at an interval, stop it; "
                                "without --port or --device the simulated meter is measured");
        add_meter_options(*measure_, meter_options_);
        measure_
            ->add_option("-n,--count", measure_options_.count,
                         "Readings to take, at least 1 (default: until Ctrl-C)")
            ->check(CLI::Range(1L, kMostReadings).description(""))
            ->type_name("N");
        measure_
            ->add_option("-i,--interval", measure_options_.interval,
                         "Seconds between the starts of readings, 0..86400")
            ->check(seconds_between(0.0, 86400.0).description(""))
            ->type_name("SECONDS")
            ->capture_default_str();
        measure_
            ->add_option("--csv", measure_options_.csv,
                         "Write the readings to FILE as CSV, flushed after each one")
            ->type_name("FILE");
    }

    void add_scpi() {
        scpi_ = app_.add_subcommand(
            "scpi", "Send a SCPI command; for a query (ending in '?') print the meter's answer");
        add_meter_options(*scpi_, meter_options_);
        scpi_->add_option("TEXT", words_, "The command or query (words are joined with spaces)")
            ->required()
            ->type_name("TEXT");
    }

    void add_ports() {
        ports_ = app_.add_subcommand(
            "ports", "List the serial devices present and the device each port 1..8 opens");
        ports_->add_option("--sys-root", roots_.sys)->group("");
        ports_->add_option("--dev-root", roots_.dev)->group("");
    }

    int scpi(std::int64_t start_ns) {
        const std::string message = join(words_);
        if (message.empty()) return usage_failure(*scpi_, "TEXT is empty");
        if (static_cast<int>(message.size()) > meter_options_.max_message()) {
            const std::string unchecked =
                meter_options_.block_check() ? " (" + std::to_string(TAVRIN_MAX_MESSAGE_UNCHECKED) +
                                                   " with --no-block-check)"
                                             : std::string(" with --no-block-check");
            return usage_failure(*scpi_, "TEXT has " + std::to_string(message.size()) +
                                             " characters; a frame takes at most " +
                                             std::to_string(meter_options_.max_message()) +
                                             unchecked);
        }
        return run_scpi(meter_options_, message, start_ns);
    }

    CLI::App app_;
    MeterOptions meter_options_;
    MeasureOptions measure_options_;
    std::vector<std::string> words_;
    PortsRoots roots_;
    CLI::App* measure_ = nullptr;
    CLI::App* scpi_ = nullptr;
    CLI::App* ports_ = nullptr;
    std::unique_ptr<SimCommand> sim_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
    try {
        Tool tool;
        return tool.main(argc, argv, start_ns);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrin: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tavrin: unknown exception\n");
    }
    return kFailure;
}
