#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::tool {

bool CheckedOutput::line(const std::string& text) {
    if (error_ != 0 || stream_ == nullptr) return false;
    if (std::fputs(text.c_str(), stream_) < 0 || std::fputc('\n', stream_) == EOF ||
        std::fflush(stream_) != 0) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

std::string CheckedOutput::failure() const {
    return "cannot write " + name_ + ": " + std::strerror(error_);
}

bool CheckedOutput::close() {
    if (stream_ == nullptr) return error_ == 0;
    errno = 0;
    const int rc = std::fclose(stream_);
    stream_ = nullptr;
    if (rc != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
    return error_ == 0;
}

std::string csv_refusal(const std::string& path, CsvMode mode) {
    struct stat st {};
    // Only a regular file holds a log that could be lost; a device or a FIFO is written as is.
    if (mode != CsvMode::kNew || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return path + " exists: give --append to add this run to it or --overwrite to replace it";
}

CsvLog::~CsvLog() {
    output_.close();
}

int CsvLog::open(const std::string& path, CsvMode mode) {
    path_ = path;
    mode_ = mode;
    if (path == "-") return open_stdout();
    if (const std::string refusal = csv_refusal(path, mode); !refusal.empty()) {
        std::fprintf(stderr, "tavrin: %s\n", refusal.c_str());
        return 2;
    }
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    // Without waiting: a FIFO that no program reads would hold the open for ever.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    if (!exists) flags |= O_EXCL;
    if (mode == CsvMode::kAppend) flags |= O_APPEND;
    const int fd = ::open(path.c_str(), flags, 0666);
    // Once open, writes wait for a slow reader as they should.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* stream = fd >= 0 ? fdopen(fd, mode == CsvMode::kAppend ? "a" : "w") : nullptr;
    if (stream == nullptr) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "tavrin: cannot write %s: %s\n", path.c_str(),
                     error == ENXIO && exists && S_ISFIFO(st.st_mode)
                         ? "it is a FIFO that no program reads (start its reader first)"
                         : std::strerror(error));
        return 2;
    }
    created_ = !exists;
    output_ = CheckedOutput(stream, path);
    return 0;
}

// The log on a stream of its own over stdout, so that closing it checks every write.
int CsvLog::open_stdout() {
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    std::FILE* stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (stream == nullptr) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "tavrin: cannot write stdout: %s\n", std::strerror(error));
        return 2;
    }
    on_stdout_ = true;
    output_ = CheckedOutput(stream, "stdout");
    return 0;
}

namespace {

// True when the regular file at path is not empty and its last byte is no line end.
bool ends_mid_line(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    char last = '\n';
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        pread(fd, &last, 1, st.st_size - 1) != 1) {
        last = '\n';
    }
    ::close(fd);
    return last != '\n';
}

}  // namespace

bool CsvLog::begin() {
    // A log whose last line has no line end: this run starts on a line of its own.
    if (mode_ == CsvMode::kAppend && !on_stdout_ && ends_mid_line(path_)) return output_.line("");
    struct stat st {};
    if (mode_ != CsvMode::kOverwrite || fstat(fd(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (ftruncate(fd(), 0) == 0) return true;
    // Nothing of the old log may stay behind the new one: a failure here is a failed write.
    output_.fail(errno);
    return false;
}

void CsvLog::abandon() {
    output_.close();
    if (created_) ::unlink(path_.c_str());
    created_ = false;
}

int CsvLog::fd() const {
    return output_.stream() != nullptr ? fileno(output_.stream()) : -1;
}

}  // namespace tavrin::tool
