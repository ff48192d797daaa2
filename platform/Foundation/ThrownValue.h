#pragma once
#include <string>

namespace ferrovel::platform {

// The name under which a thrown value that is not one of our errors is reported.
inline constexpr const char* unknownThrownName = "FerrovelUnknownObjCException";

// Called inside a catch handler: a description of the value being handled. what() of a
// std::exception, the text of a thrown C string or std::string ("null text" for a null C string),
// otherwise "an object of type <demangled type>".
std::string describeCurrentException();

}  // namespace ferrovel::platform
