// Remote paths and names are compared as Unicode text under canonical equivalence: a name
// written with a composed accent and the same name written decomposed are one key. Every map
// keyed by a remote path or name uses canonicalKey() — the one place where text is normalised.
#pragma once

#include <string>
#include <string_view>

namespace veldrin::sftp {

// The NFC form of the text. Bytes that are not valid UTF-8 are returned unchanged (they can only
// equal themselves).
std::string canonicalKey(std::string_view text);

}  // namespace veldrin::sftp
