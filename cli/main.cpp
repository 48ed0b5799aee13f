// tavrin: measure with the micro-ohmmeter, log, pass SCPI through, trace the wire, run the
// simulated meter, list the serial ports. Exit status: 0 success, 1 a driver failure or a failed
// write, 2 bad arguments, 3 a reading outside --limits, 128 + the signal that ended a run.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "broker_url.h"
#include "link.h"
#include "measure.h"
#include "message_format.h"
#include "ports.h"
#include "publish.h"
#include "scpi.h"
#include "simulate.h"
#include "verdict.h"
#ifdef TAVRIN_FLEET
#include "collect.h"
#include "summary.h"
#endif

#ifndef TAVRIN_VERSION
// The value must be a string literal, since it is joined to "tavrin " by literal concatenation
// where the version flag is set. A build that defines it otherwise does not compile.
#define TAVRIN_VERSION "unknown"
#endif

namespace {

using namespace tavrin::tool;
namespace fleet = tavrin::fleet;

// Also the status when an exception reaches main() at the end of the file.
constexpr int kFailure = 1;
constexpr int kBadArguments = 2;
// The upper bound of --count. One billion still fits a long of 32 bits, whose largest value is
// 2147483647.
constexpr long kMostReadings = 1'000'000'000;

// The error, then the usage line of the subcommand it happened in and where its options are
// explained: the reason stays on the screen.
int usage_failure(CLI::App& app, const std::string& message) {
    // A parse error of the whole command line is the innermost subcommand's that was given.
    const CLI::App* at = &app;
    // Goes down one level at most, because a subcommand has a parent and ends the loop.
    // get_subcommands() without a filter gives the subcommands parsed so far, so an error found
    // before parsing stays at the root. Callers that pass *measure_, *scpi_ or *collect_ skip the
    // loop.
    while (at->get_parent() == nullptr && !at->get_subcommands().empty())
        at = at->get_subcommands().front();
    const CLI::App* parent = at->get_parent();
    // For measure this is "tavrin measure", for the root plain "tavrin". The same text goes into
    // the hint about --help below.
    const std::string command =
        parent != nullptr ? parent->get_name() + " " + at->get_name() : at->get_name();
    // The parent's name is passed as a prefix, so that the help's usage line shows the whole
    // command and not the subcommand alone.
    const std::string help = parent != nullptr ? at->help(parent->get_name()) : at->help();
    std::string usage = "Usage: " + command;
    // Cuts the one usage line out of the full help text. Without a newline after it, the count
    // stays larger than what is left and substr takes the rest. If the marker is missing, the
    // short form above stands.
    if (const auto start = help.find("Usage: "); start != std::string::npos) {
        usage = help.substr(start, help.find('\n', start) - start);
    }
    std::cerr << "tavrin: " << message << "\n" << usage << "  (see `" << command << " --help`)\n";
    // Returned so that a caller can print the reason and leave in one statement; nothing here ends
    // the process.
    return kBadArguments;
}

// Puts one space before a word once the text has begun. {"SYST:ERR?"} stays as it is, {"A", "B"}
// gives "A B", {"", "A"} gives "A", and a list of empty words gives "", which scpi() refuses.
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
    // The options are bound by reference to this object's members, so a Tool must stay where it
    // was built. The members' initializers have run before this body starts, which
    // capture_default_str() depends on when it puts a current value into the help.
    Tool()
        : app_(
              "The tavrin micro-ohmmeter from the shell: measure, log, pass SCPI through, "
              "trace the wire, run the simulated meter.",
              "tavrin") {
        app_.set_version_flag("--version", "tavrin " TAVRIN_VERSION);
        // Exactly one subcommand per run. That is why measure and scpi can fill the same
        // meter_options_, and measure and collect the same broker fields, without mixing their
        // values.
        app_.require_subcommand(1);
        add_measure();
        add_scpi();
        sim_ = std::make_unique<SimCommand>(app_);
        add_ports();
#ifdef TAVRIN_FLEET
        add_collect();
#endif
    }

