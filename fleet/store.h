// The collector's SQLite database: one table of runs, one of readings (one row per run and
// sequence number), written in batched transactions with a WAL journal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "message_format.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::fleet {

class ReadingStore {
  public:
    // nullptr and a sentence in *error when the file cannot be opened or set up.
    static std::unique_ptr<ReadingStore> open(const std::string& path, std::string* error);
    ~ReadingStore();
    ReadingStore(const ReadingStore&) = delete;
    ReadingStore& operator=(const ReadingStore&) = delete;

    // One transaction for all of them. The readings new to the database (duplicates are
    // dropped) in *stored; false and a sentence in *error when the database refuses the write.
    bool store(const std::vector<RunMessage>& runs, const std::vector<ReadingMessage>& readings,
               long* stored, std::string* error);

    // Per station and meter: readings, failures by code, limit failures, last value, last seen.
    bool summary(std::vector<std::string>* lines, std::string* error);

    const std::string& path() const { return path_; }

  private:
    ReadingStore() = default;
    bool prepare(std::string* error);
    std::string failure(const std::string& what) const;

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_reading_ = nullptr;
    sqlite3_stmt* insert_run_ = nullptr;
    sqlite3_stmt* known_run_ = nullptr;
};

// Lines of a table: the first row is the heading; columns padded to the widest cell.
std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows);

}  // namespace tavrin::fleet
