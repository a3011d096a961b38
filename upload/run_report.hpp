// What one run of `upload` amounted to, as the object that `--json` prints at its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace upload::cli {

// Filled as the run goes; each field keeps its default when the run ended before it was known.
struct RunReport {
  std::string name;    // -n
  std::string source;  // -s as typed ("-" for standard input)
  std::string engine;  // the engine's full name, or -r as typed when no engine has that name
  // Payload bytes that the server acknowledged in this run.
  std::uint64_t bytes = 0;
  // The whole file's size: from the file system for a file, at the end for a stream.
  std::optional<std::uint64_t> size;
  // What a continuation took from what the server kept (-c).
  std::uint64_t from_partial = 0;
  double seconds = 0.0;               // the engine's send, as "Tiempo" shows it
  std::optional<std::string> sha256;  // hex, when the client computed the file's digest
  bool verified = false;              // the server confirmed the size and digest
  bool sealed = false;
  std::uint64_t resends = 0;
  std::optional<std::string> error;  // the text of the run's ERROR line, or its failure's message
};

// The run's object on one line, without the newline:
// {"status":…,"exit_code":…,"name":…,"source":…,"engine":…,"bytes":…,"size":…,
//  "bytes_from_partial":…,"seconds":…,"bytes_per_second":…,"sha256":…,"verified":…,
//  "sealed":…,"resends":…,"error":…}
// `status` is "ok" for exit status 0, "interrupted" for 130, "unknown" for 3 (the outcome of an
// interrupted close is unknown) and "error" otherwise; the rate is bytes over seconds, 0 when no
// time was measured; unknown values are null.
std::string json_line(const RunReport& report, int exit_status);

}  // namespace upload::cli
