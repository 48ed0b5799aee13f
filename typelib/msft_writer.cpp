#include "msft_writer.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "name_hash.h"

namespace tavrin::typelib {
namespace {

constexpr std::int32_t kNone = -1;
constexpr std::uint8_t kFiller = 0x57;
constexpr std::uint32_t kHeaderSize = 0x54;
constexpr std::uint32_t kTypeInfoSize = 0x64;
constexpr std::size_t kGuidBuckets = 0x20;
constexpr std::size_t kNameBuckets = 0x80;

// Directory order of the segments.
enum Segment : std::size_t {
    kTypeInfos,
    kImportInfos,
    kImportFiles,
    kReferences,
    kGuidHash,
    kGuids,
    kNameHash,
    kNames,
    kStrings,
    kTypeDescs,
    kArrayDescs,
    kCustData,
    kCustDataGuids,
    kReserved0e,
    kReserved0f,
    kSegmentCount,
};
constexpr std::uint32_t kDirectorySize = kSegmentCount * 16;

// File order of the segments differs from the directory order.
constexpr std::array<Segment, 13> kFileOrder{
    kTypeInfos, kGuidHash, kGuids,     kReferences, kImportInfos, kImportFiles,   kNameHash,
    kNames,     kStrings,  kTypeDescs, kArrayDescs, kCustData,    kCustDataGuids,
};

// Name-entry flags.
constexpr std::uint8_t kPlainName = 0x00;  // library and parameter names
constexpr std::uint8_t kMemberName = 0x30;
constexpr std::uint8_t kTypeInfoName = 0x38;

// VARTYPEs.
constexpr std::uint16_t kVtI4 = 3;
constexpr std::uint16_t kVtPtr = 26;

constexpr std::uint32_t kFuncStaticStdcall = 0x40B;  // FUNC_STATIC | INVOKE_FUNC | CC_STDCALL
constexpr std::uint16_t kVarConst = 2;
constexpr std::uint32_t kParamIn = 1;
constexpr std::uint32_t kParamInOut = 3;

constexpr std::uint32_t kFunctionBase = 24;   // a function record without optional fields
constexpr std::uint32_t kFunctionFields = 3;  // help context, help string, entry point
constexpr std::uint32_t kParamRecord = 12;
constexpr std::uint32_t kVariableRecord = 0x14;
constexpr std::uint16_t kVarDescSize = 36 + 16;  // VARDESC and the constant's VARIANT

// The inline DataType of a basic type: the VARTYPE with its storage type in the high word.
constexpr std::int32_t inline_type(Basic basic) {
    switch (basic) {
        case Basic::kInt:
            return static_cast<std::int32_t>(0x80030016);
        case Basic::kInt32:
            return static_cast<std::int32_t>(0x80030003);
        case Basic::kDouble:
            return static_cast<std::int32_t>(0x80050005);
        case Basic::kLpstr:
            return static_cast<std::int32_t>(0xFFFE001E);
        case Basic::kVoid:
            return static_cast<std::int32_t>(0x80000018);
    }
    return kNone;
}

constexpr bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (char_weight(static_cast<unsigned char>(a[i])) !=
            char_weight(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

class Bytes {
  public:
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
    const std::vector<std::uint8_t>& data() const { return bytes_; }

    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void text(std::string_view s) {
        for (char c : s)
            u8(static_cast<std::uint8_t>(c));
    }
    // Fills with the filler byte up to a multiple of 4, and at least to min_size.
    void pad_from(std::uint32_t start, std::uint32_t min_size = 0) {
        while ((size() - start) % 4 != 0 || size() - start < min_size)
            u8(kFiller);
    }
    void append(const Bytes& other) {
        bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

struct TypeInfo {
    std::uint32_t cfuncs = 0;
    std::uint32_t cvars = 0;
    std::int32_t res2 = 0;
    std::int32_t res3 = kNone;
    std::int32_t name = kNone;
    std::int32_t help = kNone;
    std::uint32_t help_context = 0;
    std::int32_t dll = kNone;
    Bytes members;  // the member block, empty without members
};

// The member block of one type info: records first, then the three per-member arrays.
struct MemberBlock {
    Bytes records;
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> names;
    std::vector<std::int32_t> offsets;

    void add(const Bytes& record, std::int32_t id, std::int32_t name) {
        ids.push_back(id);
        names.push_back(name);
        offsets.push_back(static_cast<std::int32_t>(records.size()));
        records.append(record);
    }
    Bytes bytes() const {
        Bytes out;
        out.u32(records.size());
        out.append(records);
        for (const auto* column : {&ids, &names, &offsets}) {
            for (std::int32_t v : *column)
                out.i32(v);
        }
        return out;
    }
};

class Writer {
  public:
    explicit Writer(const Library& lib);
    std::vector<std::uint8_t> finish() const;

  private:
    std::int32_t add_name(std::string_view name, std::int32_t hreftype, std::uint8_t flags);
    std::int32_t add_string(std::string_view text);
    std::int32_t add_string(const std::optional<std::string_view>& text) {
        return text ? add_string(*text) : kNone;
    }
    void add_guid(const Guid& guid, std::int32_t hreftype);
    std::int32_t data_type(Type type);
    std::int32_t value(std::int32_t v);
    void add_module(std::uint32_t index, const Module& module);
    Bytes function_record(std::uint32_t index, const Function& f);
    Bytes constant_record(std::uint32_t index, const Constant& c);
    void write_header(Bytes& out, const std::array<std::int32_t, kSegmentCount>& offsets,
                      const std::array<Bytes, kSegmentCount>& segments) const;
    void write_type_info(Bytes& out, std::uint32_t index, std::uint32_t memoffset) const;

    const Library& lib_;
    std::array<Bytes, kSegmentCount> segments_;
    std::array<std::int32_t, kNameBuckets> name_hash_;
    std::array<std::int32_t, kGuidBuckets> guid_hash_;
    struct Interned {
        std::string_view text;
        std::int32_t offset;
    };
    std::vector<Interned> names_;
    std::vector<Interned> strings_;
    std::vector<std::array<std::int32_t, 2>> typedescs_;
    std::uint32_t name_chars_ = 0;
    std::int32_t lib_name_ = kNone;
    std::int32_t lib_help_ = kNone;
    std::int32_t help_file_ = kNone;
    std::vector<TypeInfo> infos_;
};

Writer::Writer(const Library& lib) : lib_(lib) {
    name_hash_.fill(kNone);
    guid_hash_.fill(kNone);
    add_guid(lib.guid, -2);
    lib_name_ = add_name(lib.name, kNone, kPlainName);
    help_file_ = add_string(lib.help_file);
    lib_help_ = add_string(lib.help);
    for (std::uint32_t i = 0; i < lib.modules.size(); ++i)
        add_module(i, lib.modules[i]);
}

std::int32_t Writer::add_name(std::string_view name, std::int32_t hreftype, std::uint8_t flags) {
    for (const Interned& n : names_) {
        if (same_name(n.text, name)) return n.offset;
    }
    Bytes& table = segments_[kNames];
    const auto offset = static_cast<std::int32_t>(table.size());
    const std::uint16_t hash = name_hash(name);
    std::int32_t& bucket = name_hash_[hash & (kNameBuckets - 1)];
    table.i32(hreftype);
    table.i32(bucket);
    table.u8(static_cast<std::uint8_t>(name.size()));
    table.u8(flags);
    table.u16(hash);
    table.text(name);
    table.pad_from(static_cast<std::uint32_t>(offset));
    bucket = offset;
    names_.push_back({name, offset});
    name_chars_ += static_cast<std::uint32_t>(name.size());
    return offset;
}

std::int32_t Writer::add_string(std::string_view text) {
    for (const Interned& s : strings_) {
        if (s.text == text) return s.offset;
    }
    Bytes& table = segments_[kStrings];
    const auto offset = static_cast<std::int32_t>(table.size());
    table.u16(static_cast<std::uint16_t>(text.size()));
    table.text(text);
    table.pad_from(static_cast<std::uint32_t>(offset), 8);
    strings_.push_back({text, offset});
    return offset;
}

void Writer::add_guid(const Guid& guid, std::int32_t hreftype) {
    Bytes entry;
    entry.u32(guid.data1);
    entry.u16(guid.data2);
    entry.u16(guid.data3);
    for (std::uint8_t b : guid.data4)
        entry.u8(b);
    std::uint16_t mix = 0;
    for (std::size_t i = 0; i < 16; i += 2) {
        mix ^= static_cast<std::uint16_t>(entry.data()[i] | entry.data()[i + 1] << 8);
    }
    Bytes& table = segments_[kGuids];
    std::int32_t& bucket = guid_hash_[mix & (kGuidBuckets - 1)];
    const auto offset = static_cast<std::int32_t>(table.size());
    table.append(entry);
    table.i32(hreftype);
    table.i32(bucket);
    bucket = offset;
}

std::int32_t Writer::data_type(Type type) {
    const std::int32_t target = inline_type(type.basic);
    if (!type.pointer) return target;
    const auto storage = static_cast<std::uint32_t>(target) >> 16 & 0x3FFF;
    const std::array<std::int32_t, 2> entry{
        static_cast<std::int32_t>((storage | 0x4000) << 16 | kVtPtr), target};
    for (std::size_t i = 0; i < typedescs_.size(); ++i) {
        if (typedescs_[i] == entry) return static_cast<std::int32_t>(i * 8);
    }
    typedescs_.push_back(entry);
    segments_[kTypeDescs].i32(entry[0]);
    segments_[kTypeDescs].i32(entry[1]);
    return static_cast<std::int32_t>((typedescs_.size() - 1) * 8);
}

// Small non-negative values sit in the field itself; the loader does not sign-extend them, so
// every other value goes to the custom-data segment.
std::int32_t Writer::value(std::int32_t v) {
    if (v >= 0 && v <= 0x3FFFFFF) return static_cast<std::int32_t>(0x80000000u | kVtI4 << 26 | v);
    Bytes& data = segments_[kCustData];
    const auto offset = static_cast<std::int32_t>(data.size());
    data.u16(kVtI4);
    data.i32(v);
    data.pad_from(static_cast<std::uint32_t>(offset));
    return offset;
}

Bytes Writer::function_record(std::uint32_t index, const Function& f) {
    const auto nparams = static_cast<std::uint32_t>(f.params.size());
    std::uint32_t pointers = f.result.pointer ? 1 : 0;
    Bytes params;
    for (const Param& p : f.params) {
        pointers += p.type.pointer ? 1 : 0;
        params.i32(data_type(p.type));
        params.i32(add_name(p.name, kNone, kPlainName));
        params.u32(p.direction == Direction::kInOut ? kParamInOut : kParamIn);
    }
    const std::int32_t entry = add_string(f.name);
    const std::int32_t help = add_string(f.help);

    const std::uint32_t size = kFunctionBase + 4 * kFunctionFields + kParamRecord * nparams;
    const std::uint32_t descsize = 52 + 16 * nparams + 8 * pointers;
    Bytes record;
    record.u32(size | index << 16);
    record.i32(data_type(f.result));
    record.u32(0);  // FUNCFLAGS
    record.u16(0);  // no vtable slot: bound by entry point
    record.u16(static_cast<std::uint16_t>(descsize));
    record.u32(kFuncStaticStdcall | index << 16);
    record.u16(static_cast<std::uint16_t>(nparams));
    record.u16(0);  // optional parameters
    record.u32(f.help_context);
    record.i32(help);
    record.i32(entry);
    record.append(params);
    return record;
}

Bytes Writer::constant_record(std::uint32_t index, const Constant& c) {
    Bytes record;
    record.u32(kVariableRecord | index << 16);
    record.i32(inline_type(Basic::kInt32));
    record.u32(0);  // VARFLAGS
    record.u16(kVarConst);
    record.u16(kVarDescSize);
    record.i32(value(c.value));
    return record;
}

void Writer::add_module(std::uint32_t index, const Module& module) {
    const auto ref = static_cast<std::int32_t>(index * kTypeInfoSize);
    TypeInfo info;
    info.name = add_name(module.name, ref, kTypeInfoName);
    info.help = add_string(module.help);
    info.help_context = module.help_context;
    info.dll = add_string(module.dll);
    info.cfuncs = static_cast<std::uint32_t>(module.functions.size());
    info.cvars = static_cast<std::uint32_t>(module.constants.size());

    // res2 and res3 follow the reference compiler's arithmetic; no loader is known to read
    // them, but files with these values are known to load everywhere.
    MemberBlock block;
    for (std::uint32_t i = 0; i < info.cfuncs; ++i) {
        const Function& f = module.functions[i];
        const std::int32_t name = add_name(f.name, ref, kMemberName);
        block.add(function_record(i, f), static_cast<std::int32_t>(0x60000000 + i), name);
        const auto nparams = static_cast<std::int32_t>(f.params.size());
        if (info.res2 == 0) info.res2 = 0x20;
        info.res2 *= 2;
        if (i < 2) info.res2 += nparams << 4;
        info.res3 = (info.res3 == kNone ? 0 : info.res3) + 0x38 + 0x10 * nparams;
    }
    for (std::uint32_t i = 0; i < info.cvars; ++i) {
        const Constant& c = module.constants[i];
        const std::int32_t name = add_name(c.name, ref, kMemberName);
        block.add(constant_record(i, c), static_cast<std::int32_t>(0x40000000 + i), name);
        if (info.res2 == 0) info.res2 = 0x1A;
        if (i == 0 || i == 1 || i == 2 || i == 4 || i == 9) info.res2 *= 2;
        info.res3 = (info.res3 == kNone ? 0 : info.res3) + 0x2C;
    }
    if (info.cfuncs + info.cvars > 0) info.members = block.bytes();
    infos_.push_back(std::move(info));
}

void Writer::write_header(Bytes& out, const std::array<std::int32_t, kSegmentCount>& offsets,
                          const std::array<Bytes, kSegmentCount>& segments) const {
    constexpr std::uint32_t kSysWin32 = 1;
    constexpr std::uint32_t kHasHelpFile = 0x10;
    constexpr std::uint32_t kAlwaysSet = 0x40;
    out.u32(0x5446534D);  // "MSFT"
    out.u32(0x00010002);
    out.i32(0);  // the library's GUID is the first entry of the GUID table
    out.u32(lib_.lcid);
    out.u32(lib_.lcid);
    out.u32(kAlwaysSet | kSysWin32 | (lib_.help_file ? kHasHelpFile : 0));
    out.u32(lib_.major_version | static_cast<std::uint32_t>(lib_.minor_version) << 16);
    out.u32(0);  // LIBFLAGS
    out.u32(static_cast<std::uint32_t>(infos_.size()));
    out.i32(lib_help_);
    out.u32(0);  // help-string context: there is no help-string DLL
    out.u32(lib_.help_context);
    out.u32(static_cast<std::uint32_t>(names_.size()));
    out.u32(name_chars_);
    out.i32(lib_name_);
    out.i32(help_file_);
    out.i32(kNone);  // no custom data for the library
    out.u32(kGuidBuckets);
    out.u32(kNameBuckets);
    out.i32(kNone);  // no imported IDispatch
    out.u32(0);      // no import infos
    for (std::uint32_t i = 0; i < infos_.size(); ++i)
        out.u32(i * kTypeInfoSize);
    for (std::size_t s = 0; s < kSegmentCount; ++s) {
        out.i32(offsets[s]);
        out.u32(segments[s].size());
        out.i32(kNone);
        out.u32(0x0F);
    }
}

void Writer::write_type_info(Bytes& out, std::uint32_t index, std::uint32_t memoffset) const {
    constexpr std::uint32_t kModuleKind = 0x0A22;  // TKIND_MODULE with the alignment fields
    const TypeInfo& info = infos_[index];
    out.u32(kModuleKind | index << 16);
    out.u32(memoffset);
    out.i32(info.res2);
    out.i32(info.res3);
    out.u32(3);  // res4
    out.u32(0);  // res5
    out.u32(info.cfuncs | info.cvars << 16);
    for (int i = 0; i < 4; ++i)
        out.u32(0);  // res7..resA
    out.i32(kNone);  // modules have no GUID
    out.u32(0);      // TYPEFLAGS
    out.i32(info.name);
    out.u32(0);  // version
    out.i32(info.help);
    out.u32(0);  // help-string context
    out.u32(info.help_context);
    out.i32(kNone);  // no custom data
    out.u16(0);      // implemented interfaces
    out.u16(0);      // vtable size
    out.u32(info.cfuncs);
    out.i32(info.dll);
    out.u32(0);  // datatype2
    out.u32(0);  // res18
    out.i32(kNone);
}

std::vector<std::uint8_t> Writer::finish() const {
    std::array<Bytes, kSegmentCount> segments = segments_;
    for (std::int32_t head : guid_hash_)
        segments[kGuidHash].i32(head);
    for (std::int32_t head : name_hash_)
        segments[kNameHash].i32(head);

    // Lay out: header, type-info offsets, directory, segments in file order, member blocks.
    const auto ninfos = static_cast<std::uint32_t>(infos_.size());
    std::uint32_t at = kHeaderSize + 4 * ninfos + kDirectorySize;
    std::array<std::int32_t, kSegmentCount> offsets;
    offsets.fill(kNone);
    for (Segment s : kFileOrder) {
        const std::uint32_t size = s == kTypeInfos ? ninfos * kTypeInfoSize : segments[s].size();
        if (size == 0) continue;
        offsets[s] = static_cast<std::int32_t>(at);
        at += size;
    }
    std::uint32_t end = at;
    for (const TypeInfo& info : infos_)
        end += info.members.size();
    for (std::uint32_t i = 0; i < ninfos; ++i) {
        // A type info without members points at the end of the file.
        write_type_info(segments[kTypeInfos], i, infos_[i].members.size() ? at : end);
        at += infos_[i].members.size();
    }

    Bytes out;
    write_header(out, offsets, segments);
    for (Segment s : kFileOrder)
        out.append(segments[s]);
    for (const TypeInfo& info : infos_)
        out.append(info.members);
    return out.data();
}

}  // namespace

std::vector<std::uint8_t> write_msft(const Library& lib) {
    if (!check(lib).empty()) return {};
    return Writer(lib).finish();
}

}  // namespace tavrin::typelib
