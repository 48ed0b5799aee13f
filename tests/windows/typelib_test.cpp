// Loads the type library `Tavrin` from tavrin.dll (or a .tlb file) through the system's own
// loader and checks every item hosts rely on against the values written below. Prints what it
// reads; exits non-zero on any difference.
#include <windows.h>

#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One parameter as the library should describe it; pointee is compared only when vt is VT_PTR.
struct ExpectedParam {
    const wchar_t* name;
    VARTYPE vt;
    VARTYPE pointee;  // for VT_PTR
    USHORT flags;
};

// The name does double duty: it is compared with the function's name and with its entry point in
// the DLL.
struct ExpectedFunction {
    const wchar_t* name;
    const wchar_t* help;
    DWORD context;
    std::vector<ExpectedParam> params;
};

struct ExpectedConstant {
    const wchar_t* name;
    LONG value;
};

// Functions and constants are matched by position, so their order here must be the library's
// order.
struct ExpectedModule {
    const wchar_t* name;
    const wchar_t* help;  // nullptr: no help string
    DWORD context;
    const wchar_t* dll;  // nullptr: no DLL
    std::vector<ExpectedFunction> functions;
    std::vector<ExpectedConstant> constants;
};

constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;

// The ID passed by value, shared by the functions that take it as input. tavrin_init spells out
// its own entry, since there the parameter of the same name is a pointer to INT.
const ExpectedParam kId{L"instrumentID", VT_INT, VT_EMPTY, kIn};

// The position in this list is the type info index that check_module asks for, so moving an entry
// makes its checks run against another module.
const std::vector<ExpectedModule> kModules{
    {L"DLLConstants",
     nullptr,
     0,
     nullptr,
     {},
     {{L"ACK", 6},
      {L"TAVRIN_MAX_INSTR", 16},
      {L"TAVRIN_MEASURING", 16},
      {L"TAVRIN_OVERRANGE", 512},
      {L"CR", 13},
      {L"ENQ", 5},
      {L"EOT", 4},
      {L"ETX", 3},
      {L"MAX_BYTE", 256},
      {L"NAK", 21},
      {L"NUL", 0},
      {L"STX", 2}}},
    {L"Initialize",
     L"Initialize",
     8,
     L"tavrin.dll",
     {{L"tavrin_init",
       L"Initialize",
       1,
       {{L"COMPort", VT_INT, VT_EMPTY, kIn},
        {L"baudRate", VT_INT, VT_EMPTY, kIn},
        {L"timeout_seconds", VT_R8, VT_EMPTY, kIn},
        {L"blockCheck", VT_INT, VT_EMPTY, kIn},
        {L"groupAddress", VT_INT, VT_EMPTY, kIn},
        {L"userAddress", VT_INT, VT_EMPTY, kIn},
        {L"resetDevice", VT_INT, VT_EMPTY, kIn},
        {L"instrumentID", VT_PTR, VT_INT, kInOut}}}},
     {}},
    {L"Measure",
     L"Measure",
     8,
     L"tavrin.dll",
     {{L"tavrin_meas_start", L"Measure Start", 2, {kId}},
      {L"tavrin_meas_read",
       L"Measure Read",
       3,
       {kId, {L"measuringValue", VT_PTR, VT_R8, kInOut}, {L"unit", VT_LPSTR, VT_EMPTY, kInOut}}},
      {L"tavrin_meas_stop", L"Measure Stop", 4, {kId}}},
     {}},
    {L"System",
     L"System",
     8,
     L"tavrin.dll",
     {{L"tavrin_send_scpi",
       L"Send a SCPI-Message",
       5,
       {kId, {L"sendSCPIMessage", VT_LPSTR, VT_EMPTY, kIn}}},
      {L"tavrin_receive_scpi",
       L"Receive a SCPI-Message",
       6,
       {kId,
        {L"sendSCPIMessage", VT_LPSTR, VT_EMPTY, kIn},
        {L"instrumentAnswers", VT_LPSTR, VT_EMPTY, kInOut}}}},
     {}},
    {L"Close", L"Close", 8, L"tavrin.dll", {{L"tavrin_close", L"Close", 7, {kId}}}, {}},
};

