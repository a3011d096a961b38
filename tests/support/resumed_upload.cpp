/*
 * Judges a continued upload by the text both programs print and by what the server's directory
 * holds. captured() does the pattern search behind resumed_from(), while expect_stored() waits for
 * completion before it compares the file, the directory and the log.
 */
#include "support/resumed_upload.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/files.hpp"
#include "support/log_lines.hpp"

namespace upload::testing {

std::optional<std::uint64_t> captured(const std::vector<std::string>& lines,
                                      const std::string& pattern) {
  const std::regex re(pattern);
  std::smatch m;
  for (const auto& line : lines) {
    // The first group must match digits that fit 64 bits, or stoull throws.
    if (std::regex_search(line, m, re)) return std::stoull(m[1].str());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> resumed_from(const UploadResult& r) {
  return captured(r.out_lines, R"(\[INFO\] UPLOAD - Continuando: el servidor ya tiene (\d+) de)");
}

std::string tail_of(const std::string& text) {
  // The size is tested first because the unsigned subtraction would wrap on short text; 3500
  // characters start at 500.
  return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

void expect_stored(ServerProcess& server, const std::string& name, const Bytes& source,
                   std::uint64_t taken) {
  ASSERT_TRUE(server.wait_completed(name)) << server.log();
  EXPECT_TRUE(read_file(server.file(name)) == source) << "stored bytes differ";
  EXPECT_EQ(directory_entries(server.dir()), std::vector<std::string>{name});
  const std::string done =
      line_with(server.log_lines(), "Transferencia completada: '" + name + "' (" +
                                        std::to_string(source.size()) + " bytes)");
  // A `taken` of 0 still requires the phrase, with "0 bytes".
  EXPECT_NE(done.find("(verificado con el emisor), " + std::to_string(taken) +
                      " bytes tomados del parcial"),
            std::string::npos)
      << done;
}

}  // namespace upload::testing