    // Names the unknown subcommand first, then parses, then hands over to the one subcommand that
    // was parsed. start_ns is passed on to the two that talk to a meter, measure and scpi.
    int main(int argc, char** argv, std::int64_t start_ns) {
        // Looks only at a first argument that is no option, so --help and --version go straight to
        // the parser. An empty first argument counts as a name too and is reported as unknown.
        if (argc > 1 && argv[1][0] != '-') {
            const std::string first = argv[1];
            // The overload with a filter searches the subcommands that were declared, not those
            // parsed, so it works before parse().
            const auto known =
                app_.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == first; });
#ifndef TAVRIN_FLEET
            // In this build collect is not declared, so the test has to come before the general
            // one; otherwise the user would read "unknown subcommand collect" and not learn how to
            // get it.
            if (first == "collect") {
                return usage_failure(app_,
                                     "this tavrin was built without collect and --publish "
                                     "(configure with -DTAVRIN_BUILD_FLEET=ON)");
            }
#endif
            if (known.empty()) return usage_failure(app_, "unknown subcommand " + first);
        }
        try {
            app_.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            // CLI11 reports a request for help or the version as a ParseError with exit code 0.
            // exit() prints the text asked for and returns that 0; the other parse errors get the
            // short usage and status 2.
            if (e.get_exit_code() == 0) return app_.exit(e);  // --help, --version
            return usage_failure(app_, e.what());
        }
        // After a successful parse exactly one of these is true, so the order of the tests does
        // not matter. The last return gives the function a result on the path that
        // require_subcommand(1) rules out.
        if (measure_->parsed()) return measure(start_ns);
        if (scpi_->parsed()) return scpi(start_ns);
        if (sim_->app()->parsed()) return sim_->run();
        if (ports_->parsed()) return ports();
#ifdef TAVRIN_FLEET
        if (collect_->parsed()) return collect();
#endif
        return usage_failure(app_, "no subcommand");
    }

  private:
    void add_measure() {
        // add_subcommand() returns a pointer to an object that app_ owns. It is kept to ask
        // parsed() later and to print the usage of the right subcommand.
        measure_ = app_.add_subcommand(
            "measure",
            "Start a measurement, take readings at an interval, stop it; the meter is named by "
            "exactly one of --port, --device and --simulate");
        add_meter_options(*measure_, meter_options_);
        // The validator's description is emptied because CLI11 adds it to the option's type in the
        // help; the range would otherwise follow "N" there, beside the text that already gives it.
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
        // The option itself is kept, not just its value: measure() needs count() to tell --csv ""
        // from no --csv at all, as both leave the string empty.
        csv_option_ = measure_->add_option(
            "--csv", measure_options_.csv,
            "Write the readings to FILE as CSV, flushed after each one; an existing "
            "file needs --append or --overwrite");
        csv_option_->type_name("FILE");
        // A local pointer is enough, since it serves only the excludes() below. CLI11 makes an
        // exclusion mutual, so append_ and overwrite_ are not both true after a successful parse.
        auto* append = measure_->add_flag("--append", append_,
                                          "Add this run to the end of the --csv file (header "
                                          "lines again, then its rows)");
        measure_->add_flag("--overwrite", overwrite_, "Replace an existing --csv file")
            ->excludes(append);
        // Bound to a string and parsed in measure(), so that a bad range is reported with
        // parse_limits' own sentence.
        limits_option_ =
            measure_->add_option("--limits", limits_text_,
                                 "PASS or FAIL for each reading: LOW:HIGH in ohms, each with an "
                                 "optional unit (u, m, k, OHM) or empty for an open side: 10m:20m, "
                                 "1.5:2OHM, :5k. Exit status 3 when a reading fails them");
        limits_option_->type_name("LOW:HIGH");
        measure_->add_flag("--reconnect", measure_options_.reconnect,
                           "When the port fails (device or server gone), open it again every "
                           "second with the same settings, start measuring again and go on");
#ifdef TAVRIN_FLEET
        add_publish_options();
#endif
    }