// {7f63211c-a886-432b-b461-1f0ba055b4b9}
const GUID kLibraryId{0x7f63211c, 0xa886, 0x432b, {0xb4, 0x61, 0x1f, 0x0b, 0xa0, 0x55, 0xb4, 0xb9}};
const wchar_t* const kLibraryHelp =
    L"Driver for the micro-ohmmeter on RS-232, eight ranges from 20 milliohm to 200 kilohm";

// For printed output only: a character outside ASCII becomes '?', so two different texts can look
// alike here. Comparisons use the wide strings.
std::string narrow(const wchar_t* text) {
    if (text == nullptr) return "(none)";
    std::string out;
    for (; *text != 0; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// Keeps a null string apart from an empty one: null prints as (none), empty as a pair of quotes.
std::string quoted(const wchar_t* text) {
    return text == nullptr ? "(none)" : "\"" + narrow(text) + "\"";
}

// A type without a case of its own prints as its number, so an unexpected one can still be
// identified: VT_BSTR comes out as "VT 8".
std::string type_name(VARTYPE vt) {
    switch (vt) {
        case VT_INT:
            return "INT";
        case VT_I4:
            return "I4";
        case VT_R8:
            return "R8";
        case VT_LPSTR:
            return "LPSTR";
        case VT_PTR:
            return "PTR";
        case VT_EMPTY:
            return "EMPTY";
        default:
            return "VT " + std::to_string(vt);
    }
}

// Follows pointers down to their target, so a pointer to INT prints as PTR(INT). A pointer without
// a target description prints as plain PTR.
std::string type_name(const TYPEDESC& t) {
    if (t.vt == VT_PTR && t.lptdesc != nullptr) return "PTR(" + type_name(*t.lptdesc) + ")";
    return type_name(t.vt);
}

// Matches the whole flag word, so an extra or missing bit shows as a number: PARAMFLAG_FOUT alone
// gives "[flags 2]".
std::string flags_name(USHORT flags) {
    if (flags == kIn) return "[in]";
    if (flags == kInOut) return "[in, out]";
    return "[flags " + std::to_string(flags) + "]";
}

// Owns one BSTR and frees it when the scope ends. Copying is disabled because two owners would
// free the same string twice.
class Bstr {
  public:
    Bstr() = default;
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(b_); }
    // Frees and clears the old string first, so the object can be filled again without a leak, and
    // a call that writes nothing leaves null behind.
    BSTR* out() {
        SysFreeString(b_);
        b_ = nullptr;
        return &b_;
    }
    // The pointer is only borrowed: it ends with the next out() or with this object.
    const wchar_t* get() const { return b_; }

  private:
    BSTR b_ = nullptr;
};

// Holds one COM reference and releases it at the end of the scope. Copying is disabled because a
// copy would release the same reference again without having added one.
template <class T>
class Ref {
  public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p_ != nullptr) p_->Release();
    }
    // Hands out the bare pointer slot without releasing what it holds, so fill each Ref only once.
    T** out() { return &p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

  private:
    T* p_ = nullptr;
};

// Counts comparisons; prints each difference with where it was found.
class Checker {
  public:
    // Both sides are widened to long long, so fields of different width and sign compare by value:
    // a DWORD of 0xFFFFFFFF stays 4294967295 and does not equal -1.
    void eq(const std::string& what, long long got, long long want) {
        record(got == want, what, std::to_string(got), std::to_string(want));
    }
    void text(const std::string& what, const wchar_t* got, const wchar_t* want) {
        // Null matches only null, so a missing help string differs from an empty one. The null
        // test also keeps std::wstring from being built from a null pointer.
        const bool same =
            (got == nullptr || want == nullptr) ? got == want : std::wstring(got) == want;
        record(same, what, quoted(got), quoted(want));
    }
    // Records the call as a check and returns the outcome, so callers can guard code that needs
    // the call's output. SUCCEEDED accepts any non-negative code, S_FALSE included.
    bool ok(const std::string& what, HRESULT hr) {
        record(SUCCEEDED(hr), what, "HRESULT 0x" + hex(hr), "success");
        return SUCCEEDED(hr);
    }
    void record(bool same, const std::string& what, const std::string& got,
                const std::string& want) {
        // Counts matches and differences alike; main gets the number passed by subtracting the
        // failures.
        ++checks_;
        if (same) return;
        ++failures_;
        std::printf("  MISMATCH %s: got %s, want %s\n", what.c_str(), got.c_str(), want.c_str());
    }
    int failures() const { return failures_; }
    int checks() const { return checks_; }

