#include "options.hpp"

#include <getopt.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace upload::cli {
namespace {

constexpr std::string_view DESCRIPTION = "Cliente upload Stop & Wait UDP - Quorvane";

struct OptionSpec {
  char short_name;  // '\0' for a long option alone
  const char* long_name;
  const char* metavar;  // null for a flag
  const char* help;     // null for none
  int code = 0;         // what getopt returns for a long option alone
};

// getopt's value for --json, beyond every character.
constexpr int JSON_CODE = 0x100;

// In the order the help lists them.
constexpr std::array<OptionSpec, 14> OPTIONS = {{
    {'h', "help", nullptr, "muestra este mensaje de ayuda y termina"},
    {'V', "version", nullptr, "muestra la versión y termina"},
    {'v', "verbose", nullptr, nullptr},
    {'q', "quiet", nullptr, nullptr},
    {'P', "meter", nullptr,
     "Muestra el avance del envío (solo si el error estándar es una terminal)"},
    {'c', "continue", nullptr,
     "Continúa un upload interrumpido, con -c o sin él, desde lo que el servidor ya tiene de "
     "este archivo, tras comprobar el SHA-256 de ese comienzo (calcula antes el SHA-256 del "
     "archivo entero)"},
    {'r', "protocol", "PROTOCOL",
     "Protocolo de recuperación: stop_and_wait | selective_repeat (default: stop_and_wait)"},
    {'H', "host", "HOST", "IP del servidor (default: 127.0.0.1)"},
    {'p', "port", "PORT", "Puerto (default: 9000)"},
    {'s', "src", "SRC",
     "Ruta local del archivo a subir (- lee la entrada estándar; un archivo llamado - se nombra "
     "./-)"},
    {'n', "name", "NAME", "Nombre con el que se guarda en el servidor"},
    {'k', "key", "FILE",
     "Archivo con la clave compartida con el servidor, legible solo por su dueño (la "
     "transferencia se sella con ella)"},
    {'U', "plain", nullptr,
     "No sella la transferencia aunque el servidor lo ofrezca: viaja legible en la red (para "
     "medir o depurar; no con --key)"},
    {'\0', "json", nullptr,
     "Al terminar escribe en la salida estándar una línea con el resumen en JSON (estado, bytes, "
     "tiempo, SHA-256, error)",
     JSON_CODE},
}};

// Leading ':' makes getopt report a missing value as ':' instead of '?', so the two errors get
// their own messages.
constexpr const char* OPTSTRING = ":hVvqPcr:H:p:s:n:k:U";

// --version stays out of getopt's table: in it, --v, --ve and --ver, which have always chosen
// --verbose, would turn ambiguous. It is recognised once getopt has refused it, by any prefix
// that --verbose does not share.
constexpr std::string_view VERSION_LONG = "version";
constexpr std::size_t VERSION_SHORTEST_PREFIX = 4;  // "vers"

bool names_version(std::string_view arg) {
  if (arg.substr(0, 2) != "--") return false;
  const std::string_view body = arg.substr(2);
  return body.size() >= VERSION_SHORTEST_PREFIX && VERSION_LONG.substr(0, body.size()) == body;
}

int code_of(const OptionSpec& o) { return o.short_name != '\0' ? o.short_name : o.code; }

// The option whose getopt value is `c`.
const OptionSpec* find_short(int c) {
  for (const OptionSpec& o : OPTIONS) {
    if (c != 0 && code_of(o) == c) return &o;
  }
  return nullptr;
}

std::string both_names(const OptionSpec& o) {
  if (o.short_name == '\0') return std::string("--") + o.long_name;
  return std::string("-") + o.short_name + "/--" + o.long_name;
}

// getopt says only that a long option failed; tell the user which way.
std::string long_option_error(std::string_view arg) {
  std::string_view body = arg.substr(2);
  const std::size_t eq = body.find('=');
  const bool has_value = eq != std::string_view::npos;
  const std::string_view typed = body.substr(0, eq);
  std::vector<const OptionSpec*> matches;
  for (const OptionSpec& o : OPTIONS) {
    const std::string_view name = o.long_name;
    if (name == VERSION_LONG) continue;
    if (name == typed) {
      matches = {&o};
      break;
    }
    if (!typed.empty() && name.substr(0, typed.size()) == typed) matches.push_back(&o);
  }
  if (matches.empty()) return "opción no reconocida: " + std::string(arg);
  if (matches.size() > 1) {
    std::string text = "opción ambigua: --" + std::string(typed) + " (puede ser ";
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (i > 0) text += ", ";
      text += std::string("--") + matches[i]->long_name;
    }
    return text + ")";
  }
  if (has_value && matches.front()->metavar == nullptr) {
    return std::string("la opción --") + matches.front()->long_name + " no admite valor";
  }
  return "opción no válida: " + std::string(arg);
}

