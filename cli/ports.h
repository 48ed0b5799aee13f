// tavrin ports: the serial devices present, and the device each driver port opens.
#pragma once

#include <cstdio>
#include <string>

namespace tavrin::tool {

struct PortsRoots {
    std::string sys = "/sys";  // other roots let a test show a machine it made up
    std::string dev = "/dev";
};

int run_ports(const PortsRoots& roots, std::FILE* out);

// The device that driver port n opens now, as the library names it ("" for no such port).
std::string device_name(int port);

}  // namespace tavrin::tool
