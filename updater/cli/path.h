// Joining path components for the application.
#pragma once

#include <string>

// Joins `first` and every further component, up to a null pointer, with "/"
// between each two, always (so "a/" and "b" give "a//b"): no length limit and
// no checks. A null `first` gives "". Any thread.
std::string BuildPath(const char* first, ...) __attribute__((sentinel));