  private:
    static std::string hex(HRESULT hr) {
        char buf[16];
        // HRESULTs are negative on failure; the cast prints the bit pattern, so E_FAIL reads
        // 80004005. Eight digits and the terminator fit the buffer.
        std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(hr));
        return buf;
    }
    int checks_ = 0;
    int failures_ = 0;
};

// Shared by all the check functions below, so the totals in main cover the whole run.
Checker check;

// The resource (or file) bytes, to read the header fields that a loader may report wrongly.
std::vector<BYTE> raw_library(const wchar_t* path) {
    std::vector<BYTE> bytes;
    // Mapped as data, so no code of the DLL runs. A .tlb file is not an executable image, so this
    // load fails and the plain file read below takes over.
    HMODULE dll = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (dll != nullptr) {
        HRSRC res = FindResourceW(dll, MAKEINTRESOURCEW(1), L"TYPELIB");
        HGLOBAL data = res != nullptr ? LoadResource(dll, res) : nullptr;
        const auto* p = static_cast<const BYTE*>(data != nullptr ? LockResource(data) : nullptr);
        // Copied before FreeLibrary, because p points into the mapped module.
        if (p != nullptr) bytes.assign(p, p + SizeofResource(dll, res));
        FreeLibrary(dll);
        return bytes;
    }
    HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // An empty result is not reported here; it shows up later, when u32_at finds no header to
    // read.
    if (file == INVALID_HANDLE_VALUE) return bytes;
    bytes.resize(GetFileSize(file, nullptr));
    DWORD read = 0;
    // A failed read counts as zero bytes, so the resize below drops the zero-filled buffer instead
    // of passing it off as file content.
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) read = 0;
    bytes.resize(read);
    CloseHandle(file);
    return bytes;
}

// Reads four bytes, lowest first: 08 00 00 00 gives 8. If they do not all lie within the data the
// result is 0xFFFFFFFF, which matches none of the expected header values.
DWORD u32_at(const std::vector<BYTE>& bytes, size_t at) {
    if (bytes.size() < at + 4) return 0xFFFFFFFF;
    // The top byte is widened to DWORD before its shift, since a value of 0x80 or more shifted by
    // 24 would not fit a signed int.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<DWORD>(bytes[at + 3]) << 24;
}

// Wine's ntdll exports this function and the one in Windows does not, so its presence tells the
// two apart.
bool running_on_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void check_library(ITypeLib* lib, const std::vector<BYTE>& raw) {
    TLIBATTR* attr = nullptr;
    // Without the attributes there is nothing to compare or release, so the remaining library
    // checks are skipped.
    if (!check.ok("GetLibAttr", lib->GetLibAttr(&attr))) return;
    Bstr name;
    Bstr help;
    Bstr file;
    DWORD context = 0;
    if (check.ok("GetDocumentation(-1)",
                 lib->GetDocumentation(-1, name.out(), help.out(), &context, file.out()))) {
        std::printf("library %s: lcid 0x%04lx, syskind %d, version %u.%u, flags %u\n",
                    narrow(name.get()).c_str(), static_cast<unsigned long>(attr->lcid),
                    static_cast<int>(attr->syskind), attr->wMajorVerNum, attr->wMinorVerNum,
                    attr->wLibFlags);
        std::printf("  help %s, help file %s, help context %lu (in the file: %lu)\n",
                    quoted(help.get()).c_str(), quoted(file.get()).c_str(),
                    static_cast<unsigned long>(context),
                    static_cast<unsigned long>(u32_at(raw, 0x2C)));
        check.text("library name", name.get(), L"Tavrin");
        check.text("library help string", help.get(), kLibraryHelp);
        check.text("library help file", file.get(), L"Tavrin.hlp");
        // Wine's loader reports the help-string context field as the help context.
        if (!(running_on_wine() && context == u32_at(raw, 0x28))) {
            // Skipped only if the program runs under Wine and the loader's value equals the field
            // at 0x28. The header check below demands 8 at 0x2C in either case, so the stored
            // context is still verified.
            check.eq("library help context", context, 8);
        }
    }
    // A GUID is neither number nor text, so the comparison is made here and a mismatch prints a
    // fixed phrase in place of the value found.
    check.record(IsEqualGUID(attr->guid, kLibraryId) != 0, "library GUID", "another GUID",
                 "{7f63211c-a886-432b-b461-1f0ba055b4b9}");
    check.eq("library lcid", attr->lcid, 0x0409);
    check.eq("library syskind", attr->syskind, SYS_WIN32);
    check.eq("library major version", attr->wMajorVerNum, 0);
    check.eq("library minor version", attr->wMinorVerNum, 0);
    // Neither restricted, control nor hidden; the loader adds "has a disk image".
    check.eq("library flags", attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE, 0);
    check.eq("library help context in the file header", u32_at(raw, 0x2C), 8);
    check.eq("library help-string context in the file header", u32_at(raw, 0x28), 0);
    // main walks only the expected modules, so an extra one in the library is noticed here and
    // nowhere else.
    check.eq("type info count", lib->GetTypeInfoCount(), static_cast<long long>(kModules.size()));
    // The attributes belong to the library and go back to it after the last use of attr.
    lib->ReleaseTLibAttr(attr);
}

