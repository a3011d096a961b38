/*
 * Turns the program's arguments into one checked CommandLine. Option values go through a strict
 * number parser or a test for emptiness where they need one, then into the ServerOptions that the
 * result carries, and the first problem found ends the parse with a UsageError whose text is meant
 * for the user. Single values are checked while getopt_long scans; conflicts between options wait
 * until the scan is over, so their order on the command line does not matter. A separate step,
 * per_source_limit(), derives the limit per address from the finished options.
 */
#include "server_options.hpp"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace upload::server {
namespace {

constexpr const char* PROGRAM = "upload-server";
// The value getopt_long returns for the options that have no short form.
constexpr int PORT_FILE_OPTION = 256;
// Values from 256 up cannot collide with the characters that stand for the short options. New ones
// belong above PORT_FILE_OPTION, because the parser takes an optopt from there up for an option
// without a short form.
constexpr int LOOP_THREADS_OPTION = 257;
constexpr int WINDOW_MEMORY_OPTION = 258;
constexpr int KEEP_PARTIALS_OPTION = 259;
constexpr int PARTIAL_SPACE_OPTION = 260;
constexpr int NO_REPLACE_OPTION = 261;
constexpr int NO_CREATE_OPTION = 262;
constexpr int KEY_OPTION = 263;
constexpr int NO_SOURCE_LIMIT_OPTION = 264;

constexpr char USAGE[] =
    "uso: upload-server [-h] [-V] [-v | -q] [-H HOST] [-p PORT] [-d DIR] [-m N]\n"
    "                   [-s N | --no-source-limit]\n"
    "                   [--port-file PATH] [--loop-threads N] [--window-memory MIB]\n"
    "                   [--keep-partials H] [--partial-space MIB]\n"
    "                   [--no-replace | --no-create] [--key FILE]\n";

// Repeats the synopsis of USAGE and spells out the defaults by hand, so a new option or a changed
// default has to be written here too.
constexpr char HELP[] =
    "uso: upload-server [-h] [-V] [-v | -q] [-H HOST] [-p PORT] [-d DIR] [-m N]\n"
    "                   [-s N | --no-source-limit]\n"
    "                   [--port-file PATH] [--loop-threads N] [--window-memory MIB]\n"
    "                   [--keep-partials H] [--partial-space MIB]\n"
    "                   [--no-replace | --no-create] [--key FILE]\n"
    "\n"
    "Recibe por UDP los archivos que envía upload y los guarda en un directorio.\n"
    "\n"
    "opciones:\n"
    "  -h, --help               muestra esta ayuda y termina\n"
    "  -V, --version            muestra la versión y termina\n"
    "  -v, --verbose            muestra también los mensajes de depuración\n"
    "  -q, --quiet              muestra solo avisos y errores\n"
    "  -H, --host HOST          dirección IPv4 o IPv6 en la que escuchar (por defecto:\n"
    "                           127.0.0.1; :: escucha en todas, también las IPv4)\n"
    "  -p, --port PORT          puerto UDP (por defecto: 9000; 0 elige uno libre)\n"
    "  -d, --dir DIR            directorio donde se guardan los archivos, creado si falta\n"
    "                           (por defecto: uploads)\n"
    "  -m, --max-transfers N    transferencias simultáneas como máximo (por defecto: 64)\n"
    "  -s, --max-per-source N   transferencias simultáneas desde una misma dirección IP como\n"
    "                           máximo (por defecto: la cuarta parte de -m, al menos 1)\n"
    "      --no-source-limit    no limita las transferencias por dirección IP: detrás de un\n"
    "                           balanceador todas llegan desde la suya\n"
    "      --port-file PATH     escribe en PATH el puerto en el que escucha, en decimal y\n"
    "                           seguido de un salto de línea, cuando ya escucha\n"
    "      --loop-threads N     hilos que atienden las transferencias (por defecto: uno por\n"
    "                           núcleo)\n"
    "      --window-memory MIB  memoria que las ventanas de recepción de todas las\n"
    "                           transferencias pueden ocupar juntas, en MiB (por defecto: 256;\n"
    "                           0 ofrece a cada cliente solo la ventana básica)\n"
    "      --keep-partials H    horas durante las que se guarda lo recibido de un upload\n"
    "                           interrumpido, para que upload -c lo continúe (por defecto:\n"
    "                           24; admite decimales; 0 no guarda nada)\n"
    "      --partial-space MIB  espacio que esos parciales pueden ocupar juntos, en MiB (por\n"
    "                           defecto: 10240; 0 no guarda nada)\n"
    "      --no-replace         solo admite nombres que no existen en DIR: nunca reemplaza\n"
    "                           un archivo guardado\n"
    "      --no-create          solo admite nombres que ya existen en DIR, cuyos archivos\n"
    "                           reemplaza: nunca crea uno nuevo\n"
    "      --key FILE           archivo con la clave compartida con los clientes, legible solo\n"
    "                           por su dueño: solo se publica lo que un cliente con la clave\n"
    "                           firmó; los demás se rechazan (\"Se requiere clave\")\n";

// An optionally signed decimal integer, the whole text and nothing else.
std::optional<std::int64_t> parse_integer(const char* text) {
  // strtoll would skip leading blanks and take an empty text for 0 without complaint, so both are
  // turned away first.
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // errno, cleared above, tells of a number too large for long long. A leftover character tells of
  // the rest: "12x" stops at the x, and a lone "-" converts nothing and stops where it began.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

// A non-negative decimal number in the C locale's notation ("1.5"), the whole text and nothing
// else; no infinities, no NaN, no hexadecimal.
std::optional<double> parse_decimal(const char* text) {
  const std::string_view view(text);
  // The allowed characters leave out what strtod would also accept: a sign, an exponent, "inf",
  // "nan" and the x of hexadecimal. Both "1e3" and "-1" end here.
  if (view.empty() || view.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Digits and points may still not form a number: "1.2.3" stops at the second point, and "."
  // converts nothing.
  if (errno != 0 || *end != '\0' || end == text) return std::nullopt;
  return value;
}

// A count from 1 to MAX_TRANSFERS_LIMIT; `what` names it in the UsageError.
std::size_t parse_transfer_count(const char* text, const char* what) {
  const auto n = parse_integer(text);
  // The empty optional is tested first, since *n may not be read without a value. Refusing 0
  // leaves it free, in max_per_source, to mean that -s was not given.
  if (!n || *n < 1 || *n > static_cast<std::int64_t>(MAX_TRANSFERS_LIMIT)) {
    throw UsageError(std::string(what) + " inválido: '" + text +
                     "' (debe ser un número entre 1 y " + std::to_string(MAX_TRANSFERS_LIMIT) +
                     ")");
  }
  return static_cast<std::size_t>(*n);
}

}  // namespace

// Without a source limit one address may use every transfer; otherwise a number given with -s is
// returned as it is, even above max_transfers, and failing that the share is a quarter of
// max_transfers. For 64 that is 16; for 3 the integer division gives 0, which is raised to 1 so
// that an address can still send something.
std::size_t per_source_limit(const ServerOptions& options) noexcept {
  if (!options.source_limit) return options.max_transfers;
  if (options.max_per_source != 0) return options.max_per_source;
  return options.max_transfers / 4 > 0 ? options.max_transfers / 4 : 1;
}

const char* usage_text() noexcept { return USAGE; }
const char* help_text() noexcept { return HELP; }

CommandLine parse_command_line(std::span<const std::string> args) {
  // getopt_long permutes its vector, so it gets copies of the texts.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  // getopt_long starts reading at index 1, so the program's name has to fill index 0.
  storage.emplace_back(PROGRAM);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  // The pointers are taken only once `storage` has its final contents: a later insertion could
  // move the strings and leave them dangling.
  for (auto& a : storage) argv.push_back(a.data());
  // The null that closes an argv by convention; argc, taken from `storage`, does not count it.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  // With a null third field getopt_long returns the fourth, so a long option that has a short form
  // lands in the same case as its letter. The row of zeros ends the table.
  static const option LONG_OPTIONS[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"verbose", no_argument, nullptr, 'v'},
      {"quiet", no_argument, nullptr, 'q'},
      {"host", required_argument, nullptr, 'H'},
      {"port", required_argument, nullptr, 'p'},
      {"dir", required_argument, nullptr, 'd'},
      {"max-transfers", required_argument, nullptr, 'm'},
      {"max-per-source", required_argument, nullptr, 's'},
      {"port-file", required_argument, nullptr, PORT_FILE_OPTION},
      {"loop-threads", required_argument, nullptr, LOOP_THREADS_OPTION},
      {"window-memory", required_argument, nullptr, WINDOW_MEMORY_OPTION},
      {"keep-partials", required_argument, nullptr, KEEP_PARTIALS_OPTION},
      {"partial-space", required_argument, nullptr, PARTIAL_SPACE_OPTION},
      {"no-replace", no_argument, nullptr, NO_REPLACE_OPTION},
      {"no-create", no_argument, nullptr, NO_CREATE_OPTION},
      {"key", required_argument, nullptr, KEY_OPTION},
      {"no-source-limit", no_argument, nullptr, NO_SOURCE_LIMIT_OPTION},
      {nullptr, 0, nullptr, 0},
  };

  CommandLine result;
  ServerOptions& o = result.options;
  // Both are noted apart and become a policy after the scan; setting o.overwrite at once would let
  // the later option hide the earlier one, and the conflict would go unseen.
  bool no_replace = false;
  bool no_create = false;
  // Stops getopt_long from printing messages of its own; option errors are reported through
  // UsageError instead.
  opterr = 0;
  optind = 0;  // glibc: 0 starts a fresh scan, also after an earlier call
  // The colon that opens the string of short options makes a missing value come back as ':'
  // instead of '?', so the two errors can have different messages.
  for (;;) {
    // Parsed on the main thread before any other starts. NOLINTNEXTLINE(concurrency-mt-unsafe)
    const int c = getopt_long(argc, argv.data(), ":hVvqH:p:d:m:s:", LONG_OPTIONS, nullptr);
    if (c == -1) break;
    // The option as the user typed it, for the messages: getopt has just stepped past it.
    const std::string typed = optind - 1 < argc ? argv[optind - 1] : "";
    // A repeated option overwrites what the earlier one stored: -m 8 -m 16 leaves 16.
    switch (c) {
      case 'h':
        // The scan goes on, so a mistake further along the line still throws even when help was
        // asked for.
        result.help = true;
        break;
      case 'V':
        result.version = true;
        break;
      case 'v':
        o.verbose = true;
        break;
      case 'q':
        o.quiet = true;
        break;
      case 'H':
        o.host = optarg;
        break;
      case 'p': {
        const auto port = parse_integer(optarg);
        // Tested on the 64-bit value, so 65536 is refused rather than wrapping to 0 as a 16-bit
        // port would.
        if (!port || *port < 0 || *port > 65535) {
          throw UsageError("puerto inválido: '" + std::string(optarg) +
                           "' (debe ser un número entre 0 y 65535)");
        }
        o.port = *port;
        break;
      }
      case 'd':
        // getopt_long counts "--dir=" as having a value, an empty one, so it has to be refused
        // here.
        if (*optarg == '\0') throw UsageError("el directorio de almacenamiento no puede ser vacío");
        o.dir = optarg;
        break;
      case 'm':
        o.max_transfers = parse_transfer_count(optarg, "número de transferencias");
        break;
      case 's':
        o.max_per_source = parse_transfer_count(optarg, "número de transferencias por dirección");
        break;
      case PORT_FILE_OPTION:
        if (*optarg == '\0') throw UsageError("el archivo de puerto no puede ser vacío");
        o.port_file = optarg;
        break;
      case LOOP_THREADS_OPTION:
        // More loops than transfers could ever use are of no help.
        o.loop_threads = parse_transfer_count(optarg, "número de hilos");
        break;
      case WINDOW_MEMORY_OPTION: {
        const auto mib = parse_integer(optarg);
        // Unlike the transfer counts, 0 is valid here, which is why this option does not go
        // through parse_transfer_count().
        if (!mib || *mib < 0 || *mib > static_cast<std::int64_t>(MAX_WINDOW_MEMORY_MIB)) {
          throw UsageError("memoria de ventanas inválida: '" + std::string(optarg) +
                           "' (debe ser un número de MiB entre 0 y " +
                           std::to_string(MAX_WINDOW_MEMORY_MIB) + ")");
        }
        o.window_memory_mib = static_cast<std::size_t>(*mib);
        break;
      }
      case KEEP_PARTIALS_OPTION: {
        const auto hours = parse_decimal(optarg);
        // The message gives the upper bound as plain text, so a change to MAX_KEEP_PARTIALS_HOURS
        // has to be repeated in it.
        if (!hours || *hours < 0 || *hours > MAX_KEEP_PARTIALS_HOURS) {
          throw UsageError("tiempo de parciales inválido: '" + std::string(optarg) +
                           "' (debe ser un número de horas entre 0 y 87600)");
        }
        o.keep_partials_hours = *hours;
        break;
      }
      case PARTIAL_SPACE_OPTION: {
        const auto mib = parse_integer(optarg);
        // The sign is tested before the cast: converted to unsigned, -1 would become a huge number
        // and be caught only by the upper bound.
        if (!mib || *mib < 0 || static_cast<std::uint64_t>(*mib) > MAX_PARTIAL_SPACE_MIB) {
          throw UsageError("espacio para parciales inválido: '" + std::string(optarg) +
                           "' (debe ser un número de MiB entre 0 y " +
                           std::to_string(MAX_PARTIAL_SPACE_MIB) + ")");
        }
        o.partial_space_mib = static_cast<std::uint64_t>(*mib);
        break;
      }
      case NO_SOURCE_LIMIT_OPTION:
        o.source_limit = false;
        break;
      case NO_REPLACE_OPTION:
        no_replace = true;
        break;
      case NO_CREATE_OPTION:
        no_create = true;
        break;
      case KEY_OPTION:
        if (*optarg == '\0') throw UsageError("el archivo de clave no puede ser vacío");
        o.key_file = optarg;
        break;
      case ':':
        throw UsageError("la opción " + typed + " necesita un valor");
      default:
        // A long option that takes no value given one ("--no-replace=x"): getopt names it by the
        // value it returns, which for the options without a short form is no character.
        if (optopt >= PORT_FILE_OPTION) {
          // Cuts the text at the "=", so "--no-replace=x" is reported as --no-replace.
          throw UsageError("la opción " + typed.substr(0, typed.find('=')) + " no admite un valor");
        }
        // '?': with a short option getopt names it in optopt; a long one is only in argv.
        if (optopt != 0)
          throw UsageError(std::string("opción no reconocida: -") + static_cast<char>(optopt));
        // An unknown long option leaves optopt at 0, so the message quotes the argument as it was
        // typed.
        throw UsageError("opción no reconocida: " + typed);
    }
  }
  // optind now points at the first argument that is not an option. The rest are joined with
  // blanks, so the user sees all of them in one message.
  if (optind < argc) {
    std::string extra;
    for (int i = optind; i < argc; ++i) extra.append(i > optind ? " " : "").append(argv[i]);
    throw UsageError("argumentos no reconocidos: " + extra);
  }
  if (o.verbose && o.quiet) throw UsageError("-v/--verbose y -q/--quiet no pueden usarse juntos");
  // A nonzero max_per_source proves that -s was given, since its parser accepts nothing below 1.
  if (!o.source_limit && o.max_per_source != 0) {
    throw UsageError("las opciones -s/--max-per-source y --no-source-limit son excluyentes");
  }
  if (no_replace && no_create) {
    throw UsageError("las opciones --no-replace y --no-create son excluyentes");
  }
  // When neither option was given, `overwrite` keeps the default it has in ServerOptions.
  if (no_replace) o.overwrite = OverwritePolicy::no_replace;
  if (no_create) o.overwrite = OverwritePolicy::no_create;
  return result;
}

}  // namespace upload::server
