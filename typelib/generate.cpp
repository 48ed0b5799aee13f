// Writes the type library of tavrin.dll to the file named on the command line.
#include <cstdio>
#include <vector>

#include "msft_writer.h"
#include "tavrin_library.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.tlb\n", argv[0]);
        return 2;
    }
    const std::vector<std::uint8_t> bytes = tavrin::typelib::write_msft(tavrin::typelib::kTavrin);
    if (bytes.empty()) {
        std::fprintf(stderr, "%s: the library description cannot be encoded\n", argv[0]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
