/*
 * Compares device numbers to find who has a port open: stat gives the number of the wanted
 * character device, then the numbered directories of /proc are searched for a descriptor with the
 * same number. The tool's own process is passed over, and the first match ends the search. What
 * cannot be opened or read counts as no match, so an empty result does not prove the device free.
 */
#include "holder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace tavrin::tool {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool is_number(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (std::isdigit(static_cast<unsigned char>(*text)) == 0) return false;
    }
    return true;
}

bool holds(const std::string& pid_dir, dev_t device) {
    const std::string fd_dir = pid_dir + "/fd";
    Dir dir(opendir(fd_dir.c_str()));
    if (!dir) return false;
    while (const dirent* entry = readdir(dir.get())) {
        if (!is_number(entry->d_name)) continue;
        struct stat st {};
        // stat follows the link to the open file itself; a descriptor closed since readdir listed
        // it fails here and is passed over.
        if (stat((fd_dir + "/" + entry->d_name).c_str(), &st) != 0) continue;
        if (S_ISCHR(st.st_mode) && st.st_rdev == device) return true;
    }
    return false;
}

std::string command_name(const std::string& pid_dir) {
    std::ifstream comm(pid_dir + "/comm");
    std::string name;
    std::getline(comm, name);
    // The process may have ended since its descriptor was found; comm then gives no line.
    return name.empty() ? "unknown" : name;
}

}  // namespace

std::optional<Holder> find_holder(const std::string& device) {
    struct stat target {};
    if (stat(device.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return std::nullopt;
    Dir proc(opendir("/proc"));
    if (!proc) return std::nullopt;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc.get())) {
        if (!is_number(entry->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid == self) continue;
        const std::string pid_dir = std::string("/proc/") + entry->d_name;
        if (holds(pid_dir, target.st_rdev)) return Holder{pid, command_name(pid_dir)};
    }
    return std::nullopt;
}

}  // namespace tavrin::tool
