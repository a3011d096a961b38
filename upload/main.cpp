// upload: sends one file to the file-transfer server over UDP.
#include <cstdio>
#include <exception>
#include <string>

#include "options.hpp"
#include "run_report.hpp"
#include "support/log.hpp"
#include "upload_run.hpp"

namespace {

// Whether the command line holds --json as a word of its own: it may be what was wrong with the
// rest that stopped the parse before it was read.
bool asks_for_json(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  using upload::cli::ParseResult;
  try {
    const ParseResult parsed = upload::cli::parse_command_line(argc, argv);
    switch (parsed.action) {
      case ParseResult::Action::help: {
        const std::string help = upload::cli::help_text();
        std::fwrite(help.data(), 1, help.size(), stdout);
        if (std::fflush(stdout) != 0) {
          std::fputs("upload: error: no se pudo escribir la ayuda\n", stderr);
          return 1;
        }
        return 0;
      }
      case ParseResult::Action::version:
        std::fputs("upload " UPLOAD_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
      case ParseResult::Action::error: {
        std::fputs(upload::cli::usage_text().c_str(), stderr);
        std::fprintf(stderr, "upload: error: %s\n", parsed.error.c_str());
        // A script that asked for the summary reads it whatever went wrong.
        if (asks_for_json(argc, argv)) {
          upload::cli::RunReport report;
          report.error = parsed.error;
          std::printf("%s\n", upload::cli::json_line(report, 2).c_str());
        }
        return 2;
      }
      case ParseResult::Action::run:
        break;
    }
    const auto& o = parsed.options;
    upload::log::set_threshold(o.verbose ? upload::log::Level::Debug
                               : o.quiet ? upload::log::Level::Warning
                                         : upload::log::Level::Info);
    return upload::cli::run_upload(o);
  } catch (const std::exception& e) {
    // Only memory exhaustion gets here.
    std::fprintf(stderr, "upload: %s\n", e.what());
    return 1;
  }
}