#ifdef TAVRIN_FLEET
    // How to reach the broker, for measure --publish and collect.
    void add_broker_options(CLI::App& app) {
        // Runs for measure and for collect, with the same three fields behind both sets of
        // options. broker_options_ therefore holds two different Option objects for each of these
        // names, which publish_settings() has to tell apart.
        broker_options_.push_back(
            app.add_option("--ca-file", ca_file_,
                           "mqtts://: the CA certificate (PEM) the broker's is checked against "
                           "(default: the system's)")
                ->type_name("FILE"));
        broker_options_.push_back(app.add_option("--mqtt-user", mqtt_user_,
                                                 "The user for the broker; the password comes from "
                                                 "--mqtt-password-file or TAVRIN_MQTT_PASSWORD")
                                      ->type_name("NAME"));
        broker_options_.push_back(app.add_option("--mqtt-password-file", mqtt_password_file_,
                                                 "The broker's password: the file's first line")
                                      ->type_name("FILE"));
    }

    void add_publish_options() {
        publish_option_ = measure_->add_option(
            "--publish", publish_url_,
            "Publish each reading to an MQTT broker as JSON on PREFIX/STATION/METER/reading "
            "(QoS 1), buffered while the broker is away; the broker must answer before the "
            "meter is touched");
        publish_option_->type_name("mqtt[s]://HOST[:PORT]/PREFIX");
        broker_options_.push_back(measure_
                                      ->add_option("--station", station_,
                                                   "The station's name in the topics "
                                                   "(default: the host name)")
                                      ->type_name("NAME"));
        // No default is captured for the help, because it depends on the meter chosen and is
        // worked out after parsing by default_meter_name().
        broker_options_.push_back(
            measure_
                ->add_option("--meter-name", meter_name_,
                             "The meter's name in the topics (default: simulated, the "
                             "device's name or portN; -G.A added for other addresses)")
                ->type_name("NAME"));
        broker_options_.push_back(
            measure_
                ->add_option("--publish-buffer", publish_buffer_,
                             "Readings held until the collector confirms them stored (those "
                             "the broker has not taken among them); beyond it the oldest go "
                             "(the CSV keeps them)")
                ->check(CLI::Range(1L, 10'000'000L).description(""))
                ->type_name("N")
                ->capture_default_str());
        broker_options_.push_back(
            measure_
                ->add_option("--confirm-timeout", confirm_timeout_,
                             "At the end, wait up to SECONDS in all for the broker to take the "
                             "last readings and the collector to confirm them stored")
                ->check(seconds_between(0.0, 86400.0).description(""))
                ->type_name("SECONDS")
                ->capture_default_str());
        broker_options_.push_back(
            measure_->add_flag("--confirm", confirm_,
                               "Exit 1 unless the collector confirms every reading stored by "
                               "the end"));
        // Adds the three connection options to the list as well, so they too are refused when
        // measure is given no --publish.
        add_broker_options(*measure_);
    }

    void add_collect() {
        collect_ = app_.add_subcommand(
            "collect",
            "Store every station's readings from an MQTT broker in SQLite or PostgreSQL (--db) "
            "or one merged CSV (--csv), until Ctrl-C; --summary: per station and meter");
        // A positional without required(): --summary, --gaps, --import and a single --keep run
        // without a broker. collect() decides when its absence is an error.
        collect_->add_option("URL", collect_url_, "The broker and the stations' topic prefix")
            ->type_name("mqtt[s]://HOST[:PORT]/PREFIX");
        collect_
            ->add_option("--db", collect_options_.db,
                         "The SQLite database file, or a PostgreSQL server's database as a "
                         "libpq URI without a password (the tables are made if new)")
            ->type_name("FILE|postgresql://USER@HOST[:PORT]/DB");
        collect_
            ->add_option("--db-password-file", collect_options_.db_access.password_file,
                         "The PostgreSQL password: the file's first line (only its owner may "
                         "read the file); else libpq's ~/.pgpass, PGPASSFILE or PGPASSWORD")
            ->type_name("FILE");
        collect_csv_ =
            collect_
                ->add_option("--csv", collect_options_.csv,
                             "Write the readings as one merged CSV instead; an existing file "
                             "needs --append or --overwrite")
                ->type_name("FILE");
        auto* append = collect_->add_flag("--append", collect_append_, "Add to the --csv file");
        collect_->add_flag("--overwrite", collect_overwrite_, "Replace the --csv file")
            ->excludes(append);
        collect_->add_flag("--summary", collect_options_.summary,
                           "Per station, meter and limits: readings, failures by code, PASS, "
                           "FAIL, yield, mean and sd in ohms, Cp, Cpk, last value, last seen "
                           "(from --db; without URL, the database alone)");
        // Kept as text here; summary_and_keep_settings() turns it into a time, since an age such
        // as 30m counts back from the moment of the run.
        collect_
            ->add_option("--since", collect_since_,
                         "--summary of the readings since then: 30m, 1h, 2d before now, a "
                         "date (its local midnight) or an RFC 3339 time")
            ->type_name("AGE|DATE");
        collect_
            ->add_option("--station", collect_options_.summary_query.station,
                         "--summary of this station alone")
            ->type_name("NAME");
        collect_
            ->add_option("--keep", collect_keep_,
                         "Remove readings older than this (90d, 12h) at the start and hourly "
                         "while collecting; with --db alone, once, and exit")
            ->type_name("AGE");
        collect_->add_flag("--gaps", collect_options_.gaps,
                           "List the runs in --db that lack readings (the ranges of seqs) or "
                           "whose end never came; no broker");
        collect_
            ->add_option("--import", collect_options_.import_csv,
                         "Store a station's CSV log (written with --publish) in --db, dropping "
                         "the readings already there; no broker")
            ->type_name("FILE.csv");
        collect_
            ->add_option("--client-id", collect_options_.client_id,
                         "The collector's MQTT client id (default: from the host and the "
                         "output); the broker keeps its session under it")
            ->type_name("ID");
        collect_
            ->add_option("--share", collect_options_.share_group,
                         "Be one of a group of collectors that split the stations' messages "
                         "(an MQTT shared subscription) into one database")
            ->type_name("GROUP");
        collect_->add_flag("--no-confirm", collect_no_confirm_,
                           "Tell the stations nothing of what is stored (they then wait for no "
                           "collector and resend nothing): for stations that do not listen");
        add_broker_options(*collect_);
    }

    // The broker's options, or an exit status after the usage.
    std::optional<fleet::BrokerOptions> broker_options(CLI::App& app, const std::string& url_text,
                                                       int* status) {
        // On failure the usage has already been printed and *status holds the exit status. On
        // success *status is left alone, so callers look at it only when the result is empty.
        std::string error;
        auto url = fleet::parse_broker_url(url_text, &error);
        if (!url) {
            *status = usage_failure(app, url_text + ": " + error);
            return std::nullopt;
        }
        if (!ca_file_.empty() && !url->tls) {
            *status = usage_failure(app, "--ca-file needs an mqtts:// URL");
            return std::nullopt;
        }
        if (!mqtt_password_file_.empty() && mqtt_user_.empty()) {
            *status = usage_failure(app, "--mqtt-password-file needs --mqtt-user");
            return std::nullopt;
        }
        fleet::BrokerOptions broker;
        broker.url = *url;
        broker.ca_file = ca_file_;
        broker.user = mqtt_user_;
        // Only the path is handed on; the file is not opened here, so an unreadable one does not
        // show up in this check.
        broker.password_file = mqtt_password_file_;
        return broker;
    }

    // The meter's level in the topics when --meter-name is not given.
    std::string default_meter_name() const {
        std::string name;
        if (meter_options_.simulated()) {
            name = "simulated";
        } else if (!meter_options_.device.empty()) {
            // Keeps what follows the last slash: "/dev/ttyUSB0" has it at index 4, so the name is
            // "ttyUSB0". With no slash, rfind gives npos, npos + 1 wraps to 0 and the whole text
            // is the name.
            name = meter_options_.device.substr(meter_options_.device.rfind('/') + 1);
        } else {
            // Through port_number(), so port 2 gives "port2".
            name = "port" + std::to_string(meter_options_.port_number());
        }
        // Meters that share one line differ only in group and address, so either being non-zero
        // adds both: group 0, address 3 on ttyUSB0 gives "ttyUSB0-0.3". At 0 and 0 the name stays
        // short.
        if (meter_options_.group != 0 || meter_options_.address != 0) {
            name += "-" + std::to_string(meter_options_.group) + "." +
                    std::to_string(meter_options_.address);
        }
        return name;
    }

    static std::string host_name() {
        // One byte longer than the length given to gethostname() and zeroed, so the text is
        // terminated even if the call fills all HOST_NAME_MAX bytes.
        char name[HOST_NAME_MAX + 1] = {};
        if (gethostname(name, HOST_NAME_MAX) != 0) return "localhost";
        return name;
    }

    // 0, or the exit status of a bad --publish and its company.
    int publish_settings() {
        // Without --publish there is nothing to set up, but an option that only makes sense with
        // it is an error, not silently dropped. --publish "" has a count of 1 and goes on to the
        // URL parser.
        if (publish_option_->count() == 0) {
            for (const CLI::Option* option : broker_options_) {
                // Comparing pointers, not names, leaves out collect's --ca-file, --mqtt-user and
                // --mqtt-password-file: looking up such a name in measure gives measure's own
                // object.
                if (option->count() > 0 &&
                    measure_->get_option_no_throw(option->get_name()) == option) {
                    return usage_failure(*measure_, option->get_name() + " needs --publish");
                }
            }
            return 0;
        }
        int status = 0;
        auto broker = broker_options(*measure_, publish_url_, &status);
        if (!broker) return status;
        fleet::PublishOptions publish;
        publish.broker = *broker;
        // An empty --station counts as not given and takes the host name.
        publish.station = station_.empty() ? host_name() : station_;
        publish.meter = meter_name_.empty() ? default_meter_name() : meter_name_;
        publish.buffer = publish_buffer_;
        publish.end_timeout = confirm_timeout_;
        publish.confirm = confirm_;
        // Checks the names as they will be used, defaults included. A host name or device name
        // that cannot be a topic level is thus reported under --station or --meter-name, the
        // option with which the user can replace it.
        for (const auto& [what, name] : {std::pair{"--station", &publish.station},
                                         std::pair{"--meter-name", &publish.meter}}) {
            if (const std::string error = fleet::topic_level_error(*name); !error.empty()) {
                return usage_failure(*measure_, std::string(what) + " " + *name + ": " + error);
            }
        }
        // Set only after each check has passed, so run_measure() does not see a half-filled set of
        // options.
        measure_options_.publish = publish;
        return 0;
    }

    // --share: a group name is one topic level; the group's collectors write one database (a CSV
    // of each would hold only its share).
    int check_share_group() {
        // Asks for the count and not the text, so that --share "" still reaches the check of the
        // name.
        if (collect_->count("--share") == 0) return 0;
        const std::string& group = collect_options_.share_group;
        if (const std::string error = fleet::topic_level_error(group); !error.empty())
            return usage_failure(*collect_, "--share " + group + ": the group's name " + error);
        if (!collect_options_.csv.empty()) {
            return usage_failure(*collect_,
                                 "--share splits the readings between the group's collectors: "
                                 "each writes the group's database (--db), not a --csv of its "
                                 "share");
        }
        return 0;
    }

    // 0, or the exit status of a bad --since, --station or --keep.
    int summary_and_keep_settings() {
        // Called before collect() picks its mode, because that choice looks at
        // collect_options_.keep, which is filled here.
        std::string error;
        const bool station = !collect_options_.summary_query.station.empty();
        // Both options only narrow a summary. When both are given without --summary, the message
        // names --station.
        if ((!collect_since_.empty() || station) && !collect_options_.summary) {
            return usage_failure(*collect_,
                                 std::string(station ? "--station" : "--since") +
                                     " chooses the readings of --summary: give --summary");
        }
        if (!collect_since_.empty()) {
            // The system clock, since a date or an RFC 3339 time has to be compared with calendar
            // time, which a steady clock does not know.
            auto since =
                fleet::since_time(collect_since_, std::chrono::system_clock::now(), &error);
            if (!since) return usage_failure(*collect_, error);
            collect_options_.summary_query.since = *since;
        }
        if (!collect_keep_.empty()) {
            collect_options_.keep = fleet::keep_duration(collect_keep_, &error);
            if (!collect_options_.keep) return usage_failure(*collect_, error);
            // collect() relies on this: once keep is set, a database is named. The pruning run
            // there does not test for it again.
            if (collect_options_.db.empty())
                return usage_failure(*collect_, "--keep prunes the database: give --db FILE");
            // The text as typed goes along with the parsed duration.
            collect_options_.keep_text = collect_keep_;
        }
        return 0;
    }

    // Sorts the options into four modes, tested in this order: prune once, list gaps or import,
    // summarize without a broker, and collect from a broker. Each returns from its own branch, so
    // a later test can take for granted that the earlier modes do not apply.
    int collect() {
        if (collect_append_ || collect_overwrite_) {
            if (collect_options_.csv.empty()) {
                return usage_failure(*collect_,
                                     std::string(collect_append_ ? "--append" : "--overwrite") +
                                         " needs --csv FILE");
            }
            collect_options_.csv_mode = collect_append_ ? CsvMode::kAppend : CsvMode::kOverwrite;
        }
        // An empty name would otherwise look like no --csv at all, and the user would get a
        // message about a missing option that was in fact typed.
        if (collect_csv_->count() > 0 && collect_options_.csv.empty()) {
            return usage_failure(*collect_, "--csv names no file (the name is empty)");
        }
        if (!collect_options_.db_access.password_file.empty() &&
            !fleet::is_server_store(collect_options_.db)) {
            return usage_failure(*collect_,
                                 "--db-password-file needs --db postgresql://USER@HOST/DB");
        }
        if (collect_options_.summary && collect_options_.db.empty()) {
            return usage_failure(*collect_, "--summary reads the database: give --db FILE");
        }
        if (const int rc = summary_and_keep_settings(); rc != 0) return rc;
        // --keep with neither a URL, --gaps nor --import. With a URL the same option is a setting
        // of the collecting run; with --gaps or --import it is refused further down.
        if (collect_options_.keep && collect_url_.empty() && !collect_options_.gaps &&
            collect_options_.import_csv.empty()) {
            if (collect_options_.summary) {
                return usage_failure(*collect_,
                                     "--keep without a URL prunes once: give --db FILE --keep "
                                     "AGE alone, then --summary");
            }
            return run_collect(collect_options_);
        }
        if (collect_options_.gaps || !collect_options_.import_csv.empty()) {
            // With both given, the message names --gaps; the condition below then refuses the
            // pair.
            const char* what = collect_options_.gaps ? "--gaps" : "--import";
            if (collect_options_.db.empty())
                return usage_failure(*collect_, std::string(what) + " needs --db FILE");
            if (!collect_url_.empty() || collect_options_.summary || collect_options_.keep ||
                (collect_options_.gaps && !collect_options_.import_csv.empty())) {
                return usage_failure(
                    *collect_, std::string(what) + " takes --db FILE alone (no URL, no --summary)");
            }
            return run_collect(collect_options_);
        }
        // From here on neither a single prune, --gaps nor --import is meant. Without a URL only
        // --summary is left, and its need for --db was checked above.
        if (collect_url_.empty()) {
            if (!collect_options_.summary) {
                return usage_failure(*collect_, "give the broker's URL (or --db FILE --summary)");
            }
            return run_collect(collect_options_);
        }
        // Equal means both empty or both given, and either is wrong: there is then no output, or
        // two. Only one empty and one filled pass.
        if (collect_options_.db.empty() == collect_options_.csv.empty()) {
            return usage_failure(*collect_, "give exactly one of --db FILE and --csv FILE");
        }
        // Placed after the test above, so a --csv that is set here means there is no --db, and the
        // message can point to it.
        if (const int rc = check_share_group(); rc != 0) return rc;
        collect_options_.confirm = !collect_no_confirm_;
        int status = 0;
        // Assigned straight into the options: an empty result means the usage has been printed,
        // and status carries what to return.
        collect_options_.broker = broker_options(*collect_, collect_url_, &status);
        if (!collect_options_.broker) return status;
        return run_collect(collect_options_);
    }
