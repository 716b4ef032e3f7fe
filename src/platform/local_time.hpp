#pragma once
// The local clock: calendar fields of a moment in the user's time zone.
#include <ctime>

namespace mirelune {

// All fields zero when the system cannot convert the moment.
std::tm local_time(std::time_t t);

}  // namespace mirelune
