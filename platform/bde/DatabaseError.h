#pragma once

#include <stdexcept>
#include <string>

namespace korvel {

// The data layer's error: what() is the message the window's error box shows.
// Errors raised by a data set itself begin with its component name and ": ".
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace korvel