#endif

    void add_scpi() {
        scpi_ = app_.add_subcommand(
            "scpi", "Send a SCPI command; for a query (ending in '?') print the meter's answer");
        // Fills the same meter_options_ as measure does.
        add_meter_options(*scpi_, meter_options_);
        scpi_->add_flag("--check-errors", scpi_options_.check_errors,
                        "Read the meter's error queue (SYST:ERR?) afterwards; exit status 1 with "
                        "the meter's text when it holds an error (also one left from before)");
        // Bound to a vector, so the text needs no quotes in the shell as long as single spaces
        // between the words will do; scpi() joins them.
        scpi_->add_option("TEXT", words_, "The command or query (words are joined with spaces)")
            ->required()
            ->type_name("TEXT");
    }

    void add_ports() {
        ports_ = app_.add_subcommand(
            "ports", "List the serial devices present and the device each port 1..8 opens");
        // An empty group hides an option from the help in CLI11. Both exist on the ports
        // subcommand alone, so the list shown by meter_choice_failure() uses the default roots.
        ports_->add_option("--sys-root", roots_.sys)->group("");
        ports_->add_option("--dev-root", roots_.dev)->group("");
    }

    // No meter, two of them or an empty device name: the sentence, and what `tavrin ports`
    // shows, so that the user sees which names there are.
    int meter_choice_failure(CLI::App& app, const std::string& message) {
        char* text = nullptr;
        std::size_t size = 0;
        std::string ports;
        // run_ports() writes to a FILE*, so a stream in memory catches its output for the message.
        // If the stream cannot be opened, the error is still printed, with an empty list.
        if (std::FILE* out = open_memstream(&text, &size)) {
            run_ports(roots_, out);
            // Must come before text and size are read: open_memstream() brings both up to date
            // only on a flush or close. The buffer outlives the stream and belongs to this
            // function.
            std::fclose(out);
            ports.assign(text, size);
            std::free(text);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
        }
        // usage_failure() adds its own newline, so those at the end of the list would leave blank
        // lines before the usage.
        while (!ports.empty() && ports.back() == '\n')
            ports.pop_back();
        return usage_failure(app, message + "\nWhat `tavrin ports` shows:\n" + ports);
    }

    // Checks all the arguments before run_measure() gets them, so a mistake in them costs the user
    // no started measurement. Each failed check returns at once, and only the first one is
    // reported.
    int measure(std::int64_t start_ns) {
        if (const std::string error = meter_choice_error(meter_options_); !error.empty()) {
            return meter_choice_failure(*measure_, error);
        }
        if (const std::string error = recorded_pace_error(meter_options_); !error.empty()) {
            return usage_failure(*measure_, error);
        }
        if (csv_option_->count() > 0 && measure_options_.csv.empty()) {
            return usage_failure(*measure_, "--csv names no file (the name is empty)");
        }
        if (append_ || overwrite_) {
            if (measure_options_.csv.empty()) {
                return usage_failure(*measure_, std::string(append_ ? "--append" : "--overwrite") +
                                                    " needs --csv FILE");
            }
            // With neither flag the mode keeps its default, and csv_refusal() below decides with
            // that whether the file may be used.
            measure_options_.csv_mode = append_ ? CsvMode::kAppend : CsvMode::kOverwrite;
        }
        // The refusal is worked out even without --csv, but it counts only when a file is named.
        // It needs the mode set just above, so the two steps cannot change places.
        if (const std::string refusal =
                csv_refusal(measure_options_.csv, measure_options_.csv_mode);
            !measure_options_.csv.empty() && !refusal.empty()) {
            return usage_failure(*measure_, refusal);
        }
        // By count, so that --limits "" is judged by parse_limits() and not taken for a run
        // without limits.
        if (limits_option_->count() > 0) {
            std::string error;
            measure_options_.limits = parse_limits(limits_text_, &error);
            if (!measure_options_.limits) return usage_failure(*measure_, "--limits: " + error);
        }
#ifdef TAVRIN_FLEET
        if (const int status = publish_settings(); status != 0) return status;
#endif
        return run_measure(meter_options_, measure_options_, start_ns);
    }

    int ports() {
        run_ports(roots_, stdout);
        // Output to a file or pipe is buffered, so a full disk may show only at the flush;
        // ferror() catches a write that failed before it. Without this the list could be cut short
        // with exit status 0.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::fprintf(stderr, "tavrin: cannot write stdout: %s\n", std::strerror(errno));
            return kFailure;
        }
        return 0;
    }

    int scpi(std::int64_t start_ns) {
        if (const std::string error = meter_choice_error(meter_options_); !error.empty()) {
            return meter_choice_failure(*scpi_, error);
        }
        if (const std::string error = recorded_pace_error(meter_options_); !error.empty()) {
            return usage_failure(*scpi_, error);
        }
        const std::string message = join(words_);
        // TEXT is required, yet tavrin scpi "" satisfies the parser, so the joined text is tested
        // as well.
        if (message.empty()) return usage_failure(*scpi_, "TEXT is empty");
        // Measured after joining, so the spaces between the words count too. The limit depends on
        // --no-block-check, which must already be parsed.
        if (static_cast<int>(message.size()) > meter_options_.max_message()) {
            // With the block check on, the message gives the limit in force and then, in brackets,
            // the one without it. With it off, the words only say which setting the number belongs
            // to.
            const std::string unchecked =
                meter_options_.block_check() ? " (" + std::to_string(TAVRIN_MAX_MESSAGE_UNCHECKED) +
                                                   " with --no-block-check)"
                                             : std::string(" with --no-block-check");
            return usage_failure(*scpi_, "TEXT has " + std::to_string(message.size()) +
                                             " characters; a frame takes at most " +
                                             std::to_string(meter_options_.max_message()) +
                                             unchecked);
        }
        scpi_options_.message = message;
        return run_scpi(meter_options_, scpi_options_, start_ns);
    }

    // Declared first and so destroyed last: sim_, which was built on it, goes before it.
    CLI::App app_;
    MeterOptions meter_options_;
    MeasureOptions measure_options_;
    bool append_ = false;
    bool overwrite_ = false;
    std::string limits_text_;
    ScpiOptions scpi_options_;
    std::vector<std::string> words_;
    PortsRoots roots_;
    // This and the other raw CLI::App and CLI::Option pointers refer to objects app_ owns. They
    // are not deleted here and are set while the constructor runs.
    CLI::App* measure_ = nullptr;
    CLI::Option* csv_option_ = nullptr;
    CLI::Option* limits_option_ = nullptr;
    CLI::App* scpi_ = nullptr;
    CLI::App* ports_ = nullptr;
    std::unique_ptr<SimCommand> sim_;
