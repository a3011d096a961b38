// The file through which the server makes its listening port known, for scripts that start it
// with port 0 and without the INFO lines (-q).
#pragma once

#include <cstdint>
#include <string>

namespace upload::server {

// Writes `port` in decimal and a newline to `path`, atomically: the text goes to a temporary
// file beside it, which is then renamed to `path`, so a reader that finds the file finds it
// whole. Replaces an existing file. Throws FileError naming the path and the system's reason.
void write_port_file(const std::string& path, std::uint16_t port);

}  // namespace upload::server
