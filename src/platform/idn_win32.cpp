#include <windows.h>

#include <atomic>

#include "platform/idn.h"

namespace bgfetch::platform {
namespace {

using IdnToAsciiFunction = int(WINAPI*)(DWORD, LPCWSTR, int, LPWSTR, int);

// IdnToAscii is kernel32's from Windows 7 on, normaliz.dll's alone on Vista. Looked up when a name
// first needs it rather than imported, so the DLL imports nothing that not every system has, and
// loading it maps no further DLL into the host's address space (normaliz.dll would split the
// largest free block of a 32-bit process under wine). Null where neither has it.
IdnToAsciiFunction FindIdnToAscii()
{
    static std::atomic<IdnToAsciiFunction> found{nullptr};
    if (IdnToAsciiFunction known = found.load()) return known;
    FARPROC proc = nullptr;
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
        proc = ::GetProcAddress(kernel, "IdnToAscii");
    }
    if (proc == nullptr) {
        // Kept loaded for the process's life, as a system DLL is.
        if (HMODULE normaliz = ::LoadLibraryW(L"normaliz.dll")) {
            proc = ::GetProcAddress(normaliz, "IdnToAscii");
        }
    }
    // Through a pointer to a function without parameters, which any function pointer converts to.
    const auto function = reinterpret_cast<IdnToAsciiFunction>(reinterpret_cast<void (*)()>(proc));
    found.store(function);
    return function;
}

constexpr int kMaxWide = static_cast<int>(kMaxHostText);

// Full stops that UTS #46 maps to ".": ideographic, fullwidth and halfwidth ideographic.
bool IsFullStop(wchar_t c)
{
    return c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

// IDNA 2008 (RFC 5892) takes letters, digits and combining marks only; IdnToAscii on systems
// before Windows 8, and Wine's, still take symbols and emoji as IDNA 2003 did. So every character
// beyond ASCII must be a letter, a digit or a mark by the system's character types, and none may
// lie in the planes' symbol and emoji blocks (U+1F000 to U+1FAFF), whose types are not known
// per code unit.
bool OnlyLettersDigitsAndMarks(const wchar_t* text, int size)
{
    for (int i = 0; i < size; ++i) {
        const wchar_t c = text[i];
        if (c < 0x80 || IsFullStop(c)) continue;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < size) {
            const unsigned long point = 0x10000ul +
                                        ((static_cast<unsigned long>(c) - 0xD800ul) << 10) +
                                        (static_cast<unsigned long>(text[i + 1]) - 0xDC00ul);
            if (point >= 0x1F000ul && point <= 0x1FAFFul) return false;
            ++i;
            continue;
        }
        WORD type1 = 0;
        WORD type3 = 0;
        if (!::GetStringTypeW(CT_CTYPE1, &c, 1, &type1) ||
            !::GetStringTypeW(CT_CTYPE3, &c, 1, &type3)) {
            return false;
        }
        const bool letterOrDigit = (type1 & (C1_ALPHA | C1_DIGIT)) != 0;
        const bool mark = (type3 & (C3_NONSPACING | C3_DIACRITIC | C3_VOWELMARK)) != 0;
        if (!letterOrDigit && !mark) return false;
    }
    return true;
}

}  // namespace

bool HostTextToUtf8(std::string_view text, BoundedString<kMaxHostText>* out)
{
    out->Clear();
    if (text.empty()) return true;
    if (text.size() > kMaxHostText) return false;
    wchar_t wide[kMaxHostText];
    const int units = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                                            static_cast<int>(text.size()), wide, kMaxWide);
    if (units <= 0) return false;
    char utf8[kMaxHostText];
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, units, utf8,
                                            static_cast<int>(sizeof utf8), nullptr, nullptr);
    return bytes > 0 && out->Assign(std::string_view(utf8, static_cast<std::size_t>(bytes)));
}

bool ToAsciiName(std::string_view utf8, BoundedString<kMaxHost>* out,
                 BoundedString<kMaxIdnaReason>* reason)
{
    wchar_t wide[kMaxHostText];
    const int units = utf8.empty()
                          ? 0
                          : ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                                  static_cast<int>(utf8.size()), wide, kMaxWide);
    if (units <= 0) {
        reason->Assign("not UTF-8");
        return false;
    }
    if (!OnlyLettersDigitsAndMarks(wide, units)) {
        reason->Assign("a character that is not a letter, a digit or a mark");
        return false;
    }
    const IdnToAsciiFunction idnToAscii = FindIdnToAscii();
    if (idnToAscii == nullptr) {
        reason->Assign("this system has no IdnToAscii");
        return false;
    }
    wchar_t ascii[kMaxHost + 1];
    // Flags 0: no unassigned code points, and from Windows 8 on UTS #46 mapping with IDNA 2008.
    const int made = idnToAscii(0, wide, units, ascii, static_cast<int>(kMaxHost));
    if (made <= 0) {
        reason->Assign(::GetLastError() == ERROR_INSUFFICIENT_BUFFER
                           ? "longer than 256 bytes in A-labels"
                           : "a character or a label form that IDNA does not allow");
        return false;
    }
    out->Clear();
    for (int i = 0; i < made; ++i) {
        if (ascii[i] >= 0x80) {
            reason->Assign("a character or a label form that IDNA does not allow");
            return false;
        }
        out->Append(static_cast<char>(ascii[i]));
    }
    return true;
}

}  // namespace bgfetch::platform