// An optionally signed decimal integer, the whole text and nothing else.
bool parse_port(const char* text, std::int64_t& port, std::string& error) {
  const std::string_view view(text);
  const bool starts_well =
      !view.empty() && (std::isdigit(static_cast<unsigned char>(view[0])) ||
                        ((view[0] == '+' || view[0] == '-') && view.size() > 1 &&
                         std::isdigit(static_cast<unsigned char>(view[1]))));
  char* end = nullptr;
  errno = 0;
  const long long value = starts_well ? std::strtoll(text, &end, 10) : 0;
  if (!starts_well || end == nullptr || *end != '\0') {
    error =
        "valor inválido para -p/--port: '" + std::string(view) + "' (se esperaba un número entero)";
    return false;
  }
  if (errno == ERANGE) {
    error = "valor fuera de rango para -p/--port: '" + std::string(view) + "'";
    return false;
  }
  port = value;
  return true;
}

ParseResult failure(std::string message) {
  ParseResult r;
  r.action = ParseResult::Action::error;
  r.error = std::move(message);
  return r;
}

}  // namespace

ParseResult parse_command_line(int argc, char* argv[]) {
  std::array<option, OPTIONS.size() + 1> longopts{};
  std::size_t in_table = 0;
  for (const OptionSpec& o : OPTIONS) {
    if (o.long_name == VERSION_LONG) continue;
    longopts[in_table++] = {o.long_name, o.metavar ? required_argument : no_argument, nullptr,
                            code_of(o)};
  }
  opterr = 0;
  // 0 rather than 1: glibc then also forgets the position inside a cluster of short options
  // left from an earlier parse.
  optind = 0;

  ParseResult result;
  Options& o = result.options;
  bool have_src = false;
  bool have_name = false;
  for (;;) {
    // Parsed on the main thread before any other starts. NOLINTNEXTLINE(concurrency-mt-unsafe)
    const int c = getopt_long(argc, argv, OPTSTRING, longopts.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        result.action = ParseResult::Action::help;
        return result;
      case 'V':
        result.action = ParseResult::Action::version;
        return result;
      case 'v':
        if (o.quiet) return failure("las opciones -v/--verbose y -q/--quiet son excluyentes");
        o.verbose = true;
        break;
      case 'q':
        if (o.verbose) return failure("las opciones -v/--verbose y -q/--quiet son excluyentes");
        o.quiet = true;
        break;
      case 'P':
        o.progress = true;
        break;
      case 'c':
        o.continue_upload = true;
        break;
      case 'r':
        o.protocol = optarg;
        break;
      case 'H':
        o.host = optarg;
        break;
      case 'p': {
        std::string error;
        if (!parse_port(optarg, o.port, error)) return failure(std::move(error));
        break;
      }
      case 's':
        o.src = optarg;
        have_src = true;
        break;
      case 'n':
        o.name = optarg;
        have_name = true;
        break;
      case 'k':
        o.key_file = optarg;
        break;
      case 'U':
        o.plain = true;
        break;
      case JSON_CODE:
        o.json = true;
        break;
      case ':': {
        const OptionSpec* spec = find_short(optopt);
        return failure("la opción " + (spec ? both_names(*spec) : std::string(1, char(optopt))) +
                       " requiere un valor");
      }
      default: {
        // A long option leaves optopt 0 when unknown or ambiguous, or sets it to a flag's
        // letter when given a value; an unknown short option sets it to that letter, which is
        // never one of ours.
        const bool long_failed = optopt == 0 || find_short(optopt) != nullptr;
        if (long_failed && optind > 0 && optind <= argc) {
          const std::string_view arg = argv[optind - 1];
          if (names_version(arg)) {
            result.action = ParseResult::Action::version;
            return result;
          }
          if (arg.substr(0, 2) == "--") return failure(long_option_error(arg));
        }
        if (optopt != 0) return failure(std::string("opción no reconocida: -") + char(optopt));
        return failure("opción no reconocida");
      }
    }
  }
  if (optind < argc) {
    std::string text = "argumentos no reconocidos:";
    for (int i = optind; i < argc; ++i) text.append(" ").append(argv[i]);
    return failure(std::move(text));
  }
  std::string missing;
  if (!have_src) missing = "-s/--src";
  if (!have_name) missing += std::string(missing.empty() ? "" : ", ") + "-n/--name";
  if (!missing.empty()) return failure("faltan opciones obligatorias: " + missing);
  // A key keeps the file to its owner: it never travels in the clear.
  if (o.plain && !o.key_file.empty()) {
    return failure("-U/--plain no se puede usar con -k/--key: con clave todo viaja sellado");
  }
  // Continuing hashes the whole file before sending it: a stream can be read only once.
  if (o.continue_upload && is_standard_input(o.src)) {
    return failure(
        "-c/--continue no se puede usar con -s - (entrada estándar): para continuar hay que leer "
        "el archivo dos veces");
  }
  return result;
}

