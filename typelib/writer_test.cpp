/*
 * Checks the name hash and the MSFT writer against bytes and hashes written down by hand. Small
 * helpers turn a readable dump into bytes, build hash segments and read little-endian words back.
 * The tests then compare one complete small file byte by byte, follow offsets through generated
 * files to inspect constants and name chains, and confirm that bad descriptions give no output.
 * kSmall is the common base: the whole-file test writes it as it is, while the tests for constants
 * and refusals copy it and replace only its modules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "msft_writer.h"
#include "name_hash.h"
#include "tavrin_library.h"

namespace tavrin::typelib {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes from a dump in file order: groups of hex digits, "quoted text", and xx*N for N bytes xx.
Bytes from_dump(std::string_view dump) {
    // The dump must be well formed, as nothing here reports an error: quotes have to be closed,
    // and the two digits of a byte must stand together.
    Bytes out;
    std::size_t i = 0;
    // Digits sort before letters in ASCII, so one comparison separates them; setting bit 0x20
    // folds upper case, so both 'F' and 'f' give 15.
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    while (i < dump.size()) {
        const char c = dump[i];
        if (c == ' ' || c == '\n') {
            ++i;
        } else if (c == '"') {
            const std::size_t end = dump.find('"', i + 1);
            for (std::size_t j = i + 1; j < end; ++j)
                out.push_back(static_cast<std::uint8_t>(dump[j]));
            i = end + 1;
        } else {
            const auto byte = static_cast<std::uint8_t>(hex(dump[i]) << 4 | hex(dump[i + 1]));
            i += 2;
            if (i < dump.size() && dump[i] == '*') {
                std::size_t count = 0;
                // Starts on the '*', and the increment in the condition steps over it and then
                // over each digit, leaving i on the first character after the count. For "57*12"
                // the count goes 1, then 12. A space must follow the count, or the digits of the
                // next byte would be read as part of it.
                while (++i < dump.size() && dump[i] >= '0' && dump[i] <= '9') {
                    count = count * 10 + static_cast<std::size_t>(dump[i] - '0');
                }
                out.insert(out.end(), count, byte);
            } else {
                out.push_back(byte);
            }
        }
    }
    return out;
}

// A hash segment: all buckets empty except the given (bucket, offset) heads.
Bytes hash_segment(std::size_t buckets,
                   std::initializer_list<std::pair<std::size_t, std::uint32_t>> heads) {
    // An empty bucket is the word 0xFFFFFFFF, since 0 is a valid offset, that of the first entry.
    // Filling with 0xFF bytes therefore empties all buckets at once.
    Bytes out(buckets * 4, 0xFF);
    for (auto [bucket, offset] : heads) {
        // Stores the offset low byte first: head {24, 0x14} puts 14 00 00 00 at bytes 96 to 99.
        // The bucket must be below the bucket count, as the index is not checked.
        for (int b = 0; b < 4; ++b)
            out[bucket * 4 + b] = static_cast<std::uint8_t>(offset >> 8 * b);
    }
    return out;
}

void append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Reads a little-endian word. at() throws beyond the end, so a wrong offset in a generated file
// fails the test instead of reading stray memory. The top byte is widened to unsigned before its
// shift, because as a promoted int it could run into the sign bit.
std::uint32_t u32_at(const Bytes& file, std::size_t at) {
    return file.at(at) | file.at(at + 1) << 8 | file.at(at + 2) << 16 |
           static_cast<std::uint32_t>(file.at(at + 3)) << 24;
}

// This list is what ties name_hash() to the system. The chain test below compares stored hashes
// with name_hash() itself, so it would not notice an error in the function. A new name in kTavrin
// belongs here too.
TEST(NameHash, MatchesTheSystemHashOfEveryNameOfTheLibrary) {
    // Low words of LHashValOfNameSysA(SYS_WIN32, 0x0409, name) as the system computes them.
    const std::array<std::pair<std::string_view, std::uint16_t>, 37> known{{
        {"Tavrin", 0x98c4},
        {"DLLConstants", 0x3818},
        {"Initialize", 0x4ed3},
        {"Measure", 0x1f77},
        {"System", 0xa161},
        {"Close", 0x05ab},
        {"ACK", 0x72d9},
        {"TAVRIN_MAX_INSTR", 0xe46a},
        {"TAVRIN_MEASURING", 0xfa79},
        {"TAVRIN_OVERRANGE", 0xc709},
        {"CR", 0x5cd6},
        {"ENQ", 0x89da},
        {"EOT", 0x8a02},
        {"ETX", 0x8abf},
        {"MAX_BYTE", 0xc437},
        {"NAK", 0xb814},
        {"NUL", 0xbaf9},
        {"STX", 0xd59d},
        {"tavrin_init", 0xac4c},
        {"COMPort", 0xfa6f},
        {"baudRate", 0x2419},
        {"timeout_seconds", 0x188b},
        {"blockCheck", 0xc865},
        {"groupAddress", 0xe0a0},
        {"userAddress", 0xe046},
        {"resetDevice", 0x11cf},
        {"instrumentID", 0xa047},
        {"tavrin_meas_start", 0x0999},
        {"tavrin_meas_read", 0x9639},
        {"measuringValue", 0x3924},
        {"unit", 0x9f81},
        {"tavrin_meas_stop", 0xae20},
        {"tavrin_send_scpi", 0x51da},
        {"sendSCPIMessage", 0x2cce},
        {"tavrin_receive_scpi", 0xb74a},
        {"instrumentAnswers", 0x1640},
        {"tavrin_close", 0x6821},
    }};
    for (auto [name, hash] : known)
        EXPECT_EQ(name_hash(name), hash) << name;
    // The collation folds case and weighs W as V and Y as U.
    EXPECT_EQ(name_hash("Wavy"), name_hash("vAVU"));
    // Each step multiplies by 37 before adding, so the order of the characters counts.
    EXPECT_NE(name_hash("ab"), name_hash("ba"));
}

// A two-module library whose complete file is known byte for byte: it loads through the
// system's loader with every item intact.
constexpr std::array<Constant, 1> kAck{{{"ACK", 6}}};
constexpr std::array<Param, 1> kId{{{"instrumentID", kInt}}};
constexpr std::array<Function, 1> kCloseFn{{{"tavrin_close", kInt, kId, "Close", 7}}};
// One module with only a constant and one with only a function, so the expected file shows both
// kinds of member record.
constexpr std::array<Module, 2> kSmallModules{{
    {"DLLConstants", std::nullopt, 0, std::nullopt, {}, kAck},
    {"Close", "Close", 8, "tavrin.dll", kCloseFn, {}},
}};
// Any change to this description must be matched in small_library_file(), including the lengths
// and offsets that follow from it.
constexpr Library kSmall{
    .name = "Tavrin",
    .guid = {0x6a3c1f10, 0x2b7e, 0x4c55, {0x9d, 0x1a, 0x7e, 0x0b, 0x5c, 0x2f, 0x4a, 0x01}},
    .lcid = 0x0409,
    .major_version = 0,
    .minor_version = 0,
    .help_file = "Tavrin.hlp",
    .help = "Driver for the micro-ohmmeter, 8 ranges from 20 milliohm to 200 kiloohm",
    .help_context = 8,
    .modules = kSmallModules,
};

Bytes small_library_file() {
    // Words are little-endian. The header takes 0x54 bytes, then comes one offset per module (0
    // and 0x64, as a module record is 100 bytes), then 15 directory entries of 16 bytes. That
    // makes 0x54 + 8 + 240 = 0x14C, the offset in the first directory entry, where the module
    // records start. The second word of a module record is the file offset of its members: 0x5A8
    // and 0x5CC.
    Bytes file = from_dump(R"(
        4d534654 02000100 00000000 09040000 09040000 51000000 00000000 00000000
        02000000 0c000000 00000000 08000000 06000000 32000000 00000000 00000000
        ffffffff 20000000 80000000 ffffffff 00000000
        00000000 64000000
        4c010000 c8000000 ffffffff 0f000000  ffffffff 00000000 ffffffff 0f000000
        ffffffff 00000000 ffffffff 0f000000  ffffffff 00000000 ffffffff 0f000000
        14020000 80000000 ffffffff 0f000000  94020000 18000000 ffffffff 0f000000
        ac020000 00020000 ffffffff 0f000000  ac040000 80000000 ffffffff 0f000000
        2c050000 7c000000 ffffffff 0f000000  ffffffff 00000000 ffffffff 0f000000
        ffffffff 00000000 ffffffff 0f000000  ffffffff 00000000 ffffffff 0f000000
        ffffffff 00000000 ffffffff 0f000000  ffffffff 00000000 ffffffff 0f000000
        ffffffff 00000000 ffffffff 0f000000

        220a0000 a8050000 34000000 2c000000 03000000 00000000 00000100 00000000
        00000000 00000000 00000000 ffffffff 00000000 14000000 00000000 ffffffff
        00000000 00000000 ffffffff 00000000 00000000 ffffffff 00000000 00000000
        ffffffff
        220a0100 cc050000 50000000 48000000 03000000 00000000 01000000 00000000
        00000000 00000000 00000000 ffffffff 00000000 3c000000 00000000 58000000
        00000000 08000000 ffffffff 00000000 01000000 60000000 00000000 00000000
        ffffffff
    )");
    append(file, hash_segment(32, {{18, 0}}));
    append(file, from_dump("101f3c6a 7e2b 554c 9d1a7e0b5c2f4a01 feffffff ffffffff"));
    // The bucket is the low seven bits of the name's hash, and the head is the entry's offset in
    // the name table. "Tavrin" hashes to 0x98C4, and 0x98C4 & 0x7F is 68, so bucket 68 holds
    // offset 0; "Close" with 0x05AB falls into bucket 43.
    append(file, hash_segment(
                     128, {{24, 0x14}, {33, 0x50}, {43, 0x3c}, {68, 0}, {71, 0x68}, {89, 0x2c}}));
    // Names, then strings, then the members of each module. Names and strings are filled up with
    // 0x57 to a multiple of four: "Tavrin" takes 12 + 6 bytes and two of filler, so the next name
    // starts at 0x14. Equal strings are stored once: "Close" at 0x58 serves both the module and
    // the function. A member block opens with the length of its records, and after them come the
    // member's id, name offset and record offset.
    append(file, from_dump(R"(
        ffffffff ffffffff 06 00 c498 "Tavrin" 57*2
        00000000 ffffffff 0c 38 1838 "DLLConstants"
        00000000 ffffffff 03 30 d972 "ACK" 57
        64000000 ffffffff 05 38 ab05 "Close" 57*3
        64000000 ffffffff 0c 30 2168 "tavrin_close"
        ffffffff ffffffff 0c 00 47a0 "instrumentID"

        0a00 "Tavrin.hlp"
        4700 "Driver for the micro-ohmmeter, 8 ranges from 20 milliohm to 200 kiloohm" 57*3
        0500 "Close" 57
        0a00 "tavrin.dll"
        0c00 "tavrin_close" 57*2

        14000000
        14000000 03000380 00000000 02003400 0600008c
        00000040 2c000000 00000000

        30000000
        30000000 16000380 00000000 00004400 0b040000 01000000
        07000000 58000000 6c000000
        16000380 68000000 01000000
        00000060 50000000 00000000
    )"));
    return file;
}

TEST(MsftWriter, WritesTheKnownFileOfASmallLibrary) {
    const Bytes expected = small_library_file();
    // Checks the dump itself first, so that a slip in typing it is not taken for an error of the
    // writer. The size check after it keeps the loop within both vectors.
    ASSERT_EQ(expected.size(), 1548u);
    const Bytes written = write_msft(kSmall);
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(written[i], expected[i]) << "first difference at file offset 0x" << std::hex << i;
    }
}

// The loader does not sign-extend inline values, so only 0..0x3FFFFFF may sit in the record;
// other constants must go to the custom-data segment as (vt, value, filler).
TEST(MsftWriter, KeepsOnlySmallNonNegativeConstantsInline) {
    static constexpr std::array<Constant, 4> values{
        {{"Largest", 0x3FFFFFF}, {"Minus5", -5}, {"TooLarge", 0x4000000}, {"Zero", 0}}};
    static constexpr std::array<Module, 1> modules{
        {{"Values", std::nullopt, 0, std::nullopt, {}, values}}};
    Library lib = kSmall;
    lib.modules = modules;
    const Bytes file = write_msft(lib);
    ASSERT_FALSE(file.empty());

    // With a single module the directory starts at 0x54 + 4 = 0x58. Entry 11 is the custom-data
    // segment, its first word the offset and its second the length.
    const std::uint32_t custdata = u32_at(file, 0x58 + 11 * 16);
    ASSERT_EQ(u32_at(file, 0x58 + 11 * 16 + 4), 16u);  // two 8-byte values
    const Bytes expected_data = from_dump("0300 fbffffff 5757 0300 00000004 5757");
    EXPECT_EQ(Bytes(file.begin() + custdata, file.begin() + custdata + 16), expected_data);

    // Directory entry 0 leads to the module record, whose second word leads to the members; the
    // last + 4 skips the length word in front. Each constant's record is 0x14 bytes long with its
    // value field at 0x10.
    const std::uint32_t members = u32_at(file, u32_at(file, 0x58) + 4) + 4;
    // An inline value is 0x8C000000 with the number in the low 26 bits, so 0x3FFFFFF gives
    // 0x8FFFFFFF and zero gives 0x8C000000. Minus5 and TooLarge hold offsets into the custom data
    // instead, 0 and 8.
    const std::array<std::uint32_t, 4> fields{0x8FFFFFFF, 0, 8, 0x8C000000};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(u32_at(file, members + i * 0x14 + 0x10), fields[i]) << values[i].name;
    }
}

// Hosts bind names through the name hash: every entry of the name table must be reachable from
// its bucket, also where names collide (TAVRIN_MEASURING and NUL share bucket 121).
TEST(MsftWriter, ChainsEveryNameIntoItsHashBucket) {
    const Bytes file = write_msft(kTavrin);
    ASSERT_FALSE(file.empty());
    // The module offsets lie between header and directory, so the directory moves by four bytes
    // with each module; five modules put it at 0x68.
    const std::size_t directory = 0x54 + 4 * kModules.size();
    constexpr std::size_t kEntry = 16;  // the size of a segment's directory entry
    const std::uint32_t hash = u32_at(file, directory + 6 * kEntry);
    const std::uint32_t names = u32_at(file, directory + 7 * kEntry);
    const std::uint32_t names_length = u32_at(file, directory + 7 * kEntry + 4);

    std::vector<std::uint32_t> chained;
    for (std::uint32_t bucket = 0; bucket < 128; ++bucket) {
        std::uint32_t entry = u32_at(file, hash + 4 * bucket);
        // The guard ends a chain that loops back on itself. With 37 names a correct chain never
        // gets near 100, and a looping one leaves repeated offsets that fail the comparison below.
        for (int guard = 0; entry != 0xFFFFFFFF && guard < 100; ++guard) {
            const std::uint16_t stored =
                static_cast<std::uint16_t>(u32_at(file, names + entry + 8) >> 16);
            EXPECT_EQ(stored & 0x7Fu, bucket) << "entry 0x" << std::hex << entry;
            chained.push_back(entry);
            entry = u32_at(file, names + entry + 4);
        }
    }
    std::vector<std::uint32_t> table;
    // Walks the table in storage order without using the chains. The step rounds up to four bytes:
    // a name of 6 takes (12 + 6 + 3) & ~3 = 20.
    for (std::uint32_t at = 0; at < names_length;) {
        const std::uint32_t length = file.at(names + at + 8);
        const std::string name(file.begin() + names + at + 12,
                               file.begin() + names + at + 12 + length);
        EXPECT_EQ(u32_at(file, names + at + 8) >> 16, name_hash(name)) << name;
        table.push_back(at);
        at += (12 + length + 3) & ~3u;
    }
    // Chains are read in bucket order, while the table offsets already ascend, so only the former
    // need sorting. Equality then means that each entry is reached exactly once and that no link
    // points between entries.
    std::sort(chained.begin(), chained.end());
    EXPECT_EQ(chained, table);
    EXPECT_EQ(table.size(), u32_at(file, 0x30));
    // One library, 5 modules, 12 constants, 7 functions and 12 different parameter names. Adding a
    // new name to kTavrin changes this number.
    EXPECT_EQ(table.size(), 37u);
}

TEST(MsftWriter, RefusesDescriptionsItCannotEncode) {
    // Each case breaks one rule: a space in a name, a void parameter, functions without a DLL, a
    // tab in a help text, a name starting with a digit, and an empty module name.
    static constexpr std::array<Param, 1> bad_param{{{"bad name", kInt}}};
    static constexpr std::array<Param, 1> void_param{{{"nothing", {Basic::kVoid}}}};
    static constexpr std::array<Function, 1> bad_param_fn{{{"f", kInt, bad_param, "f", 1}}};
    static constexpr std::array<Function, 1> void_param_fn{{{"f", kInt, void_param, "f", 1}}};
    static constexpr std::array<Function, 1> plain_fn{{{"f", kInt, {}, "f", 1}}};
    static constexpr std::array<Function, 1> bad_help_fn{{{"f", kInt, {}, "tab\there", 1}}};
    static constexpr std::array<Constant, 1> bad_const{{{"9lives", 9}}};
    const std::array<Module, 1> cases[] = {
        {{{"M", std::nullopt, 0, "m.dll", bad_param_fn, {}}}},
        {{{"M", std::nullopt, 0, "m.dll", void_param_fn, {}}}},
        {{{"M", std::nullopt, 0, std::nullopt, plain_fn, {}}}},  // functions without a DLL
        {{{"M", std::nullopt, 0, "m.dll", bad_help_fn, {}}}},
        {{{"M", std::nullopt, 0, std::nullopt, {}, bad_const}}},
        {{{"", std::nullopt, 0, std::nullopt, {}, {}}}},
    };
    for (const auto& modules : cases) {
        Library lib = kSmall;
        lib.modules = modules;
        EXPECT_FALSE(check(lib).empty()) << modules[0].name;
        EXPECT_TRUE(write_msft(lib).empty()) << modules[0].name;
    }
    // The cases differ from kSmall only in their modules, so its acceptance shows that the
    // refusals above come from those modules and not from the rest of the description.
    EXPECT_TRUE(check(kSmall).empty());
}

}  // namespace
}  // namespace tavrin::typelib
