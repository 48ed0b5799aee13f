// collect --import: a station's CSV log (measured with --publish) into the collector's database.
#pragma once

#include <string>

#include "store.h"

namespace tavrin::tool {

// Stores each run section of the log (its header's run id, station and meter name; its n-th row
// the reading with seq n), dropping the readings the database holds already, and gives the run
// the log's end unless its own came. Prints what it stored and dropped per run. 0, or 1 (told on
// stderr) for a log without a run id, or a database that cannot be written.
int import_log(const std::string& db, const fleet::StoreAccess& access, const std::string& path);

}  // namespace tavrin::tool
