// The run of `upload` once its command line is parsed and the log threshold set.
#pragma once

#include "options.hpp"

namespace upload::cli {

// Runs the two stages and returns the exit status: 0 after a completed transfer or an interrupt
// once the socket is open, 1 after any failure.
//
// Set-up (no socket yet): tests the source, logs the opening lines, opens the file and takes
// its size (its chunks are read as the engine sends them), selects the engine and opens the
// socket. A source that is not a regular file gets its ERROR
// line; any other failure here goes to the standard error stream as its bare message, with
// nothing logged and nothing sent. The interrupt is left at its default here.
//
// Guarded (socket open, SIGINT armed): handshake, then the engine's send_file, timed. Every way
// out writes its last line and then closes the socket. Throws only std::bad_alloc.
int run_upload(const Options& options);

}  // namespace upload::cli
