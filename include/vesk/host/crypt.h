// The traditional password hash, which the C library does not offer to 32-bit programs.
#pragma once

namespace host {

// Thirteen characters in a static buffer, made from the first eight of the text and the first two of the salt.
// Null, with errno EINVAL, unless those two are letters, digits, '.' or '/'.
const char* crypt(const char* text, const char* salt);

}  // namespace host
