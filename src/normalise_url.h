// The rewrite of a host's URL so that it begins with "http://".
#pragma once

#include "heap_string.h"
#include "http/failure.h"
#include "http/url.h"

namespace bgfetch {

// Without a "//" after offset 0, "http://" goes in front; a URL that begins with a spoken scheme
// and "://" (http::kSchemes: "http://"), in any letter case, stays as it is; otherwise everything
// before the first "//" becomes "http:".
// Neither validates nor escapes. The result goes to `out`; false when out of memory.
bool NormaliseUrl(const char* url, HeapString* out);

// Whether a request for `url` (null: the empty URL) would start its transfer, by the rules of its
// start: normalised as above, then taken apart by the client. Failure::None, or why not
// (OutOfMemory when even the normalised URL could not be held). For a host that IDNA refuses
// (BadHostName), `*refusal` (when not null) says which and why.
Failure CheckRequestUrl(const char* url, http::HostRefusal* refusal = nullptr);

}  // namespace bgfetch