#ifdef TAVRIN_FLEET
    std::string publish_url_;
    std::string station_;
    std::string meter_name_;
    // Taken from a default PublishOptions, so the number in the help and the one used by the
    // publisher have a single source.
    long publish_buffer_ = fleet::PublishOptions{}.buffer;
    double confirm_timeout_ = fleet::PublishOptions{}.end_timeout;
    bool confirm_ = false;
    std::string ca_file_;
    std::string mqtt_user_;
    std::string mqtt_password_file_;
    CLI::Option* publish_option_ = nullptr;
    // Options that measure refuses without --publish. Collect's connection options land here too
    // and are skipped by the pointer test in publish_settings().
    std::vector<CLI::Option*> broker_options_;
    CLI::App* collect_ = nullptr;
    CLI::Option* collect_csv_ = nullptr;
    bool collect_no_confirm_ = false;
    std::string collect_url_;
    std::string collect_since_;
    std::string collect_keep_;
    bool collect_append_ = false;
    bool collect_overwrite_ = false;
    // Partly filled by the parser and partly by collect(), which sets the mode, times,
    // confirmation and broker after its checks.
    CollectOptions collect_options_;
#endif
};

}  // namespace

int main(int argc, char** argv) {
    // Read before anything else, so the time spent on the command line is part of the run. The
    // steady clock does not jump when the system time is set; its value has a meaning only as a
    // difference to another reading of it.
    const std::int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
    // The constructor is inside the try too, since CLI11 throws while options are being declared
    // if, for example, two share a name.
    try {
        Tool tool;
        return tool.main(argc, argv, start_ns);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrin: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tavrin: unknown exception\n");
    }
    // Reached only after one of the handlers above.
    return kFailure;
}