// Every member name must be found by name, as hosts that bind by name look them up.
void check_is_name(ITypeLib* lib, const wchar_t* name, const std::string& where) {
    // IsName takes a writable buffer and may change the letter case in it to the library's own
    // spelling, so it gets a copy of the constant.
    std::wstring buffer(name);
    BOOL found = FALSE;
    if (check.ok(where + " IsName", lib->IsName(buffer.data(), 0, &found))) {
        check.eq(where + " found by IsName", found, TRUE);
    }
}

void check_params(ITypeInfo* info, const FUNCDESC* desc, const ExpectedFunction& want,
                  const std::string& where) {
    // GetNames puts the function's name first and the parameters after it, so parameter i is at i
    // + 1. tavrin_meas_read has three parameters and needs four entries.
    std::vector<BSTR> names(want.params.size() + 1, nullptr);
    UINT count = 0;
    if (check.ok(where + " GetNames", info->GetNames(desc->memid, names.data(),
                                                     static_cast<UINT>(names.size()), &count))) {
        check.eq(where + " name count", count, static_cast<long long>(names.size()));
        check.text(where + " name", count > 0 ? names[0] : nullptr, want.name);
    }
    check.eq(where + " parameter count", desc->cParams, static_cast<long long>(want.params.size()));
    check.eq(where + " optional parameters", desc->cParamsOpt, 0);
    // Stops at the shorter of the two lists; a difference in length has already been recorded by
    // the count check above.
    for (size_t i = 0; i < want.params.size() && i < static_cast<size_t>(desc->cParams); ++i) {
        const ExpectedParam& p = want.params[i];
        const ELEMDESC& e = desc->lprgelemdescParam[i];
        // Null when the library gave fewer names, which then fails the name check instead of
        // reading an entry that was not filled.
        const wchar_t* got_name = i + 1 < count ? names[i + 1] : nullptr;
        std::printf("    param %s %s %s\n", narrow(got_name).c_str(), type_name(e.tdesc).c_str(),
                    flags_name(e.paramdesc.wParamFlags).c_str());
        const std::string at = where + " param " + narrow(p.name);
        check.text(at + " name", got_name, p.name);
        check.eq(at + " type", e.tdesc.vt, p.vt);
        if (p.vt == VT_PTR) {
            // The target description is valid only for VT_PTR, so the type is tested before it is
            // followed. Otherwise VT_EMPTY stands in and differs from the expected INT or R8.
            check.eq(at + " pointee",
                     e.tdesc.vt == VT_PTR && e.tdesc.lptdesc != nullptr ? e.tdesc.lptdesc->vt
                                                                        : VARTYPE{VT_EMPTY},
                     p.pointee);
        }
        check.eq(at + " direction", e.paramdesc.wParamFlags, p.flags);
    }
    // The caller owns the strings from GetNames. Entries that were not filled are still null,
    // which SysFreeString accepts.
    for (BSTR n : names)
        SysFreeString(n);
}

