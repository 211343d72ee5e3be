/*
 * Reads proxy configuration from the process environment and the current user's registry into
 * buffers the caller supplies. Text that does not fit is reported and leaves its buffer empty, so
 * a shortened value is not taken for a whole one.
 */
#include <windows.h>

#include "platform/proxy_settings.h"

namespace bgfetch::platform {

namespace {

// A registry key closed once.
class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey()
    {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    // Call once per object: a second open through this pointer would overwrite the first key
    // without closing it.
    HKEY* Receive() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

constexpr DWORD kMaxSettingChars = 4096;

// A REG_SZ (or REG_EXPAND_SZ, taken as written) value as ASCII into `out`; missing is empty.
// False when it does not fit.
bool ReadString(HKEY key, const wchar_t* name, char* out, std::size_t size)
{
    if (size == 0) return false;
    out[0] = '\0';
    wchar_t wide[kMaxSettingChars + 1];
    DWORD type = 0;
    DWORD bytes = sizeof wide - sizeof(wchar_t);
    const LONG result =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(wide), &bytes);
    if (result == ERROR_MORE_DATA) return false;
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return true;
    // The size counts a stored terminator: "abc" with its end is 8 bytes, so 4 characters, trimmed
    // to 3, and needs `size` of at least 4.
    std::size_t chars = bytes / sizeof(wchar_t);
    while (chars > 0 && wide[chars - 1] == L'\0') --chars;  // the value may hold its own end
    if (chars >= size) return false;
    for (std::size_t i = 0; i < chars; ++i) {
        out[i] = wide[i] < 0x80 ? static_cast<char>(wide[i]) : '?';
    }
    out[chars] = '\0';
    return true;
}

}  // namespace

SettingRead ReadEnvironmentVariable(const char* name, char* out, std::size_t size)
{
    if (size != 0) out[0] = '\0';
    const DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    const DWORD length = GetEnvironmentVariableA(name, out, capacity);
    // Zero also comes back for a variable set to nothing, which therefore counts as unset.
    if (length == 0) {
        if (size != 0) out[0] = '\0';
        return SettingRead::Unset;
    }
    // Success returns the length without the terminator, a short buffer the size needed with it:
    // for capacity 8, 7 characters give 7 and fit, 8 give 9.
    if (length >= capacity) {
        if (size != 0) out[0] = '\0';
        return SettingRead::TooLong;
    }
    return SettingRead::Set;
}

bool EnvironmentNamesIgnoreCase()
{
    return true;
}

bool ReadInternetSettings(InternetSettingsOut* out)
{
    RegistryKey key;
    // If the key cannot be opened, `*out` stays untouched.
    if (RegOpenKeyExW(HKEY_CURRENT_USER,
                      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_QUERY_VALUE, key.Receive()) != ERROR_SUCCESS) {
        return false;
    }
    DWORD enable = 0;
    DWORD type = 0;
    DWORD bytes = sizeof enable;
    if (RegQueryValueExW(key.get(), L"ProxyEnable", nullptr, &type,
                         reinterpret_cast<BYTE*>(&enable), &bytes) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        // A missing or wrongly typed value means disabled; both strings are still read.
        enable = 0;
    }
    out->enabled = enable != 0;
    const bool serverFits = ReadString(key.get(), L"ProxyServer", out->server, out->serverSize);
    const bool bypassFits = ReadString(key.get(), L"ProxyOverride", out->bypass, out->bypassSize);
    out->tooLong = !serverFits || !bypassFits;
    return true;
}

}  // namespace bgfetch::platform
