#pragma once
#include <string>

namespace ferrovel {

// The initials in a Mac's avatar: at most two upper-cased user-perceived characters. Of a name of two
// or more words, the first letter or number of each of the first two; when that does not give two, the
// first two letters or numbers of the whole name. Words are split at Unicode white space; "letter" and
// "number" are the general categories L* and N* of a character's first scalar. Empty when the name
// has none (or is not UTF-8).
std::string peerInitials(const std::string& name);

}  // namespace ferrovel
