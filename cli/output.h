// Outputs whose every write is checked: the tool never loses a line without saying so.
#pragma once

#include <cstdio>
#include <string>

namespace tavrin::tool {

// A stream and the name the tool gives it in messages ("stdout", "run.csv"). Each line is
// flushed; the first failure is kept, and nothing more is written after it.
class CheckedOutput {
  public:
    CheckedOutput(std::FILE* stream, std::string name) : stream_(stream), name_(std::move(name)) {}

    // Writes text and a line end and flushes; false once anything failed.
    bool line(const std::string& text);
    bool failed() const { return error_ != 0; }
    // Records a failure found outside the writes (errno of a truncate, say).
    void fail(int error) {
        if (error_ == 0) error_ = error;
    }
    int error() const { return error_; }
    // "cannot write run.csv: No space left on device"
    std::string failure() const;
    const std::string& name() const { return name_; }
    std::FILE* stream() const { return stream_; }
    // Closes the stream (a failed close is a failed write too); false when anything failed.
    bool close();

  private:
    std::FILE* stream_;
    std::string name_;
    int error_ = 0;
};

// How an existing CSV file is treated.
enum class CsvMode { kNew, kAppend, kOverwrite };

// Empty when the CSV file may be written in this mode, else why not: an existing log is never
// replaced without --overwrite.
std::string csv_refusal(const std::string& path, CsvMode mode);

// The CSV log. It is opened before the meter, so that a refused file touches no meter, and
// cleared (--overwrite) only once the meter is open; a file it made is removed when the meter
// does not open.
class CsvLog {
  public:
    CsvLog() = default;
    ~CsvLog();
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

    // 0, or exit status 2 after printing why on stderr: an existing file without --append or
    // --overwrite, or a file that cannot be opened. "-" is the standard output.
    int open(const std::string& path, CsvMode mode);
    // The meter is open: an overwritten file starts empty now.
    bool begin();
    // The meter did not open: a file made by open() goes again.
    void abandon();
    bool is_open() const { return output_.stream() != nullptr; }
    // The log goes to stdout ("-"): the lines for people go to stderr then.
    bool on_stdout() const { return on_stdout_; }
    int fd() const;
    CheckedOutput& output() { return output_; }

  private:
    int open_stdout();

    CheckedOutput output_{nullptr, ""};
    std::string path_;
    CsvMode mode_ = CsvMode::kNew;
    bool created_ = false;
    bool on_stdout_ = false;
};

}  // namespace tavrin::tool
