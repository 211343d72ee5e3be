// The proxy settings as the system keeps them: the process's environment variables, and on
// Windows the current user's Internet Settings in the registry. Read on each call, so a request
// sees the settings of the moment it starts. What they mean is decided above this layer.
#pragma once

#include <cstddef>

namespace bgfetch::platform {

enum class SettingRead { Unset, Set, TooLong };

// The environment variable `name`, 0-terminated, into `out` of `size` bytes. An empty value is
// Unset; one that does not fit is TooLong, with `out` empty.
SettingRead ReadEnvironmentVariable(const char* name, char* out, std::size_t size);

// Whether environment variable names ignore letter case (on Windows they do).
bool EnvironmentNamesIgnoreCase();

// The current user's Internet Settings (HKCU\Software\Microsoft\Windows\CurrentVersion\Internet
// Settings): ProxyEnable (a DWORD; missing is 0), ProxyServer and ProxyOverride (strings; a
// missing one is empty, a byte beyond ASCII becomes "?"). False when there is no such key, and
// always outside Windows. `*tooLong` is set when a string did not fit its buffer.
struct InternetSettingsOut {
    bool enabled = false;
    char* server = nullptr;
    std::size_t serverSize = 0;
    char* bypass = nullptr;
    std::size_t bypassSize = 0;
    bool tooLong = false;
};
bool ReadInternetSettings(InternetSettingsOut* out);

}  // namespace bgfetch::platform
