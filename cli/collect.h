// tavrin collect: every station's readings from the broker into one SQLite or PostgreSQL
// database or one merged CSV file, and the summary per station and meter.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "broker_url.h"
#include "output.h"
#include "store.h"

namespace tavrin::tool {

struct CollectOptions {
    std::optional<fleet::BrokerOptions> broker;  // none: --summary of the database alone
    std::string db;
    fleet::StoreAccess db_access;  // a database server's password file
    std::string csv;
    CsvMode csv_mode = CsvMode::kNew;
    bool summary = false;
    fleet::SummaryQuery summary_query;  // --since, --station
    bool gaps = false;                  // list the runs of db that lack readings, no broker
    std::string import_csv;             // a station's CSV log to store in db, no broker
    std::string client_id;              // empty: one made from the host, the prefix and the output
    std::optional<std::chrono::seconds> keep;  // --keep: prune readings older than this
    std::string keep_text;                     // as given, for the log
    std::string share_group;  // --share: one of the group's collectors; empty: the only one
    bool confirm = true;      // --no-confirm: tell the stations nothing of what is stored
};

// Collects until SIGINT, SIGTERM or SIGHUP (its normal end: exit 0), then prints the summary when
// asked. Exit status 1 when the broker cannot be reached or the database or CSV cannot be
// written, 2 when the output may not be written.
int run_collect(const CollectOptions& options);

}  // namespace tavrin::tool
