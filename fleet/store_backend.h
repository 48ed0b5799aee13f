// What open_store() chooses from: each backend's opener, defined in the backend's own file
// (store_<name>.cpp) and named in the table of schemes in store.cpp. The collector and the tool
// use store.h alone.
#pragma once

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

}  // namespace tavrin::fleet
