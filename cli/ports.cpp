/*
 * Prints two lists: the serial ttys that sysfs shows, and the device behind each port number of
 * the driver. For the first, find_devices filters the names in class/tty through classify, fills a
 * Device from sysfs attributes, sorts by kind and number, and then attaches the by-id links. A
 * sysfs attribute that cannot be read leaves its part of the text out and does not end the
 * listing. The second list asks the library for each name and checks it on the real system, not
 * under the given roots.
 */
#include "ports.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "tavrin_serial.h"

namespace tavrin::tool {
namespace {

// Port types of the kernel's serial core (the "type" attribute of a ttyS); 0 is no UART.
constexpr std::array<std::string_view, 15> kUartTypes{
    "",      "8250",     "16450",  "16550", "16550A", "Cirrus", "16650",   "16650V2",
    "16750", "Startech", "16C950", "16654", "16850",  "RSA",    "NS16550A"};

// The order matters: the index is the first sort key, and find_devices takes index 0 to mean a
// ttyS port.
constexpr std::array<std::string_view, 3> kPrefixes{"ttyS", "ttyUSB", "ttyACM"};

// Above this the adapter holds received bytes back long enough to slow every exchange.
constexpr long kMostLatencyMs = 1;

struct Device {
    std::string name;  // ttyUSB0
    std::string description;
    // Full paths of the links whose target has this device's name, sorted.
    std::vector<std::string> by_id;
    std::string driver;              // the kernel driver's name, "" when sysfs has none
    std::optional<long> latency_ms;  // a USB adapter's latency timer
    std::string latency_path;
};

// An unreadable or empty file gives nullopt, while a file with just a line end gives an empty
// string. Trailing blanks go, so that the values can be joined into one line of text.
std::optional<std::string> read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

// A directory that cannot be opened counts as empty. The names come in readdir's order, so callers
// sort where order shows.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// dir/name, built in one string.
std::string child(const std::string& dir, std::string_view name) {
    std::string path = dir;
    path += '/';
    path += name;
    return path;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// (prefix index, number) for ttyUSB3, so that ttyS2 sorts before ttyS10.
std::optional<std::pair<std::size_t, long>> classify(const std::string& name) {
    for (std::size_t i = kPrefixes.size(); i-- > 0;) {
        const std::string_view prefix = kPrefixes[i];
        // A bare prefix such as "ttyS" has no number and is no match. "ttyS10" gives {0, 10} and
        // "ttyUSB3" gives {1, 3}; "ttySx1" fails the digit test below and is dropped.
        if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::pair{i, std::strtol(digits.c_str(), nullptr, 10)};
    }
    return std::nullopt;
}

// An empty result makes find_devices drop the port: that happens when the type is missing, zero or
// not a number. Type 4 gives "UART 16550A"; 15, just past the table, gives "UART type 15".
std::string uart_description(const std::string& tty_dir) {
    const auto type = read_line(tty_dir + "/type");
    if (!type) return "";
    const long n = std::strtol(type->c_str(), nullptr, 10);
    if (n <= 0) return "";
    if (static_cast<std::size_t>(n) < kUartTypes.size()) {
        return "UART " + std::string(kUartTypes[static_cast<std::size_t>(n)]);
    }
    return "UART type " + std::to_string(n);
}

// The USB device above a tty in sysfs: vendor and product id, maker, product, serial number.
std::string usb_description(const std::string& tty_dir, const std::string& sys_root) {
    std::array<char, PATH_MAX> resolved{};
    if (realpath((tty_dir + "/device").c_str(), resolved.data()) == nullptr) return "";
    std::array<char, PATH_MAX> root{};
    // Both paths are resolved, since the climb below stops by comparing their lengths; a root
    // reached through a symlink would otherwise have the wrong length.
    const std::string top = realpath(sys_root.c_str(), root.data()) != nullptr ? root.data() : "/";
    // The tty hangs below a USB interface, and the ids belong to the device above that, so each
    // step cuts the last path component until a directory has idVendor. A device that is not on
    // USB runs up to the root and gets "".
    for (std::string dir = resolved.data(); dir.size() > top.size();
         dir = dir.substr(0, dir.rfind('/'))) {
        const auto vendor = read_line(dir + "/idVendor");
        if (!vendor) continue;
        std::string text = "USB " + *vendor + ":" + read_line(dir + "/idProduct").value_or("????");
        for (const char* attribute : {"manufacturer", "product"}) {
            if (const auto value = read_line(child(dir, attribute))) text += ", " + *value;
        }
        if (const auto serial = read_line(dir + "/serial")) text += ", serial " + *serial;
        return text;
    }
    return "";
}

// The name of the driver bound to the tty's device (ftdi_sio, cdc_acm, serial8250, ...).
std::string driver_name(const std::string& tty_dir) {
    std::array<char, PATH_MAX> resolved{};
    // The driver entry is a symlink into sysfs, so the last component of its resolved path is the
    // driver's name.
    if (realpath((tty_dir + "/device/driver").c_str(), resolved.data()) == nullptr) return "";
    const std::string_view path = resolved.data();
    return std::string(path.substr(path.rfind('/') + 1));
}

// The latency timer of a USB serial adapter, in milliseconds.
void read_latency(Device& device, const std::string& sys_root) {
    device.latency_path = sys_root + "/bus/usb-serial/devices/" + device.name + "/latency_timer";
    const auto text = read_line(device.latency_path);
    // Only plain digits count as a timer value. Otherwise latency_ms stays empty, as for a ttyACM
    // device, which has no entry under usb-serial, and print_driver then never uses the path set
    // above.
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) {
        return;
    }
    device.latency_ms = std::strtol(text->c_str(), nullptr, 10);
}

std::vector<Device> find_devices(const PortsRoots& roots) {
    const std::string class_dir = roots.sys + "/class/tty";
    // The sort key from classify travels beside each device, because the name alone would sort as
    // text.
    std::vector<std::pair<std::pair<std::size_t, long>, Device>> found;
    for (const std::string& name : entries(class_dir)) {
        const auto kind = classify(name);
        if (!kind) continue;
        const std::string tty_dir = child(class_dir, name);
        Device device{name, "", {}, driver_name(tty_dir), std::nullopt, ""};
        if (kind->first == 0) {
            // The 8250 driver registers ttyS ports whether or not a UART answers there.
            device.description = uart_description(tty_dir);
            if (device.description.empty()) continue;
        } else {
            device.description = usb_description(tty_dir, roots.sys);
            read_latency(device, roots.sys);
        }
        // A device that sysfs knows but that has no node is still listed, with this note.
        if (!exists(child(roots.dev, name))) device.description += " (no device node)";
        found.emplace_back(*kind, std::move(device));
    }
    // Pairs compare the prefix index first and then the number: {0, 2}, {0, 10}, {1, 0} lists
    // ttyS2, ttyS10, ttyUSB0.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::string by_id_dir = roots.dev + "/serial/by-id";
    std::vector<Device> devices;
    for (auto& [kind, device] : found) {
        for (const std::string& link : entries(by_id_dir)) {
            const std::string link_path = child(by_id_dir, link);
            std::array<char, PATH_MAX> target{};
            // readlink adds no terminator, so the view below is bounded by n. An entry that is not
            // a link gives -1 and is skipped.
            const ssize_t n = readlink(link_path.c_str(), target.data(), target.size() - 1);
            if (n <= 0) continue;
            const std::string_view to(target.data(), static_cast<std::size_t>(n));
            const std::size_t slash = to.rfind('/');
            const std::string_view base =
                slash == std::string_view::npos ? to : to.substr(slash + 1);
            // Just the last component is compared, as the links are usually relative:
            // "../../ttyUSB0" matches ttyUSB0. One device may collect several links.
            if (base == device.name) device.by_id.push_back(link_path);
        }
        std::sort(device.by_id.begin(), device.by_id.end());
        devices.push_back(std::move(device));
    }
    return devices;
}

// A name with a scheme is no path, so it is not looked up in the file system.
std::string_view presence(const std::string& device) {
    if (device.find("://") != std::string::npos) return "network";
    return exists(device) ? "present" : "missing";
}

void print_driver(std::FILE* out, const Device& device) {
    std::string line = device.driver.empty() ? "" : "driver " + device.driver;
    if (device.latency_ms) {
        if (!line.empty()) line += ", ";
        line += "latency timer " + std::to_string(*device.latency_ms) + " ms";
    }
    // The empty padded field puts the text under the description column; with neither a driver nor
    // a timer nothing is printed.
    if (!line.empty()) std::fprintf(out, "  %-14s %s\n", "", line.c_str());
    // A timer of 16 ms prints the warning, one of 1 ms does not.
    if (device.latency_ms && *device.latency_ms > kMostLatencyMs) {
        std::fprintf(out,
                     "  %-14s warning: the adapter holds received bytes up to %ld ms, and every "
                     "exchange waits for it; lower it with:\n"
                     "  %-14s   echo 1 | sudo tee %s\n",
                     "", *device.latency_ms, "", device.latency_path.c_str());
    }
}

}  // namespace

std::string device_name(int port) {
    // The first call, without a buffer, asks for the length; a negative one means no such port.
    // The second gets one byte more for the terminator, which the last resize cuts off again.
    const int length = tavrin_serial_device_name(port, nullptr, 0);
    if (length < 0) return {};
    std::string name(static_cast<std::size_t>(length) + 1, '\0');
    tavrin_serial_device_name(port, name.data(), static_cast<int>(name.size()));
    name.resize(static_cast<std::size_t>(length));
    return name;
}

// Finding no device is no error: the status is 0 either way.
int run_ports(const PortsRoots& roots, std::FILE* out) {
    std::fprintf(out, "Serial devices:\n");
    const auto devices = find_devices(roots);
    if (devices.empty()) std::fprintf(out, "  (none found)\n");
    for (const Device& device : devices) {
        const std::string path = child(roots.dev, device.name);
        std::fprintf(out, "  %-14s %s\n", path.c_str(), device.description.c_str());
        for (const std::string& link : device.by_id)
            std::fprintf(out, "  %-14s %s\n", "", link.c_str());
        print_driver(out, device);
    }
    std::fprintf(
        out,
        "Ports of the driver (tavrin_serial_set_device, else TAVRIN_COM<n>, else the default):\n");
    for (int port = TAVRIN_SERIAL_FIRST_PORT; port <= TAVRIN_SERIAL_LAST_PORT; ++port) {
        const std::string name = device_name(port);
        const std::string variable = "TAVRIN_COM" + std::to_string(port);
        const char* from_env = std::getenv(variable.c_str());
        // A variable that is set but empty counts as not set, and the label is then "default".
        const bool named = from_env != nullptr && from_env[0] != '\0';
        std::fprintf(out, "  port %d  %-24s %-12s %s\n", port, name.c_str(),
                     named ? variable.c_str() : "default", std::string(presence(name)).c_str());
    }
    return 0;
}

}  // namespace tavrin::tool
