// A tavrin built without libpq: a postgresql:// database is refused with what to install.
#include "store_backend.h"

namespace tavrin::fleet {

std::unique_ptr<ReadingStore> open_postgres_store(const std::string& /*db*/, StoreUse /*use*/,
                                                  const StoreAccess& /*access*/,
                                                  std::string* error) {
    *error =
        "this tavrin was built without PostgreSQL: install libpq-dev (Debian) and build "
        "again (configure with -DTAVRIN_POSTGRESQL=ON)";
    return nullptr;
}

}  // namespace tavrin::fleet
