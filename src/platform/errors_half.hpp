#pragma once
// What each half of platform/errors provides to the shared part.
#include <string>

namespace quenmar {

// The C library's text for an errno value that the Portuguese table lacks.
std::string errno_text(int errno_value);

}  // namespace quenmar
