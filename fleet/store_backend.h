// What open_store() chooses from: each backend's opener, defined in the backend's own file
// (store_<name>.cpp) and named in the table of schemes in store.cpp. The collector and the tool
// use store.h alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "store.h"

namespace tavrin::fleet {

// Opens the store that db (the --db value, as given) names; the contract of open_store().
using StoreOpener = std::unique_ptr<ReadingStore> (*)(const std::string& db, StoreUse use,
                                                      const StoreAccess& access,
                                                      std::string* error);

// SQLite (store_sqlite.cpp): db is the database file, or one of SQLite's file: URIs.
std::unique_ptr<ReadingStore> open_sqlite_store(const std::string& db, StoreUse use,
                                                const StoreAccess& access, std::string* error);

// PostgreSQL (store_postgres.cpp; store_postgres_off.cpp in a tavrin built without libpq): db
// is a libpq connection URI without a password.
std::unique_ptr<ReadingStore> open_postgres_store(const std::string& db, StoreUse use,
                                                  const StoreAccess& access, std::string* error);

// A backend's holdings() reads a run from the seq it was last known whole through, so that a
// confirmation after each batch costs the batch's readings, not the run's. The database only
// grows between prunes: a prune forgets every run.
class KnownWholeRuns {
  public:
    std::int64_t through(const std::string& run) const {
        const auto known = through_.find(run);
        return known == through_.end() ? 0 : known->second;
    }
    // After a read; a run that has ended whole is asked about no more (unless a duplicate
    // touches it), and is forgotten.
    void remember(const RunHoldings& holdings) {
        if (holdings.ended && holdings.missing.empty()) {
            through_.erase(holdings.run);
        } else {
            through_[holdings.run] = holdings.through;
        }
    }
    void forget() { through_.clear(); }

  private:
    std::map<std::string, std::int64_t> through_;
};

// From the count, lowest and highest seq of the run's readings above `from` (every seq up to it
// known stored): what is stored, the highest seq and a hole before the lowest.
void add_extent(std::int64_t from, std::int64_t above, std::int64_t lowest, std::int64_t highest,
                RunHoldings* holdings);
// Once the holes between the stored seqs are in: the tail up to the end's count, and through.
void finish_holdings(RunHoldings* holdings);

}  // namespace tavrin::fleet
