/*
 * Launches the upload binary through Subprocess and, once it has ended, gathers its status, output
 * and duration into one result.
 */
#include "support/upload_process.hpp"

#include "support/clock.hpp"

namespace upload::testing {
namespace {

std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), UPLOAD_BINARY);
  return args;
}

}  // namespace

// process_ is declared before started_, so the clock is read only after the Subprocess constructor
// has returned.
UploadProcess::UploadProcess(std::vector<std::string> args)
    : process_(with_program(std::move(args))), started_(monotonic_seconds()) {}

UploadResult UploadProcess::run(std::vector<std::string> args, double timeout) {
  return UploadProcess(std::move(args)).finish(timeout);
}

UploadResult UploadProcess::finish(double timeout) {
  UploadResult r;
  // Waiting comes first, so that the output read below is complete.
  r.status = process_.wait_or_kill(timeout);
  r.out = process_.out();
  r.err = process_.err();
  r.out_lines = split_lines(r.out);
  // Measured up to this call, so a late finish() also counts the time since the program ended.
  r.seconds = monotonic_seconds() - started_;
  return r;
}

std::vector<std::string> upload_args(std::uint16_t port, const std::string& src,
                                     const std::string& name, const std::string& protocol,
                                     const std::string& host) {
  return {"-H", host, "-p", std::to_string(port), "-s", src, "-n", name, "-r", protocol};
}

}  // namespace upload::testing
