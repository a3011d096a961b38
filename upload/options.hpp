// The command line of `upload`: its options, their defaults, and the usage and help texts.
#pragma once

#include <cstdint>
#include <string>

namespace upload::cli {

// The parsed options. `port` is kept as typed (any 64-bit value): its range is judged when the
// first datagram is sent, so that the user sees the number they gave.
struct Options {
  bool verbose = false;
  bool quiet = false;
  bool progress = false;  // draw the meter while sending, when standard error is a terminal
  // Continue from what the server kept of an interrupted upload of this file (-c).
  bool continue_upload = false;
  std::string key_file;  // the shared secret's file (--key); empty: none
  bool plain = false;    // --plain: not sealed, even when the server offers it
  bool json = false;     // --json: the run's summary as one JSON line on standard output
  std::string protocol = "stop_and_wait";
  std::string host = "127.0.0.1";
  std::int64_t port = 9000;
  std::string src;  // "-": standard input (see is_standard_input)
  std::string name;
};

// The -s value that names standard input; a file named "-" is reached as "./-".
inline bool is_standard_input(const std::string& src) { return src == "-"; }

// What the command line asks for.
struct ParseResult {
  enum class Action { run, help, version, error };
  Action action = Action::run;
  Options options;    // filled when `action` is run
  std::string error;  // the error message (without usage or prefix) when `action` is error
};

// Parses argv with the rules of the command line: short and long options, long options by any
// unambiguous prefix, values attached or separate, the last of repeated options wins, -v and -q
// exclusive, -s and -n required, no positional arguments, -c not with standard input. Touches
// nothing but argv and getopt's globals; never throws for bad input (std::bad_alloc aside).
ParseResult parse_command_line(int argc, char* argv[]);

// "uso: upload [-h] ..." followed by a newline.
std::string usage_text();
// The usage, the description and every option with its help text.
std::string help_text();

}  // namespace upload::cli