std::string usage_text() {
  return "uso: upload [-h] [-V] [-v | -q] [-P] [-c] [-r PROTOCOL] [-H HOST] [-p PORT] -s SRC -n "
         "NAME [-k FILE | -U] [--json]\n";
}

std::string help_text() {
  constexpr std::size_t HELP_COLUMN = 24;
  std::string text = usage_text();
  text.append("\n").append(DESCRIPTION).append("\n\nopciones:\n");
  for (const OptionSpec& o : OPTIONS) {
    std::string names = "  ";
    if (o.short_name != '\0') {
      names.append("-").append(1, o.short_name);
      if (o.metavar) names.append(" ").append(o.metavar);
      names.append(", ");
    }
    names.append("--").append(o.long_name);
    if (o.metavar) names.append(" ").append(o.metavar);
    if (o.help == nullptr) {
      text.append(names).append("\n");
    } else if (names.size() + 2 <= HELP_COLUMN) {
      text.append(names).append(HELP_COLUMN - names.size(), ' ').append(o.help).append("\n");
    } else {
      text.append(names).append("\n").append(HELP_COLUMN, ' ').append(o.help).append("\n");
    }
  }
  // Only --p and --h are shared by long options; every longer prefix picks one.
  text.append(
      "\nLas opciones largas se pueden abreviar mientras no sean ambiguas: --pr elige\n"
      "--protocol, --po elige --port y --pl elige --plain; --p y --h son ambiguas.\n"
      "\nEstado de salida: 0 transferencia completada (o esta ayuda), 1 fallo, 2 error en la\n"
      "línea de órdenes, 130 upload interrumpido (Ctrl-C): el servidor no guardó el archivo,\n"
      "3 interrumpido durante el cierre sin respuesta: no se sabe si lo guardó.\n");
  return text;
}

}  // namespace upload::cli
