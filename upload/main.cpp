// upload: sends one file to the file-transfer server over UDP.
#include <cstdio>
#include <exception>
#include <string>

#include "options.hpp"
#include "support/log.hpp"
#include "upload_run.hpp"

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
      case ParseResult::Action::error:
        std::fputs(upload::cli::usage_text().c_str(), stderr);
        std::fprintf(stderr, "upload: error: %s\n", parsed.error.c_str());
        return 2;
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
