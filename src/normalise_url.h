// The rewrite of a host's URL so that it begins with "http://".
#pragma once

#include <string>

namespace bgfetch {

// Without a "//" after offset 0, "http://" goes in front; a URL that begins with "http://" in any
// letter case stays as it is; otherwise everything before the first "//" becomes "http:".
// Neither validates nor escapes.
void NormaliseUrl(std::string* url);

}  // namespace bgfetch
