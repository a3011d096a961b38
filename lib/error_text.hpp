// The platform's description of an errno value, safe to call from any thread.
#pragma once

#include <string>

namespace upload {

// The same text strerror(err) gives ("No such file or directory"), but from a buffer of the
// caller's: the server runs one worker thread per transfer, and strerror's shared buffer could be
// overwritten by another thread's call before the text is copied.
std::string error_text(int err);

}  // namespace upload
