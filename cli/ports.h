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

}  // namespace tavrin::tool
