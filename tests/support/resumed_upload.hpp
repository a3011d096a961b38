// What the tests of upload -c read from the programs' output, and the end every continued upload
// must reach.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"

namespace upload::testing {

// The number that the first group of `pattern` captures in the first line it is found in.
std::optional<std::uint64_t> captured(const std::vector<std::string>& lines,
                                      const std::string& pattern);

// Where a continued run says it continued from.
std::optional<std::uint64_t> resumed_from(const UploadResult& r);

// The last 3000 characters of `text`: enough of a run's output to tell why it failed.
std::string tail_of(const std::string& text);

// Published whole, nothing left aside, and the server's completion line naming what it took
// from the partial.
void expect_stored(ServerProcess& server, const std::string& name, const Bytes& source,
                   std::uint64_t taken);

}  // namespace upload::testing