void check_function(ITypeLib* lib, ITypeInfo* info, UINT index, const ExpectedFunction& want,
                    const wchar_t* dll) {
    const std::string where = narrow(want.name);
    FUNCDESC* desc = nullptr;
    if (!check.ok(where + " GetFuncDesc", info->GetFuncDesc(index, &desc))) return;
    Bstr name;
    Bstr help;
    Bstr dll_name;
    Bstr entry;
    DWORD context = 0;
    WORD ordinal = 0;
    // A failure here or in GetDllEntry does not end the function: the strings stay null, so the
    // text checks below record their own differences too.
    check.ok(where + " GetDocumentation",
             info->GetDocumentation(desc->memid, name.out(), help.out(), &context, nullptr));
    check.ok(where + " GetDllEntry",
             info->GetDllEntry(desc->memid, INVOKE_FUNC, dll_name.out(), entry.out(), &ordinal));
    std::printf(
        "  function %s: entry %s!%s, funckind %d, invkind %d, callconv %d, result %s,"
        " help %s, context %lu\n",
        narrow(name.get()).c_str(), narrow(dll_name.get()).c_str(), narrow(entry.get()).c_str(),
        static_cast<int>(desc->funckind), static_cast<int>(desc->invkind),
        static_cast<int>(desc->callconv), type_name(desc->elemdescFunc.tdesc).c_str(),
        quoted(help.get()).c_str(), static_cast<unsigned long>(context));
    check.text(where + " name", name.get(), want.name);
    check.text(where + " help string", help.get(), want.help);
    check.eq(where + " help context", context, want.context);
    check.text(where + " DLL", dll_name.get(), dll);
    // The entry point must be the plain function name, without decoration such as a trailing @4.
    check.text(where + " entry point", entry.get(), want.name);
    // Bound by name: the ordinal is unused (Wine reports 0xFFFF for it).
    check.record(ordinal == 0 || ordinal == 0xFFFF, where + " ordinal", std::to_string(ordinal),
                 "none (0 or 0xFFFF)");
    check.eq(where + " funckind", desc->funckind, FUNC_STATIC);
    check.eq(where + " invkind", desc->invkind, INVOKE_FUNC);
    // On 32-bit x86 the convention decides who removes the arguments, so a host calling by a
    // different one would leave the stack unbalanced.
    check.eq(where + " calling convention", desc->callconv, CC_STDCALL);
    // VT_INT and VT_I4 are separate codes although both are 32 bits wide here: results must be
    // VT_INT, the constants VT_I4.
    check.eq(where + " result type", desc->elemdescFunc.tdesc.vt, VT_INT);
    check_params(info, desc, want, where);
    check_is_name(lib, want.name, where);
    // Released only now, because check_params still reads the parameter descriptions through desc.
    info->ReleaseFuncDesc(desc);
}

void check_constant(ITypeLib* lib, ITypeInfo* info, UINT index, const ExpectedConstant& want) {
    const std::string where = narrow(want.name);
    VARDESC* desc = nullptr;
    if (!check.ok(where + " GetVarDesc", info->GetVarDesc(index, &desc))) return;
    Bstr name;
    check.ok(where + " GetDocumentation",
             info->GetDocumentation(desc->memid, name.out(), nullptr, nullptr, nullptr));
    // lpvarValue shares a union with another field and means a value only for VAR_CONST, so the
    // kind is tested first. Below, value is dereferenced only where has_value holds.
    const bool has_value = desc->varkind == VAR_CONST && desc->lpvarValue != nullptr;
    const VARIANT* value = desc->lpvarValue;
    std::printf("  constant %s: %s = %ld (value %s)\n", narrow(name.get()).c_str(),
                type_name(desc->elemdescVar.tdesc).c_str(),
                has_value ? static_cast<long>(value->lVal) : -1L,
                has_value ? type_name(value->vt).c_str() : "none");
    check.text(where + " name", name.get(), want.name);
    check.eq(where + " varkind", desc->varkind, VAR_CONST);
    check.eq(where + " type", desc->elemdescVar.tdesc.vt, VT_I4);
    // Turns the flag into an HRESULT so that ok() counts a missing value as a failure and also
    // guards the two reads of it.
    if (check.ok(where + " value present", has_value ? S_OK : E_FAIL)) {
        check.eq(where + " value type", value->vt, VT_I4);
        check.eq(where + " value", value->lVal, want.value);
    }
    check_is_name(lib, want.name, where);
    info->ReleaseVarDesc(desc);
}

