// The upload command as a user meets it: the real program, run as a process against a scripted
// server on loopback, judged by its output, its exit status, the datagrams it sent and the file
// that arrived.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engines/get_protocol.hpp"
#include "engines/protocol.hpp"
#include "files/file_window.hpp"
#include "seal/sha256.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/scripted_server.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"

namespace upload {
namespace {

using testing::decode_all;
using testing::LOOPBACK;
using testing::OTHER_LOOPBACK;
using testing::pattern_bytes;
using testing::read_file;
using testing::ScriptedServer;
using testing::TempDir;
using testing::UploadProcess;
using testing::UploadResult;
using testing::write_file;

// Compared as one whole line, with stderr's first line after a command-line error and stdout's
// first line in the help. A new, renamed or reordered option in the program's usage text therefore
// fails every CommandLineErrors and Help case until this string follows it, spacing and brackets
// included.
const std::string kUsage =
    "uso: upload [-h] [-V] [-v | -q] [-P] [-c] [-r PROTOCOL] [-H HOST] [-p PORT] -s SRC -n "
    "NAME [-k FILE | -U] [--json]";

// These three builders fix the layout "[LEVEL] UPLOAD - message" that the tests compare whole. A
// change to the program's log prefix is followed here, and also in lines_of and kTimeLine, which
// spell the same layout out on their own.
std::string debug_line(const std::string& m) { return "[DEBUG] UPLOAD - " + m; }
std::string info_line(const std::string& m) { return "[INFO] UPLOAD - " + m; }
std::string error_line(const std::string& m) { return "[ERROR] UPLOAD - " + m; }

bool starts_with(const std::string& s, const std::string& prefix) {
  // Searching backwards from position 0 can only match at position 0, so the rest of the line is
  // not scanned. An empty prefix matches every string.
  return s.rfind(prefix, 0) == 0;
}

bool any_contains(const std::vector<std::string>& lines, const std::string& text) {
  // Looks for the text anywhere in each line, so a caller proving absence should pass a fragment
  // that no harmless line holds. An empty list gives false.
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The lines of one logger, in order.
std::vector<std::string> lines_of(const std::vector<std::string>& lines,
                                  const std::string& logger) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // The "] " before the name and the " - " after it tie the match to the log prefix. With
    // "UPLOAD", a line such as "[DEBUG] STOPANDWAIT - ..." is left out, which lets a verbose test
    // count the command's own lines however much the engine traces.
    if (l.find("] " + logger + " - ") != std::string::npos) out.push_back(l);
  }
  return out;
}

using Outcome = UploadResult;

// The patience is handed on to the process helper. Runs that sit through many timeouts or many
// packets pass 60.0 in place of the default.
Outcome run_upload(std::vector<std::string> args, double patience = 30.0) {
  return UploadProcess::run(std::move(args), patience);
}

// Replaces every "{KEY}" in the arguments.
std::vector<std::string> expand(std::vector<std::string> args,
                                const std::vector<std::pair<std::string, std::string>>& values) {
  for (auto& a : args) {
    // Keys are applied one after another over the whole argument, so a later key is also looked
    // for inside text that an earlier one put in. A token whose key is not in the list stays as it
    // is.
    for (const auto& [key, value] : values) {
      const std::string token = "{" + key + "}";
      for (std::size_t at = a.find(token); at != std::string::npos; at = a.find(token, at)) {
        a.replace(at, token.size(), value);
        // Skipping past the inserted value keeps a value that contains its own token from being
        // expanded without end. With PORT as 9000, "000{PORT}" becomes "0009000" and the search
        // goes on from the end of the string.
        at += value.size();
      }
    }
  }
  return args;
}

// The view only borrows the text, so the bytes are copied into a container of their own that can
// outlive the argument. Nothing here asks for valid UTF-8, which the refusal with a broken error
// text depends on.
Bytes bytes_of(const std::string& text) {
  const ByteView v = as_bytes(text);
  return Bytes(v.begin(), v.end());
}

std::string handshake_text(const Bytes& datagram) {
  const auto p = parse_packet(datagram);
  // The marker stands for both a datagram that does not parse and a packet of another type. It
  // cannot equal an expected "UPLOAD|..." payload, so the comparison fails with a readable value
  // and no optional has to be checked in the tests.
  if (!p || !is_handshake(*p)) return "<no handshake>";
  // The payload is copied into a string because the parsed packet is local and ends with this
  // function.
  return std::string(as_text(p->payload));
}

std::size_t count_flag(const std::vector<Bytes>& datagrams, std::uint8_t flag) {
  const auto packets = decode_all(datagrams);
  // A packet counts as soon as the bit is set, whatever other bits it carries, so one packet with
  // two flags is counted under each of them. The cast only makes the signed result of count_if
  // comparable with unsigned literals.
  return static_cast<std::size_t>(std::count_if(
      packets.begin(), packets.end(), [&](const Packet& p) { return (p.flags & flag) != 0; }));
}

// ---------------------------------------------------------------------------------------------
// Server scripts

// Listens and records, answering nothing.
void silent(ScriptedServer& s) { s.record_until_stopped(); }

// Answers the first datagram with `reply`, then only listens.
ScriptedServer::Script answer_first_with(Bytes reply) {
  return [reply = std::move(reply)](ScriptedServer& s) {
    // If no datagram comes in time there is no client to answer, so the reply is skipped.
    // Recording goes on after the reply so that a client that tried again would show up as a
    // second datagram, which is what the tests expecting exactly one rely on.
    if (s.receive(30.0)) s.reply(reply);
    s.record_until_stopped();
  };
}

// Answers every datagram with `reply`.
ScriptedServer::Script answer_each_with(Bytes reply) {
  return [reply = std::move(reply)](ScriptedServer& s) {
    // The wait is kept to 0.05 so that the loop returns to stopping() often and a test's stop() is
    // noticed soon, even when the client has already gone quiet.
    while (!s.stopping()) {
      if (s.receive(0.05)) s.reply(reply);
    }
  };
}

// Receives the handshake and answers it with `ack`; returns the engine the handshake names.
std::unique_ptr<BaseProtocol> take_handshake(ScriptedServer& s, const Bytes& ack) {
  // The script must not have read anything before this call: the first datagram has to be the
  // handshake. Silence or any other packet throws, which ends the script before an ACK is sent, so
  // a test cannot go on with a transfer that was never properly asked for.
  const auto d = s.receive(30.0);
  if (!d) throw std::runtime_error("no llegó el handshake");
  const auto hs = parse_packet(d->bytes());
  if (!hs || !is_handshake(*hs)) throw std::runtime_error("el primer paquete no es un handshake");
  s.reply(ack);
  const std::string text(as_text(hs->payload));
  // The protocol is what follows the last '|', because a name may hold that character:
  // "UPLOAD|a|ñ.txt|stop_and_wait" gives "stop_and_wait". The text is passed on in the case the
  // user typed, so "SR" reaches get_protocol as "SR".
  return get_protocol(text.substr(text.rfind('|') + 1));
}

// Accepts with `ack` and stores the transfer at `path` with the library's receiving half.
ScriptedServer::Script accept_and_store(std::string path, Bytes ack = create_ack_packet(0)) {
  // The path and the ACK are moved into the closure because the script runs after this function
  // has returned and its parameters are gone.
  return [path = std::move(path), ack = std::move(ack)](ScriptedServer& s) {
    auto engine = take_handshake(s, ack);
    // Receives on the same socket that took the handshake and from the client that sent it, so the
    // transfer continues the exchange the client already knows. The handshake has been consumed by
    // now, and the engine meets only what follows it.
    engine->receive_file(path, s.socket(), s.client().to_endpoint(), s.hook());
  };
}

// Accepts, then falls silent: the transfer's first DATA packet goes unanswered.
void accept_then_silent(ScriptedServer& s) {
  // The engine returned here is dropped on purpose: only the ACK has to go out, and the datagrams
  // that follow are recorded without being handled.
  take_handshake(s, create_ack_packet(0));
  s.record_until_stopped();
}

// A stop-and-wait receiver that acknowledges `count` packets in order and then falls silent;
// `after_first`, when given, runs once the first DATA packet has arrived, before its ACK.
ScriptedServer::Script acknowledge_then_silent(int count, std::function<void()> after_first = {}) {
  return [count, after_first = std::move(after_first)](ScriptedServer& s) {
    take_handshake(s, create_ack_packet(0));
    // The sequence number alternates between 0 and 1. It starts at 0 for the first DATA packet, so
    // after an even number of accepted packets the next one expected is 0 again.
    int expected = 0;
    // Only packets taken in order raise the count; repeats, other packet types and empty waits do
    // not. The loop also ends when the server is being stopped, so a client that exits early does
    // not leave the script waiting for the full count.
    for (int accepted = 0; accepted < count && !s.stopping();) {
      const auto d = s.receive(10.0);
      if (!d) continue;
      const auto p = parse_packet(d->bytes());
      if (!p || !is_data(*p)) continue;
      if (p->seq == expected) {
        // Running the callback before the ACK pins the moment: a stop-and-wait sender is still
        // held at its first packet, so whatever the callback changes is in place before the second
        // packet may go out.
        if (accepted == 0 && after_first) after_first();
        s.reply(create_ack_packet(static_cast<std::uint64_t>(expected)));
        expected = 1 - expected;
        ++accepted;
      } else {
        // With two sequence numbers, one that is not expected belongs to the packet accepted just
        // before. Acknowledging it again frees a sender that missed the first ACK; staying silent
        // would leave it repeating that packet until it gave up.
        s.reply(create_ack_packet(static_cast<std::uint64_t>(1 - expected)));
      }
    }
    s.record_until_stopped();
  };
}

// ---------------------------------------------------------------------------------------------
// Fixtures

// A temporary directory with the source files of one test.
class Workspace {
 protected:
  // The seed is derived from the size, so files of different sizes are generated from different
  // seeds, while the same size gives the same seed each time. Calling this twice under one name in
  // the same test writes to the same path.
  std::string make_source(std::size_t size, const std::string& name = "fuente.bin") {
    std::string path = dir_.file(name);
    write_file(path, pattern_bytes(size, static_cast<std::uint32_t>(size) + 7));
    return path;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  const std::string& dir() const { return dir_.path(); }

 private:
  // gtest builds a new fixture for each test, so no test sees another's files. The directory
  // belongs to the fixture and outlives the locals of the test body, such as the scripted server
  // that may still be storing into it.
  TempDir dir_;
};

// For single tests; the table-driven ones use UploadCliTable below. The protected base keeps the
// helpers usable inside test bodies, which gtest turns into members of derived classes.
class UploadCli : public ::testing::Test, protected Workspace {};

// One fixture template serves every table, with the case struct as its parameter. A new case
// struct needs a streamable label member, which both the printer and the name generator below
// read.
template <typename Case>
class UploadCliTable : public ::testing::TestWithParam<Case>, protected Workspace {};

// gtest names a failing case by its label rather than by its bytes.
template <typename Case>
requires requires(const Case& c) { c.label; }
// The constraint limits this operator to types with a label, so strings and numbers keep the
// standard ones. It sits in the same namespace as the case structs because gtest finds it there by
// argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

// The result becomes part of the test's name, so gtest accepts only letters, digits and
// underscores in it, and no label may occur twice within one instantiation.
template <typename Case>
std::string case_label(const ::testing::TestParamInfo<Case>& info) {
  return info.param.label;
}

// ---------------------------------------------------------------------------------------------
// Command line

struct CliErrorCase {
  std::string label;
  std::vector<std::string> args;  // {SRC} an existing file, {PORT} the scripted server's port
  std::string message;            // part of the text after "upload: error: "
};

using CommandLineErrors = UploadCliTable<CliErrorCase>;

// Checks that a bad command line ends the run before any network activity: a silent server listens
// on the port most cases name, and it must have recorded nothing. Log lines would be on stdout, so
// an empty stdout also shows that the upload did not begin.
TEST_P(CommandLineErrors, UsageAndMessageOnStderrStatusTwoAndNothingElse) {
  const CliErrorCase& c = GetParam();
  ScriptedServer server(silent);
  const Outcome o =
      run_upload(expand(c.args, {{"SRC", make_source(100)}, {"PORT", server.port_text()}}));

  EXPECT_EQ(o.status, 2);
  // The message after << is evaluated only when the check fails, that is when there is at least
  // one line, so front() is not called on an empty list. Other checks in these tests depend on the
  // same rule.
  EXPECT_TRUE(o.out_lines.empty()) << o.out_lines.front();
  const auto err = testing::split_lines(o.err);
  // Has to be an ASSERT: the lines below index both entries, and a run with less output must stop
  // here.
  ASSERT_EQ(err.size(), 2u) << o.err;
  EXPECT_EQ(err[0], kUsage);
  EXPECT_TRUE(starts_with(err[1], "upload: error: ")) << err[1];
  EXPECT_NE(err[1].find(c.message), std::string::npos) << err[1];
  // Stopping first ends the recording, so the emptiness check looks at a finished list and not at
  // one that might still grow.
  server.stop();
  EXPECT_TRUE(server.received().empty());
}

// Port cases here are those that cannot be read as a number, including 99999999999999999999, which
// exceeds what 64 bits hold. A readable number outside the 16-bit range, such as 70000, passes the
// command line and fails later with status 1 in UnsendableServer. After "--", "-v" is a surplus
// argument and no longer a flag, and missing options are all named in one message.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineErrors,
    ::testing::Values(
        CliErrorCase{"verbose_with_quiet",
                     {"-v", "-q", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                     "-v/--verbose y -q/--quiet son excluyentes"},
        CliErrorCase{"plain_with_key",
                     {"-U", "-k", "{SRC}", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                     "-U/--plain no se puede usar con -k/--key: con clave todo viaja sellado"},
        CliErrorCase{"quiet_with_verbose_long",
                     {"--quiet", "--verbose", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                     "son excluyentes"},
        CliErrorCase{"bundled_verbose_quiet",
                     {"-vq", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                     "son excluyentes"},
        CliErrorCase{
            "missing_src", {"-n", "x", "-p", "{PORT}"}, "faltan opciones obligatorias: -s/--src"},
        CliErrorCase{"missing_name",
                     {"-s", "{SRC}", "-p", "{PORT}"},
                     "faltan opciones obligatorias: -n/--name"},
        CliErrorCase{
            "missing_both", {"-p", "{PORT}"}, "faltan opciones obligatorias: -s/--src, -n/--name"},
        CliErrorCase{"unknown_short",
                     {"-x", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                     "opción no reconocida: -x"},
        CliErrorCase{"unknown_long",
                     {"--bogus", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                     "opción no reconocida: --bogus"},
        CliErrorCase{"ambiguous_prefix",
                     {"--p={PORT}", "-s", "{SRC}", "-n", "x"},
                     "opción ambigua: --p (puede ser --protocol, --port, --plain)"},
        CliErrorCase{"ambiguous_h",
                     {"--h", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                     "opción ambigua: --h (puede ser --help, --host)"},
        CliErrorCase{"flag_given_a_value",
                     {"--verbose=si", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                     "--verbose no admite valor"},
        CliErrorCase{"continue_given_a_value",
                     {"--co=1400", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                     "--continue no admite valor"},
        CliErrorCase{"port_a_word", {"-p", "abc", "-s", "{SRC}", "-n", "x"}, "'abc'"},
        CliErrorCase{"port_with_trailing_text",
                     {"-p", "{PORT}x", "-s", "{SRC}", "-n", "x"},
                     "se esperaba un número entero"},
        CliErrorCase{"port_hexadecimal",
                     {"-p", "0x10", "-s", "{SRC}", "-n", "x"},
                     "se esperaba un número entero"},
        CliErrorCase{
            "port_empty", {"-p", "", "-s", "{SRC}", "-n", "x"}, "se esperaba un número entero"},
        CliErrorCase{"port_beyond_64_bits",
                     {"-p", "99999999999999999999", "-s", "{SRC}", "-n", "x"},
                     "fuera de rango"},
        CliErrorCase{"value_missing_at_end",
                     {"-s", "{SRC}", "-p", "{PORT}", "-n"},
                     "-n/--name requiere un valor"},
        CliErrorCase{"long_value_missing_at_end",
                     {"-n", "x", "-p", "{PORT}", "--src"},
                     "-s/--src requiere un valor"},
        CliErrorCase{"surplus_argument",
                     {"-s", "{SRC}", "extra", "-n", "x", "-p", "{PORT}"},
                     "argumentos no reconocidos: extra"},
        CliErrorCase{"surplus_after_double_dash",
                     {"-s", "{SRC}", "-n", "x", "-p", "{PORT}", "--", "-v"},
                     "argumentos no reconocidos: -v"}),
    case_label<CliErrorCase>);

struct HelpCase {
  std::string label;
  std::vector<std::string> args;
};

using Help = UploadCliTable<HelpCase>;

// No server is started and the required -s and -n are left out in the cases, so help has to be
// answered before the check for missing options. The text goes to stdout and stderr stays empty,
// the reverse of a command-line error, although both begin with the same usage line.
TEST_P(Help, ListsDescriptionAndOptionsOnStdoutStatusZero) {
  const Outcome o = run_upload(GetParam().args);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  ASSERT_FALSE(o.out_lines.empty());
  EXPECT_EQ(o.out_lines.front(), kUsage);
  for (const std::string text :
       {"Cliente upload Stop & Wait UDP - Quorvane",
        "Protocolo de recuperación: stop_and_wait | selective_repeat (default: stop_and_wait)",
        "IP del servidor (default: 127.0.0.1)", "Puerto (default: 9000)",
        "Ruta local del archivo a subir", "Nombre con el que se guarda en el servidor", "--verbose",
        "--quiet", "--protocol", "--host", "--port", "--src", "--name", "--help", "-c, --continue",
        "Continúa un upload interrumpido"}) {
    EXPECT_TRUE(any_contains(o.out_lines, text)) << text;
  }
  // Looks for the log prefix in capitals, which the lower-case "upload" of the usage line does not
  // match. It matters for the case with -v, where a run that had started would log.
  EXPECT_FALSE(any_contains(o.out_lines, "UPLOAD -"));
}

// The version alone, whatever else the line holds; --v, --ve and --ver still choose --verbose
// (OptionForms).
TEST(Version, PrintsTheBuildsVersionAndNothingElse) {
  // The combinations show that the version wins over what else is on the line: the required
  // options may be missing and the source named by -s does not have to exist. Each list ends with
  // the version option, so args.back() identifies the failing one.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-V"},
                                             {"--version"},
                                             {"--vers"},
                                             {"-v", "-n", "x", "--version"},
                                             {"-s", "missing-file", "-V"}}) {
    const Outcome o = run_upload(args);
    EXPECT_EQ(o.status, 0) << args.back();
    EXPECT_EQ(o.err, "") << args.back();
    // The expected text is formed by joining two adjacent literals, so UPLOAD_VERSION must be
    // defined as a quoted string for this file to compile.
    EXPECT_EQ(o.out_lines, std::vector<std::string>{"upload " UPLOAD_VERSION}) << args.back();
  }
  // A value after it is a name, not the option.
  const Outcome named = run_upload({"-n", "--version"});
  // Here -n takes "--version" as its value, which leaves -s missing, and the run ends as a
  // command-line error with status 2.
  EXPECT_EQ(named.status, 2);
}

// "--he" is the shortest prefix that selects help, since "--h" also fits --host and is refused as
// ambiguous in CommandLineErrors.
INSTANTIATE_TEST_SUITE_P(Options, Help,
                         ::testing::Values(HelpCase{"short", {"-h"}}, HelpCase{"long", {"--help"}},
                                           HelpCase{"long_prefix", {"--he"}},
                                           HelpCase{"among_other_options",
                                                    {"-v", "-n", "x", "-h"}}),
                         case_label<HelpCase>);

struct FormCase {
  std::string label;
  std::vector<std::string> args;  // {SRC}, {PORT}
  std::string name;               // as the opening line shows it
  std::string handshake;          // the payload the server must receive
};

using OptionForms = UploadCliTable<FormCase>;

// The server refuses, so each form costs one round trip; what matters is what reached it.
TEST_P(OptionForms, ReachTheServerAsTyped) {
  const FormCase& c = GetParam();
  ScriptedServer server(answer_first_with(create_error_packet("rechazado")));
  const Outcome o =
      run_upload(expand(c.args, {{"SRC", make_source(10)}, {"PORT", server.port_text()}}));

  EXPECT_EQ(o.status, 1);
  std::vector<std::string> shown;  // a bundled -v adds the DEBUG lines of the attempt
  std::copy_if(o.out_lines.begin(), o.out_lines.end(), std::back_inserter(shown),
               [](const std::string& l) { return !starts_with(l, "[DEBUG]"); });
  // The three lines are the opening line, the file line and the refusal. The middle one is not
  // compared here because SizeShown covers it.
  ASSERT_EQ(shown.size(), 3u) << o.err;
  // The port is printed as a number and not as typed, so "000{PORT}" and "+{PORT}" have to show
  // the same plain digits as the server's own port text.
  EXPECT_EQ(shown[0],
            info_line("Iniciando upload '" + c.name + "' -> 127.0.0.1:" + server.port_text()));
  EXPECT_EQ(shown[2], error_line("Error del servidor: rechazado"));
  server.stop();
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(handshake_text(got[0]), c.handshake);
}

// The protocol appears in the handshake exactly as typed, so "-rSR" sends "SR" and "S&W" stays
// "S&W". In "-vs" the s ends the bundle and takes the next argument as its value. In
// last_value_wins the first port is 1, so the handshake reaches the server only if the later -p
// replaces it.
INSTANTIATE_TEST_SUITE_P(
    Forms, OptionForms,
    ::testing::Values(
        FormCase{"default_protocol",
                 {"-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                 "x",
                 "UPLOAD|x|stop_and_wait"},
        FormCase{"long_prefixes_with_equals",
                 {"--prot=sr", "--na=x", "--sr={SRC}", "--po={PORT}", "--ho=127.0.0.1"},
                 "x",
                 "UPLOAD|x|sr"},
        // Every long option but --protocol/--port and --help/--host starts with a letter of
        // its own, so these are the shortest prefixes that still choose one.
        FormCase{"shortest_prefixes",
                 {"--v", "--pr=sr", "--ho", "127.0.0.1", "--po={PORT}", "--s", "{SRC}", "--n", "x",
                  "--m"},
                 "x",
                 "UPLOAD|x|sr"},
        FormCase{"prefixes_as_documented",
                 {"--verb", "--pro=sr", "--ho", "127.0.0.1", "--por={PORT}", "--sr", "{SRC}",
                  "--na=x.bin", "--me"},
                 "x.bin",
                 "UPLOAD|x.bin|sr"},
        FormCase{"protocol_prefix_with_separate_value",
                 {"--pr", "sr", "--meter", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"},
                 "x",
                 "UPLOAD|x|sr"},
        FormCase{
            "attached_short_values", {"-rSR", "-nx", "-s{SRC}", "-p{PORT}"}, "x", "UPLOAD|x|SR"},
        FormCase{"long_separate_values",
                 {"--protocol", "S&W", "--name", "con espacio", "--src", "{SRC}", "--port",
                  "{PORT}", "--host", "127.0.0.1"},
                 "con espacio",
                 "UPLOAD|con espacio|S&W"},
        FormCase{"last_value_wins",
                 {"-n", "primero", "-r", "sr", "-p", "1", "-s", "{SRC}", "-n", "segundo", "-r",
                  "snw", "-p", "{PORT}"},
                 "segundo",
                 "UPLOAD|segundo|snw"},
        FormCase{"any_order_and_bundled_flag",
                 {"-p", "{PORT}", "-n", "x", "-vs", "{SRC}"},
                 "x",
                 "UPLOAD|x|stop_and_wait"},
        FormCase{"port_with_leading_zeros",
                 {"-s", "{SRC}", "-n", "x", "-p", "000{PORT}"},
                 "x",
                 "UPLOAD|x|stop_and_wait"},
        FormCase{"port_with_plus_sign",
                 {"-s", "{SRC}", "-n", "x", "--port=+{PORT}"},
                 "x",
                 "UPLOAD|x|stop_and_wait"},
        FormCase{"name_with_separator_and_accents",
                 {"-s", "{SRC}", "-n", "a|ñ.txt", "-p", "{PORT}"},
                 "a|ñ.txt",
                 "UPLOAD|a|ñ.txt|stop_and_wait"}),
    case_label<FormCase>);

struct ContinueFormCase {
  std::string label;
  std::vector<std::string> args;  // {SRC}, {PORT}
  bool continues;
};

using ContinueForms = UploadCliTable<ContinueFormCase>;

// With -c the whole source is hashed before the handshake; a server that refuses plainly draws
// no continuation, so every form costs one round trip.
TEST_P(ContinueForms, HashTheSourceBeforeTheHandshake) {
  const ContinueFormCase& c = GetParam();
  ScriptedServer server(answer_first_with(create_error_packet("rechazado")));
  const std::string src = make_source(10);
  const Outcome o = run_upload(expand(c.args, {{"SRC", src}, {"PORT", server.port_text()}}));

  EXPECT_EQ(o.status, 1) << o.err;
  Sha256 hash;
  // The expected digest is computed here from the file on disk, so the line the program prints is
  // checked against its content and not against a fixed constant.
  hash.update(read_file(src));
  const std::vector<std::string> hashing = {
      info_line("Calculando el SHA-256 de " + src + " para poder continuar..."),
      info_line("SHA-256 " + to_hex(hash.finish()) + " (10 bytes)")};
  std::vector<std::string> shown;
  std::copy_if(o.out_lines.begin(), o.out_lines.end(), std::back_inserter(shown),
               [](const std::string& l) { return l.find("SHA-256") != std::string::npos; });
  EXPECT_EQ(shown, c.continues ? hashing : std::vector<std::string>{});
  ASSERT_FALSE(o.out_lines.empty());
  EXPECT_EQ(o.out_lines.back(), error_line("Error del servidor: rechazado"));
  server.stop();
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  // Asking to continue leaves the first handshake as it is: the payload is the same with and
  // without -c.
  EXPECT_EQ(handshake_text(got[0]), "UPLOAD|x|stop_and_wait");
}

// In "-Pcs" the P and the c take no value, so the s at the end can still claim the next argument
// as the source path.
INSTANTIATE_TEST_SUITE_P(
    Forms, ContinueForms,
    ::testing::Values(
        ContinueFormCase{"absent", {"-s", "{SRC}", "-n", "x", "-p", "{PORT}"}, false},
        ContinueFormCase{"short", {"-c", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"}, true},
        ContinueFormCase{"long", {"--continue", "-s", "{SRC}", "-n", "x", "-p", "{PORT}"}, true},
        // No other long option starts with c.
        ContinueFormCase{
            "shortest_prefix", {"-s", "{SRC}", "--c", "-n", "x", "-p", "{PORT}"}, true},
        ContinueFormCase{"prefix", {"-s", "{SRC}", "-n", "x", "-p", "{PORT}", "--co"}, true},
        ContinueFormCase{"bundled", {"-Pcs", "{SRC}", "-n", "x", "-p", "{PORT}"}, true}),
    case_label<ContinueFormCase>);

struct HandshakeSizeCase {
  std::string label;
  std::string name;
  std::vector<std::string> extra;  // more options
  std::size_t handshake_size;      // header + "UPLOAD|name|protocol"
  bool sent;
};

using HandshakeSize = UploadCliTable<HandshakeSizeCase>;

// The handshake around a name: the header and "UPLOAD|" + "|stop_and_wait".
constexpr std::size_t kAroundName = HEADER_SIZE + 7 + 14;

// The length of the result is the number of bytes in the piece times the count, since a
// string_view measures bytes: "ñ" repeated 10 times gives 20.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// A name whose handshake would not fit in one packet fails at once, before anything is sent,
// instead of going unanswered attempt after attempt; one that just fits still goes out.
TEST_P(HandshakeSize, OverOnePacketIsRefusedBeforeAnythingIsSent) {
  const HandshakeSizeCase& c = GetParam();
  ScriptedServer server(answer_first_with(create_error_packet("rechazado")));
  std::vector<std::string> args = {"-s", make_source(10), "-n", c.name, "-p", server.port_text()};
  // The extra options follow the fixed ones, so a case can add -r without repeating the rest of
  // the command line.
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const Outcome o = run_upload(args);

  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  std::vector<std::string> errors;
  std::copy_if(o.out_lines.begin(), o.out_lines.end(), std::back_inserter(errors),
               [](const std::string& l) { return starts_with(l, "[ERROR]"); });
  ASSERT_EQ(errors.size(), 1u) << o.out_lines.size() << " lines";
  server.stop();
  const auto got = server.received();
  if (c.sent) {
    EXPECT_EQ(errors[0], error_line("Error del servidor: rechazado"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), c.handshake_size);
  } else {
    // The message states the full size of the handshake, header included, while the maximum is
    // written out as 1409. A change to MAX_PACKET_SIZE therefore needs this text changed as well,
    // although the sizes in the table follow by themselves.
    EXPECT_EQ(errors[0],
              error_line("Error: el nombre es demasiado largo: el handshake ocupa " +
                         std::to_string(c.handshake_size) + " bytes y el máximo es 1409"));
    EXPECT_TRUE(got.empty()) << got.size() << " datagrams";
    // Five unanswered attempts take about 10 seconds, so a run shorter than 5 cannot have gone
    // through them.
    EXPECT_LT(o.seconds, 5.0) << "refused without waiting for an answer";
  }
}

// The first two cases stand on either side of the limit, one byte apart. The two-byte case reaches
// exactly one byte over only while MAX_PACKET_SIZE - kAroundName + 1 is even, because the division
// drops a remainder. The last one keeps the name that just fits and swaps the 13 characters of
// "stop_and_wait" for the 16 of "selective_repeat", which gives the 3 bytes over.
INSTANTIATE_TEST_SUITE_P(
    Names, HandshakeSize,
    ::testing::Values(HandshakeSizeCase{"fills_the_packet",
                                        std::string(MAX_PACKET_SIZE - kAroundName, 'n'),
                                        {},
                                        MAX_PACKET_SIZE,
                                        true},
                      HandshakeSizeCase{"one_byte_over",
                                        std::string(MAX_PACKET_SIZE - kAroundName + 1, 'n'),
                                        {},
                                        MAX_PACKET_SIZE + 1,
                                        false},
                      // Bytes count, not characters: each "ñ" is two.
                      HandshakeSizeCase{"two_byte_characters_over",
                                        repeated("ñ", (MAX_PACKET_SIZE - kAroundName + 1) / 2),
                                        {},
                                        MAX_PACKET_SIZE + 1,
                                        false},
                      // The protocol's name is part of the handshake too.
                      HandshakeSizeCase{"protocol_pushes_it_over",
                                        std::string(MAX_PACKET_SIZE - kAroundName, 'n'),
                                        {"-r", "selective_repeat"},
                                        MAX_PACKET_SIZE + 3,
                                        false}),
    case_label<HandshakeSizeCase>);

// The host form is shown as typed, not as resolved.
TEST_F(UploadCli, HostShownAsTyped) {
  // The name has to be resolved for the refusal to come back from loopback, yet the opening line
  // must keep "localhost" and not the address behind it.
  ScriptedServer server(answer_first_with(create_error_packet("no")));
  const Outcome o =
      run_upload({"-s", make_source(1), "-n", "x", "-H", "localhost", "-p", server.port_text()});
  ASSERT_FALSE(o.out_lines.empty());
  EXPECT_EQ(o.out_lines[0], info_line("Iniciando upload 'x' -> localhost:" + server.port_text()));
}

// ---------------------------------------------------------------------------------------------
// Set-up stage

struct SourceCase {
  std::string label;
  // A function and not a ready path, because the table is built when the tests are registered,
  // before the fixture of any test has created its directory.
  std::function<std::string(const std::string& dir)> make;  // returns the path to pass
};

using SourceNotRegular = UploadCliTable<SourceCase>;

// The whole output is a single line, so the source must be checked before the opening lines are
// printed. The later set-up failures, an unknown protocol or an unreadable file, come after those
// two lines.
TEST_P(SourceNotRegular, OnlyTheErrorLineStatusOneNothingSent) {
  ScriptedServer server(silent);
  const std::string src = GetParam().make(dir());
  const Outcome o = run_upload({"-s", src, "-n", "x", "-p", server.port_text()});

  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out_lines, std::vector<std::string>{error_line("Archivo no encontrado: " + src)});
  EXPECT_EQ(o.err, "");
  server.stop();
  EXPECT_TRUE(server.received().empty());
}

// The cases cover several ways for a path not to lead to a regular file: nothing there, something
// of another type, a link whose target is missing, and a path that cannot be walked. All of them
// must give the same message with the path as typed.
INSTANTIATE_TEST_SUITE_P(
    Sources, SourceNotRegular,
    ::testing::Values(
        SourceCase{"missing", [](const std::string& d) { return d + "/no-existe.bin"; }},
        SourceCase{"directory", [](const std::string& d) { return d; }},
        SourceCase{"fifo",
                   [](const std::string& d) {
                     // Opening a FIFO for reading normally blocks until somebody opens it for
                     // writing, and nobody does here. The program has to recognise the type
                     // without opening it that way, or this case would hang until the patience
                     // runs out.
                     std::string p = d + "/tuberia";
                     if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                     return p;
                   }},
        SourceCase{"dangling_symlink",
                   [](const std::string& d) {
                     // The link itself exists and only its target does not, so a check that does
                     // not follow links would find something at this path.
                     std::string p = d + "/enlace";
                     std::filesystem::create_symlink(d + "/no-existe.bin", p);
                     return p;
                   }},
        SourceCase{"device", [](const std::string&) { return std::string("/dev/null"); }},
        SourceCase{"path_through_a_file",
                   [](const std::string& d) {
                     // An ordinary file is used as if it were a directory, so the lookup fails
                     // because a path component is not a directory, which the system reports
                     // differently from a missing file.
                     write_file(d + "/archivo", {});
                     return d + "/archivo/dentro";
                   }}),
    case_label<SourceCase>);

TEST_F(UploadCli, SymlinkToRegularFileIsFollowed) {
  ScriptedServer server(answer_first_with(create_error_packet("no")));
  const std::string link = path("enlace");
  // The target is exactly 1048576 bytes so that the size shown, 1.00 MB, can only come from the
  // file behind the link; the link's own size would show as 0.00. The path in the line is still
  // that of the link.
  std::filesystem::create_symlink(make_source(1048576), link);
  const Outcome o = run_upload({"-s", link, "-n", "x", "-p", server.port_text()});
  ASSERT_GE(o.out_lines.size(), 2u);
  EXPECT_EQ(o.out_lines[1], info_line("Archivo: " + link + " (1.00 MB)"));
  EXPECT_EQ(o.status, 1);
}

struct SizeCase {
  std::string label;
  std::size_t size;
  std::string shown;
};

using SizeShown = UploadCliTable<SizeCase>;

// A megabyte is 1048576 bytes here: 1500000 / 1048576 is about 1.4305 and shows as 1.43. 131072
// bytes are exactly 0.125, a value a double holds without error, so the tie is real and goes to
// the even digit, 0.12, where rounding half up would show 0.13.
TEST_P(SizeShown, InMegabytesWithTwoDecimalsTiesToEven) {
  const SizeCase& c = GetParam();
  ScriptedServer server(answer_first_with(create_error_packet("no")));
  const std::string src = make_source(c.size);
  const Outcome o = run_upload({"-s", src, "-n", "copia", "-p", server.port_text()});

  ASSERT_EQ(o.out_lines.size(), 3u);
  EXPECT_EQ(o.out_lines[0],
            info_line("Iniciando upload 'copia' -> 127.0.0.1:" + server.port_text()));
  EXPECT_EQ(o.out_lines[1], info_line("Archivo: " + src + " (" + c.shown + " MB)"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeShown,
                         ::testing::Values(SizeCase{"one_mebibyte", 1048576, "1.00"},
                                           SizeCase{"one_and_a_half_million", 1500000, "1.43"},
                                           SizeCase{"exact_tie_rounds_to_even", 131072, "0.12"},
                                           SizeCase{"empty", 0, "0.00"},
                                           SizeCase{"one_byte", 1, "0.00"}),
                         case_label<SizeCase>);

TEST_F(UploadCli, UnknownProtocolAfterOpeningLinesOnStderrNothingSent) {
  ScriptedServer server(silent);
  const std::string src = make_source(5000);
  const Outcome o = run_upload({"-s", src, "-n", "x", "-r", "XYZ", "-p", server.port_text()});

  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out_lines, (std::vector<std::string>{
                             info_line("Iniciando upload 'x' -> 127.0.0.1:" + server.port_text()),
                             info_line("Archivo: " + src + " (0.00 MB)")}));
  // The protocol is given as "XYZ" but reported in lower case. The message goes to stderr without
  // a log prefix, so it is not among the lines compared above.
  EXPECT_EQ(o.err, "Protocolo desconocido: xyz\n");
  server.stop();
  EXPECT_TRUE(server.received().empty());
}

TEST_F(UploadCli, UnreadableSourceOnStderrNothingSent) {
  // The test removes the read permission to make the open fail, which has no effect on a process
  // with root's rights, so it would then fail for the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  ScriptedServer server(silent);
  const std::string src = make_source(10);
  ASSERT_EQ(::chmod(src.c_str(), 0), 0);
  const Outcome o = run_upload({"-s", src, "-n", "x", "-p", server.port_text()});

  EXPECT_EQ(o.status, 1);
  // Finding out that the path is a regular file needs no read permission on it, so this source
  // passes the first check. It fails after the opening lines, unlike the sources in
  // SourceNotRegular.
  EXPECT_EQ(o.out_lines.size(), 2u);  // the opening lines only
  EXPECT_NE(o.err.find(src), std::string::npos) << o.err;
  server.stop();
  EXPECT_TRUE(server.received().empty());
}

// ---------------------------------------------------------------------------------------------
// Failures once the socket is open

struct SendFailureCase {
  std::string label;
  std::string host;
  std::string port;   // {WRAPPED}: the server's port plus 65536
  std::string shown;  // host:port as the opening line shows it; {WRAPPED} as above
};

using UnsendableServer = UploadCliTable<SendFailureCase>;

// These endpoints pass the command line and fail when the first handshake is sent. With -v the
// output is two opening lines, the first attempt and the error; exactly four lines means the
// failure was not treated as a lost packet and tried again.
TEST_P(UnsendableServer, FirstSendFailsWithErrorLineStatusOne) {
  const SendFailureCase& c = GetParam();
  ScriptedServer server(silent);
  // The number comes back to the server's port if it is cut to 16 bits: for port 40000 it is
  // 105536, and 105536 - 65536 is 40000 again. Only such a cut could bring a datagram to this
  // server, which the last check would show.
  const std::string wrapped = std::to_string(server.address().port + 65536);
  const auto args = expand({"-v", "-s", make_source(10), "-n", "x", "-H", c.host, "-p", c.port},
                           {{"WRAPPED", wrapped}});
  const Outcome o = run_upload(args);

  EXPECT_EQ(o.status, 1);
  ASSERT_EQ(o.out_lines.size(), 4u) << o.err;
  // The case's text goes through the same expansion as the arguments, so the computed port need
  // not be known when the table is written. For "0070000" the line must show 70000, the number and
  // not the text.
  EXPECT_EQ(o.out_lines[0],
            info_line("Iniciando upload 'x' -> " + expand({c.shown}, {{"WRAPPED", wrapped}})[0]));
  EXPECT_EQ(o.out_lines[2], debug_line("HANDSHAKE intento 1/5"));
  EXPECT_TRUE(starts_with(o.out_lines[3], error_line("Error: "))) << o.out_lines[3];
  EXPECT_EQ(o.err, "");
  server.stop();
  EXPECT_TRUE(server.received().empty()) << "the port was cut to 16 bits";
}

// The .invalid domain is reserved so that it does not resolve, which makes the lookup failure
// independent of the network the tests run on.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, UnsendableServer,
    ::testing::Values(SendFailureCase{"port_above_range", "127.0.0.1", "70000", "127.0.0.1:70000"},
                      SendFailureCase{"port_65536", "127.0.0.1", "65536", "127.0.0.1:65536"},
                      SendFailureCase{"port_that_wraps_onto_the_server", "127.0.0.1", "{WRAPPED}",
                                      "127.0.0.1:{WRAPPED}"},
                      SendFailureCase{"port_zero", "127.0.0.1", "0", "127.0.0.1:0"},
                      SendFailureCase{"negative_port", "127.0.0.1", "-1", "127.0.0.1:-1"},
                      SendFailureCase{"leading_zeros_above_range", "127.0.0.1", "0070000",
                                      "127.0.0.1:70000"},
                      SendFailureCase{"host_that_does_not_resolve", "nohost.invalid", "9000",
                                      "nohost.invalid:9000"}),
    case_label<SendFailureCase>);

struct NameCase {
  std::string label;
  std::string name;
};

using UnencodableHandshake = UploadCliTable<NameCase>;

TEST_P(UnencodableHandshake, ErrorLineStatusOneNothingSent) {
  ScriptedServer server(silent);
  const Outcome o =
      run_upload({"-s", make_source(10), "-n", GetParam().name, "-p", server.port_text()});
  EXPECT_EQ(o.status, 1);
  ASSERT_EQ(o.out_lines.size(), 3u);
  // Only the start of the line is checked, as the two names fail for different reasons. The
  // wording for a name that is too long is checked in HandshakeSize.
  EXPECT_TRUE(starts_with(o.out_lines[2], error_line("Error: "))) << o.out_lines[2];
  server.stop();
  EXPECT_TRUE(server.received().empty());
}

// The bytes 0xFF and 0xFE do not occur in UTF-8 at all, so the first name cannot be valid text.
// The second, with 70000 characters, is longer than any UDP datagram can carry.
INSTANTIATE_TEST_SUITE_P(Names, UnencodableHandshake,
                         ::testing::Values(NameCase{"not_utf8", "\xff\xfe"},
                                           NameCase{"too_long", std::string(70000, 'n')}),
                         case_label<NameCase>);

// ---------------------------------------------------------------------------------------------
// Handshake

struct RefusalCase {
  std::string label;
  Bytes reply;
  std::string line;  // the last line; a trailing "*" matches any rest
};

using Refusal = UploadCliTable<RefusalCase>;

// The attempt line followed directly by the error, together with a single recorded datagram, shows
// that a refusal is final. A client that took it for a bad reply would go on to the second
// attempt.
TEST_P(Refusal, OneErrorLineStatusOneNoFurtherAttempt) {
  const RefusalCase& c = GetParam();
  ScriptedServer server(answer_first_with(c.reply));
  const Outcome o = run_upload({"-v", "-s", make_source(10), "-n", "x", "-p", server.port_text()});

  EXPECT_EQ(o.status, 1);
  ASSERT_EQ(o.out_lines.size(), 4u);
  EXPECT_EQ(o.out_lines[2], debug_line("HANDSHAKE intento 1/5"));
  // A line ending in '*' is compared only up to the star, for an error whose exact wording is not
  // fixed here. The expected line must not be empty, since back() reads its last character.
  if (c.line.back() == '*') {
    EXPECT_TRUE(starts_with(o.out_lines[3], c.line.substr(0, c.line.size() - 1))) << o.out_lines[3];
    EXPECT_FALSE(starts_with(o.out_lines[3], error_line("Error del servidor")));
  } else {
    EXPECT_EQ(o.out_lines[3], c.line);
  }
  server.stop();
  EXPECT_EQ(server.received().size(), 1u);
}

// The ERROR bit decides, whatever accompanies it: with ACK set as well the reply is still a
// refusal and does not start a transfer, and neither sequence numbers nor extra bits change that.
// An empty text is a refusal too, with nothing after the colon. Text that is not UTF-8 cannot be
// shown as the server's message, so it ends in an error of the client's own.
INSTANTIATE_TEST_SUITE_P(
    Replies, Refusal,
    ::testing::Values(
        RefusalCase{"error_text", create_error_packet("El archivo ya existe"),
                    error_line("Error del servidor: El archivo ya existe")},
        RefusalCase{"error_text_with_accents", create_error_packet("Nombre inválido: ñandú"),
                    error_line("Error del servidor: Nombre inválido: ñandú")},
        RefusalCase{"error_empty_text", create_error_packet(""),
                    error_line("Error del servidor: ")},
        RefusalCase{"error_and_ack_bits",
                    build_packet(0, 0, FLAG_ERROR | FLAG_ACK, as_bytes("Sin espacio")),
                    error_line("Error del servidor: Sin espacio")},
        RefusalCase{"error_with_numbers_and_other_bits",
                    build_packet(3, 9, FLAG_ERROR | FLAG_DATA | 0x80, as_bytes("Ocupado")),
                    error_line("Error del servidor: Ocupado")},
        RefusalCase{"error_text_not_utf8",
                    build_packet(0, 0, FLAG_ERROR, bytes_of("mal \xff\xfe texto")),
                    error_line("Error: *")}),
    case_label<RefusalCase>);

struct SpentCase {
  std::string label;
  Bytes reply;
};

using AttemptSpentAtOnce = UploadCliTable<SpentCase>;

// A reply from the server that is neither a refusal nor an acceptance uses up its attempt at once.
// The output is compared whole, so a timeout line between the attempts would fail the test as
// surely as a missing attempt.
TEST_P(AttemptSpentAtOnce, FiveRepliesGiveUpWithoutTimeouts) {
  ScriptedServer server(answer_each_with(GetParam().reply));
  const std::string src = make_source(10);
  const Outcome o = run_upload({"-v", "-s", src, "-n", "x", "-p", server.port_text()});

  EXPECT_EQ(o.status, 1);
  std::vector<std::string> expected{
      info_line("Iniciando upload 'x' -> 127.0.0.1:" + server.port_text()),
      info_line("Archivo: " + src + " (0.00 MB)")};
  for (int i = 1; i <= 5; ++i)
    expected.push_back(debug_line("HANDSHAKE intento " + std::to_string(i) + "/5"));
  expected.push_back(error_line("No se pudo conectar al servidor"));
  EXPECT_EQ(o.out_lines, expected);
  // Five round trips on loopback; waiting out the attempts would take 10 s.
  EXPECT_LT(o.seconds, 8.0);
  server.stop();
  // The server's own count confirms the log: five attempts announced and five handshakes received.
  EXPECT_EQ(count_flag(server.received(), FLAG_HANDSHAKE), 5u);
}

// The packet is taken by value, so the caller's copy stays intact. Flipping one bit changes the
// content while the stored checksum no longer agrees with it. The packet must have at least one
// byte.
Bytes corrupted(Bytes packet) {
  packet.back() ^= std::byte{0x01};
  return packet;
}

// Two kinds of reply share this outcome: those that do not parse, being too short, empty or with a
// bad checksum, and sound packets with neither the ERROR nor the ACK bit. An empty UDP datagram is
// a real message of length zero, not the end of a connection, so it must count as an answer
// received.
INSTANTIATE_TEST_SUITE_P(
    Replies, AttemptSpentAtOnce,
    ::testing::Values(SpentCase{"too_short", {std::byte{0}, std::byte{2}, std::byte{0}}},
                      SpentCase{"empty_datagram", {}},
                      SpentCase{"ack_with_bad_checksum", corrupted(create_ack_packet(0))},
                      SpentCase{"fin", create_fin_packet()},
                      SpentCase{"data", create_data_packet(0, as_bytes("x"))},
                      SpentCase{"handshake", create_handshake_packet("UPLOAD", "x", "sr")},
                      SpentCase{"no_flags", build_packet(0, 0, 0)},
                      SpentCase{"meaningless_bits_only", build_packet(0, 0, 0xE0)}),
    case_label<SpentCase>);

// The one silent-server case: about 10 s.
TEST_F(UploadCli, SilentServerFiveTimeoutsThenGivesUp) {
  ScriptedServer server(silent);
  const std::string src = make_source(10);
  const Outcome o = run_upload({"-v", "-s", src, "-n", "x", "-p", server.port_text()}, 60.0);

  EXPECT_EQ(o.status, 1);
  std::vector<std::string> expected{
      info_line("Iniciando upload 'x' -> 127.0.0.1:" + server.port_text()),
      info_line("Archivo: " + src + " (0.00 MB)")};
  // The retry text also follows the fifth timeout, although no sixth attempt comes; the loop
  // expects the pair of lines for every attempt.
  for (int i = 1; i <= 5; ++i) {
    expected.push_back(debug_line("HANDSHAKE intento " + std::to_string(i) + "/5"));
    expected.push_back(debug_line("HANDSHAKE timeout, reintentando..."));
  }
  expected.push_back(error_line("No se pudo conectar al servidor"));
  EXPECT_EQ(o.out_lines, expected);
  // A lower bound, so that the test fails if the attempts stop waiting for an answer. Five waits
  // add up to about 10 seconds, and the margin allows for small differences in timing.
  EXPECT_GT(o.seconds, 9.0);
  server.stop();
  const auto got = server.received();
  ASSERT_EQ(got.size(), 5u);
  // Each attempt has to send the very same bytes, so a server sees repeats of one request and not
  // five different ones.
  for (const Bytes& d : got) EXPECT_EQ(d, create_handshake_packet("UPLOAD", "x", "stop_and_wait"));
}

struct AckCase {
  std::string label;
  Bytes ack;
};

using AcceptingAck = UploadCliTable<AckCase>;

TEST_P(AcceptingAck, AnyAckNumberOrPayloadStartsTheTransfer) {
  const std::string stored = path("recibido.bin");
  ScriptedServer server(accept_and_store(stored, GetParam().ack));
  const std::string src = make_source(5000);
  const Outcome o = run_upload({"-v", "-s", src, "-n", "x", "-p", server.port_text()});

  EXPECT_EQ(o.status, 0) << o.err;
  const auto mine = lines_of(o.out_lines, "UPLOAD");
  // The seven are the two opening lines, the attempt, its success, the completion, the time and
  // the summary. The engine's trace is under another logger and has already been filtered out.
  ASSERT_EQ(mine.size(), 7u);  // with -v the summary follows the time
  EXPECT_EQ(mine[2], debug_line("HANDSHAKE intento 1/5"));
  EXPECT_EQ(mine[3], debug_line("HANDSHAKE exitoso"));
  EXPECT_EQ(mine[4], info_line("Transferencia completada: x"));
  // The client can exit before the receiving half has finished writing, so the stored file is
  // compared only once the script is done. An empty failure() then tells a complete reception from
  // a script that broke off.
  ASSERT_TRUE(server.wait_done(15.0));
  EXPECT_EQ(server.failure(), "");
  EXPECT_EQ(read_file(stored), read_file(src));
}

// Acceptance depends on the ACK bit alone: other numbers, a payload, the FIN bit or a bit without
// meaning must not hold the transfer up.
INSTANTIATE_TEST_SUITE_P(
    Replies, AcceptingAck,
    ::testing::Values(AckCase{"ack_zero", create_ack_packet(0)},
                      AckCase{"ack_one", create_ack_packet(1)},
                      AckCase{"any_numbers_and_payload",
                              build_packet(7, 0xFFFF, FLAG_ACK, as_bytes("hola"))},
                      AckCase{"ack_with_fin_bit", build_packet(0, 0, FLAG_ACK | FLAG_FIN)},
                      AckCase{"ack_with_meaningless_bit", build_packet(0, 5, FLAG_ACK | 0x40)}),
    case_label<AckCase>);

struct StrangerCase {
  std::string label;
  bool same_port_other_address;  // else another port of the server's address
};

using ReplyFromStranger = UploadCliTable<StrangerCase>;

// A refusal from a stranger would end the run; dropped, it spends nothing and the real ACK that
// follows within the same attempt is taken.
TEST_P(ReplyFromStranger, IsIgnoredWithinTheSameAttempt) {
  const std::string stored = path("recibido.bin");
  const bool other_address = GetParam().same_port_other_address;
  // The script captures the path and the flag by reference. Both are declared before the server
  // and so are destroyed after it, an order to keep when editing this test.
  ScriptedServer server([&](ScriptedServer& s) {
    const auto d = s.receive(30.0);
    if (!d) return;
    // Each variant differs from the real server in one half of the address only: another address
    // with the same port, or the same address with port 0, for which the system picks a free one.
    // A client that compared just one half would be fooled in one of the two cases.
    const SocketAddress stranger = other_address ? SocketAddress{OTHER_LOOPBACK, s.address().port}
                                                 : SocketAddress{LOOPBACK, 0};
    s.reply_from(stranger, create_error_packet("impostor"));
    // The stranger sends both kinds of decisive reply. If the refusal were taken the run would end
    // with status 1, and if the ACK were taken the transfer would begin before the server had
    // accepted it.
    s.reply_from(stranger, create_ack_packet(0));
    // The pause lets the stranger's packets reach the client well before the real ACK. It stays
    // far below the length of one attempt, about 2 seconds, so no second handshake is due
    // meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.reply(create_ack_packet(0));
    auto engine = get_protocol("stop_and_wait");
    engine->receive_file(stored, s.socket(), s.client().to_endpoint(), s.hook());
  });
  const std::string src = make_source(3000);
  const Outcome o = run_upload({"-v", "-s", src, "-n", "x", "-p", server.port_text()});

  EXPECT_EQ(o.status, 0) << o.err;
  const auto mine = lines_of(o.out_lines, "UPLOAD");
  ASSERT_EQ(mine.size(), 7u);  // with -v the summary follows the time
  EXPECT_EQ(mine[2], debug_line("HANDSHAKE intento 1/5"));
  EXPECT_EQ(mine[3], debug_line("HANDSHAKE exitoso"));
  ASSERT_TRUE(server.wait_done(15.0));
  EXPECT_EQ(server.failure(), "");
  // One handshake in all shows that the stranger's replies did not use up the attempt.
  EXPECT_EQ(count_flag(server.received(), FLAG_HANDSHAKE), 1u);
  EXPECT_EQ(read_file(stored), read_file(src));
}

INSTANTIATE_TEST_SUITE_P(Sources, ReplyFromStranger,
                         ::testing::Values(StrangerCase{"other_port", false},
                                           StrangerCase{"other_address_same_port", true}),
                         case_label<StrangerCase>);

// ---------------------------------------------------------------------------------------------
// Transfer

const std::regex kTimeLine(R"(\[INFO\] UPLOAD - Tiempo: \d+\.\d\d segundos)");

struct TransferCase {
  std::string label;
  std::vector<std::string> flags;
  std::size_t size;
  std::string shown;  // the size in MB
};

using Transfer = UploadCliTable<TransferCase>;

// Follows a whole upload at each output level: the server stores the file with the library's own
// receiver, the bytes are compared, and the log is then checked line by line. Status, stored bytes
// and handshake are checked before the quiet case returns, so they hold for every level.
TEST_P(Transfer, StopAndWaitStoresTheSameBytesAndReportsTime) {
  const TransferCase& c = GetParam();
  const std::string stored = path("recibido.bin");
  ScriptedServer server(accept_and_store(stored));
  const std::string src = make_source(c.size);
  std::vector<std::string> args = c.flags;
  // The flags come first in the argument list, and the checks further down read flags[0] to learn
  // the level. A case with other flags in front of -q or -v would be judged as the default level.
  for (const std::string a : {"-s", "{SRC}", "-n", "datos.bin", "-p", "{PORT}"}) args.push_back(a);
  const Outcome o = run_upload(expand(args, {{"SRC", src}, {"PORT", server.port_text()}}));

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(server.wait_done(15.0));
  EXPECT_EQ(server.failure(), "");
  EXPECT_EQ(read_file(stored), read_file(src));
  const auto got = server.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(handshake_text(got[0]), "UPLOAD|datos.bin|stop_and_wait");

  const bool quiet = !c.flags.empty() && c.flags[0] == "-q";
  const bool verbose = !c.flags.empty() && c.flags[0] == "-v";
  if (quiet) {
    EXPECT_TRUE(o.out_lines.empty()) << o.out_lines.front();
    return;
  }
  std::vector<std::string> mine = lines_of(o.out_lines, "UPLOAD");
  std::vector<std::string> expected{
      info_line("Iniciando upload 'datos.bin' -> 127.0.0.1:" + server.port_text()),
      info_line("Archivo: " + src + " (" + c.shown + " MB)")};
  if (verbose) {
    expected.push_back(debug_line("HANDSHAKE intento 1/5"));
    expected.push_back(debug_line("HANDSHAKE exitoso"));
  }
  expected.push_back(info_line("Transferencia completada: datos.bin"));
  if (verbose) {
    // The summary follows the time.
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.back().rfind(debug_line("Resumen: "), 0), 0u) << mine.back();
    // Taking the summary off leaves the time as the last line in both modes, so the checks below
    // need no second version for -v.
    mine.pop_back();
  }
  // One more than expected because of the time line, which is matched by pattern since its value
  // changes from run to run. After it is removed, the rest must be equal line for line.
  ASSERT_EQ(mine.size(), expected.size() + 1);
  EXPECT_TRUE(std::regex_match(mine.back(), kTimeLine)) << mine.back();
  mine.pop_back();
  EXPECT_EQ(mine, expected);
  // The engine's trace shows only with -v; at the default threshold nothing else is written.
  EXPECT_EQ(any_contains(o.out_lines, "[DEBUG] STOPANDWAIT - "), verbose);
  if (!verbose) {
    // Counts the whole output and not only this logger's part, so a line from any other logger
    // would show at the default level.
    EXPECT_EQ(o.out_lines.size(), 4u);
  }
}

// The sizes include the edges of cutting a file into chunks: no content, a single byte, and an
// exact multiple of MAX_PAYLOAD, which leaves no short chunk to mark the end. 100000 bytes are
// about 0.095 MB and show as 0.10. The quiet case leaves its size text empty because the test
// returns before using it.
INSTANTIATE_TEST_SUITE_P(Runs, Transfer,
                         ::testing::Values(TransferCase{"default_threshold", {}, 100000, "0.10"},
                                           TransferCase{"verbose", {"-v"}, 100000, "0.10"},
                                           TransferCase{"quiet_writes_nothing", {"-q"}, 100000, ""},
                                           TransferCase{
                                               "whole_chunks_only", {}, 10 * MAX_PAYLOAD, "0.01"},
                                           TransferCase{"one_byte", {}, 1, "0.00"},
                                           TransferCase{"empty_file", {}, 0, "0.00"}),
                         case_label<TransferCase>);

TEST_F(UploadCli, SelectiveRepeatChosenInCapitalsAndSentAsTyped) {
  const std::string stored = path("recibido.bin");
  ScriptedServer server(accept_and_store(stored));
  const std::string src = make_source(200000);
  const Outcome o =
      run_upload({"-r", "SR", "-s", src, "-n", "datos.bin", "-p", server.port_text()});

  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(o.out_lines.size(), 4u);
  EXPECT_EQ(o.out_lines[2], info_line("Transferencia completada: datos.bin"));
  EXPECT_TRUE(std::regex_match(o.out_lines[3], kTimeLine)) << o.out_lines[3];
  ASSERT_TRUE(server.wait_done(15.0));
  EXPECT_EQ(server.failure(), "");
  // The engine is found whatever the case of the letters, on the client and in the script alike,
  // while the handshake keeps the capitals the user typed.
  EXPECT_EQ(handshake_text(server.received().at(0)), "UPLOAD|datos.bin|SR");
  EXPECT_EQ(read_file(stored), read_file(src));
}

// Sixty ACKs bring the timer to its floor, so the twenty failed waits that follow are short.
TEST_F(UploadCli, EngineGivingUpIsAnErrorLine) {
  ScriptedServer server(acknowledge_then_silent(60));
  // The source holds 100 full chunks, more than the 60 acknowledged, so the sender still has data
  // to deliver when the answers stop.
  const Outcome o =
      run_upload({"-s", make_source(100 * MAX_PAYLOAD), "-n", "x", "-p", server.port_text()}, 60.0);

  EXPECT_EQ(o.status, 1);
  ASSERT_EQ(o.out_lines.size(), 3u);
  EXPECT_EQ(o.out_lines[2],
            error_line("Error: No se pudo entregar el paquete seq: 0 tras 20 intentos"));
}

// The size is taken when the file is opened; the file is read as it is sent, three blocks of
// chunks here, so a change after the first packet is found when a later block is read: cut
// short, the next block comes up short; grown, the read of the last block finds it longer.
TEST_F(UploadCli, SourceChangingSizeDuringTheSendIsAnErrorLine) {
  // The 5 bytes missing from the last chunk leave room for growth: one byte more still falls
  // inside the third block, so the longer file has to be noticed there and not through an extra
  // block.
  constexpr std::size_t kSize = 3 * FileWindow::CHUNKS_PER_BLOCK * MAX_PAYLOAD - 5;
  for (const off_t new_size : {off_t{1000}, off_t{kSize + 1}}) {
    // Adds the new size to any failure message, since both rounds run the same checks and would
    // otherwise look alike.
    SCOPED_TRACE(new_size);
    const std::string src = make_source(kSize);
    ScriptedServer server(
        acknowledge_then_silent(1000, [&] { ASSERT_EQ(::truncate(src.c_str(), new_size), 0); }));
    const Outcome o = run_upload({"-s", src, "-n", "x", "-p", server.port_text()}, 60.0);

    EXPECT_EQ(o.status, 1);
    ASSERT_EQ(o.out_lines.size(), 3u) << o.err;
    EXPECT_EQ(o.out_lines[2],
              error_line("Error: el archivo cambió de tamaño durante el envío: " + src));
  }
}

// ---------------------------------------------------------------------------------------------
// Interrupt

// An interrupted upload stored nothing: the shell's status for SIGINT, never success.
TEST_F(UploadCli, InterruptDuringHandshakeEndsWithStatus130) {
  ScriptedServer server(silent);
  UploadProcess p({"-v", "-s", make_source(10), "-n", "x", "-p", server.port_text()});
  // Waiting for the attempt line makes sure that the signal arrives during the handshake. Sent
  // right after the start, it could hit the process before it was ready to handle it and test
  // something else.
  ASSERT_TRUE(p.wait_for_output("HANDSHAKE intento 1/5", 10.0));
  p.signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(p.wait_or_kill(10.0), 130);
  const auto out = p.out_lines();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), info_line("Upload interrumpido"));
  EXPECT_FALSE(any_contains(out, "Transferencia completada"));
  // The interrupt must not be reported as a failed connection: a wait cut short by the signal is
  // not one of the five attempts running out.
  EXPECT_FALSE(any_contains(out, "No se pudo conectar"));
  EXPECT_EQ(p.err(), "");
}

struct InterruptCase {
  std::string label;
  std::vector<std::string> flags;
};

using InterruptDuringTransfer = UploadCliTable<InterruptCase>;

TEST_P(InterruptDuringTransfer, EndsWithStatus130WithoutCompletionAndTellsAPlainServerNothing) {
  // Takes any flag to mean quiet, which holds while -q is the only one in the table. A case with
  // another flag needs a more exact test here.
  const bool quiet = !GetParam().flags.empty();
  ScriptedServer server(accept_then_silent);
  std::vector<std::string> args = GetParam().flags;
  for (const std::string& a :
       std::vector<std::string>{"-s", make_source(50000), "-n", "x", "-p", server.port_text()}) {
    args.push_back(a);
  }
  UploadProcess p(args);
  // Waits for a DATA packet at the server and not for a line of output, because the quiet case
  // prints nothing. By then the handshake is over and the transfer has begun, with its first
  // packet left unanswered.
  ASSERT_TRUE(server.wait_until(
      [](const std::vector<Bytes>& got) { return count_flag(got, FLAG_DATA) > 0; }, 10.0));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_or_kill(10.0), 130);
  // A server that offered no verification gets the basic protocol's packets only.
  EXPECT_EQ(count_flag(server.received(), FLAG_ERROR), 0u);
  const auto out = p.out_lines();
  if (quiet) {
    // With -q even the notice of the interruption is held back, so the exit status is the only
    // sign the user gets.
    EXPECT_TRUE(out.empty()) << out.front();
  } else {
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), info_line("Upload interrumpido"));
  }
  EXPECT_FALSE(any_contains(out, "Transferencia completada"));
  EXPECT_FALSE(any_contains(out, "Error"));
  EXPECT_EQ(p.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Thresholds, InterruptDuringTransfer,
                         ::testing::Values(InterruptCase{"default_threshold", {}},
                                           InterruptCase{"quiet", {"-q"}}),
                         case_label<InterruptCase>);

}  // namespace
}  // namespace upload
