/*
 * Copies environment values into the caller's buffer and reports that no per-user settings exist.
 */
#include <cstdlib>
#include <cstring>

#include "platform/proxy_settings.h"

namespace bgfetch::platform {

SettingRead ReadEnvironmentVariable(const char* name, char* out, std::size_t size)
{
    // Done before either early return, so Unset and TooLong both leave an empty string.
    if (size != 0) out[0] = '\0';
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return SettingRead::Unset;
    }
    const std::size_t length = std::strlen(value);
    // The 0 byte needs room too: 8 characters do not fit 8 bytes.
    if (length >= size) {
        return SettingRead::TooLong;
    }
    std::memcpy(out, value, length + 1);
    return SettingRead::Set;
}

bool EnvironmentNamesIgnoreCase()
{
    return false;
}

bool ReadInternetSettings(InternetSettingsOut* out)
{
    (void)out;
    // `*out` keeps whatever the caller put there.
    return false;
}

}  // namespace bgfetch::platform