// Checks one module's own description, then its functions and constants by index. If the type info
// or its attributes cannot be had, the members are left out.
void check_module(ITypeLib* lib, UINT index, const ExpectedModule& want) {
    const std::string where = narrow(want.name);
    // Starts at a value other than TKIND_MODULE, so a failed query cannot pass the kind check
    // below.
    TYPEKIND kind = TKIND_MAX;
    check.ok(where + " GetTypeInfoType", lib->GetTypeInfoType(index, &kind));
    Ref<ITypeInfo> info;
    if (!check.ok(where + " GetTypeInfo", lib->GetTypeInfo(index, info.out()))) return;
    TYPEATTR* attr = nullptr;
    if (!check.ok(where + " GetTypeAttr", info->GetTypeAttr(&attr))) return;
    Bstr name;
    Bstr help;
    DWORD context = 0;
    check.ok(where + " GetDocumentation", lib->GetDocumentation(static_cast<INT>(index), name.out(),
                                                                help.out(), &context, nullptr));
    std::printf("module %u %s: typekind %d, %u functions, %u constants, help %s, context %lu\n",
                index, narrow(name.get()).c_str(), static_cast<int>(attr->typekind), attr->cFuncs,
                attr->cVars, quoted(help.get()).c_str(), static_cast<unsigned long>(context));
    check.text(where + " name", name.get(), want.name);
    check.text(where + " help string", help.get(), want.help);
    check.eq(where + " help context", context, want.context);
    check.eq(where + " kind", kind, TKIND_MODULE);
    // The kind is checked twice, once as the library lists it and once as the type info itself
    // reports it.
    check.eq(where + " typekind", attr->typekind, TKIND_MODULE);
    check.eq(where + " lcid", attr->lcid, 0x0409);
    check.eq(where + " functions", attr->cFuncs, static_cast<long long>(want.functions.size()));
    check.eq(where + " constants", attr->cVars, static_cast<long long>(want.constants.size()));
    // Bounded by both counts: if Measure had two functions instead of three, the first two would
    // still be compared and the count check above would report the third.
    for (UINT i = 0; i < want.functions.size() && i < attr->cFuncs; ++i) {
        check_function(lib, info.get(), i, want.functions[i], want.dll);
    }
    for (UINT i = 0; i < want.constants.size() && i < attr->cVars; ++i) {
        check_constant(lib, info.get(), i, want.constants[i]);
    }
    // Goes back through info, which is still alive here; Ref releases it only when the function
    // returns.
    info->ReleaseTypeAttr(attr);
}

}  // namespace

// Exit status 0 means no difference, 1 a difference or a library that did not load, and 2 a wrong
// argument count or a path that could not be converted.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s tavrin.dll|Tavrin.tlb\n", argv[0]);
        return 2;
    }
    std::wstring path(MAX_PATH, L'\0');
    // With -1 as the length the result counts the terminator, so "Tavrin.tlb" gives 11. A failed
    // conversion, such as a path too long for the buffer, gives 0 and leaves the path empty, which
    // the next line turns into exit status 2.
    path.resize(
        static_cast<size_t>(MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path.data(), MAX_PATH)));
    if (path.empty()) return 2;
    {
        // The inner scope releases the library before the totals are printed.
        Ref<ITypeLib> lib;
        // REGKIND_NONE loads the library without registering it, so the test leaves the system's
        // registry alone.
        const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.out());
        if (!check.ok(std::string("LoadTypeLibEx ") + argv[1], hr)) return 1;
        check_library(lib.get(), raw_library(path.c_str()));
        for (UINT i = 0; i < kModules.size(); ++i)
            check_module(lib.get(), i, kModules[i]);
    }
    std::printf("%d passed, %d failed\n", check.checks() - check.failures(), check.failures());
    return check.failures() == 0 ? 0 : 1;
}
