// Canonical equivalence of names: a name written with a composed accent and the same name written
// decomposed have one key. It only finds the server's spelling of a name typed in another form;
// maps of items and open files are keyed by the exact bytes, because an ordinary server keeps two
// such names as two files. canonicalKey() is the one place where text is normalised.
#pragma once

#include <string>
#include <string_view>

namespace veldrin::sftp {

// The NFC form of the text. Bytes that are not valid UTF-8 are returned unchanged (they can only
// equal themselves).
std::string canonicalKey(std::string_view text);

}  // namespace veldrin::sftp
