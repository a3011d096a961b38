/*
 * Turns a run's record and exit status into one JSON line, deriving the status word and the rate
 * as it prints and passing the other values on as the record holds them.
 */
#include "run_report.hpp"

#include "json_writer.hpp"

namespace upload::cli {
namespace {

const char* status_word(int exit_status) {
  switch (exit_status) {
    case 0:
      return "ok";
    case 3:
      return "unknown";
    case 130:
      return "interrupted";
    default:
      return "error";
  }
}

}  // namespace

std::string json_line(const RunReport& r, int exit_status) {
  // The guard keeps a run with no measured time from dividing by zero; 3000000 bytes in 1.5
  // seconds give 2000000.0.
  const double rate = r.seconds > 0 ? static_cast<double>(r.bytes) / r.seconds : 0.0;
  return JsonObject()
      .add("status", status_word(exit_status))
      .add("exit_code", exit_status)
      .add("name", r.name)
      .add("source", r.source)
      .add("engine", r.engine)
      .add("bytes", r.bytes)
      .add("size", r.size)
      .add("bytes_from_partial", r.from_partial)
      .add("seconds", r.seconds)
      .add("bytes_per_second", rate)
      .add("sha256", r.sha256)
      .add("verified", r.verified)
      .add("sealed", r.sealed)
      .add("resends", r.resends)
      .add("error", r.error)
      .text();
}

}  // namespace upload::cli
