// Lower-casing of UTF-8 text with the C library's Unicode tables, whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace upload {

// Lower-cases every letter of `name` that has a lower-case form (UTF-8 text; bytes that are
// not valid UTF-8 are kept as they are).
std::string lower_case(std::string_view name);

}  // namespace upload
