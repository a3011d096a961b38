// The platform's description of an errno value, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace upload {

// The same text strerror(err) gives ("No such file or directory"), but from a buffer of the
// caller's: the server's threads fail at once now and then, and strerror's shared buffer could
// be overwritten by another thread's call before the text is copied.
std::string error_text(int err);

// Throws FileError("{what} '{path}': {the platform's reason for err}"), the one form every
// file failure takes; with an empty `path`, "{what}: {reason}" (`what` names the file itself).
[[noreturn]] void throw_file_error(std::string_view what, std::string_view path, int err);

}  // namespace upload
