/*
 * Turns the command line into Options and writes the help text. parse_options() walks the
 * arguments once, handling the general options by name and looking up the remaining `--` ones in
 * FAULT_OPTIONS, whose setters check the value and store it for one direction or both. Rules that
 * involve several options are tested after the walk, since options may come in any order. Bad
 * input is reported by throwing UsageError, and usage() builds its list of faults from the same
 * table.
 */
#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "namespace_pair.hpp"

namespace impair {
namespace {

// Accepts the text only if strtod consumes all of it: "0.5x" leaves `end` at the x and is refused.
// The finite test turns away "inf" and "nan", which strtod reads without complaint, and errno
// catches a number too large, such as "1e400".
double parse_number(const std::string& option, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value)) {
    throw UsageError("valor inválido para " + option + ": '" + text + "'");
  }
  return value;
}

double parse_in_range(const std::string& option, const std::string& text, double low, double high) {
  const double value = parse_number(option, text);
  // Both bounds are allowed values. A NaN would pass these two comparisons, so this relies on
  // parse_number() having refused it.
  if (value < low || value > high) {
    char bounds[96];
    std::snprintf(bounds, sizeof bounds, " debe estar entre %g y %g: ", low, high);
    throw UsageError(option + bounds + "'" + text + "'");
  }
  return value;
}

std::uint64_t parse_count(const std::string& option, const std::string& text, std::uint64_t low,
                          std::uint64_t high) {
  // Digits only, tested first because strtoull accepts a sign and would wrap "-1" round to the
  // largest 64-bit value.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError("valor inválido para " + option + ": '" + text + "'");
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // When `high` is UINT64_MAX no value can exceed it, so only errno reveals an overflow:
  // 18446744073709551616 is refused that way.
  if (errno != 0 || value < low || value > high) {
    throw UsageError(option + " debe estar entre " + std::to_string(low) + " y " +
                     std::to_string(high) + ": '" + text + "'");
  }
  return value;
}

// One minute, the ceiling of the options given in milliseconds.
constexpr double MAX_MS = 60000.0;
// Each client holds a descriptor, and 1024 is the usual limit of a process.
constexpr std::uint64_t MAX_CLIENTS = 1000;

// The fault options, each of which applies to one direction or to both.
struct FaultOption {
  // Without the leading dashes and without "up-" or "down-". A name that itself began with one of
  // those prefixes could not be found, since find_fault_option() strips them before comparing.
  const char* name;
  // The placeholder for the value in the help text.
  const char* arg;
  const char* help;
  // Checks the value and stores it in one FaultSpec, throwing UsageError when it is out of range.
  // `option` is the name as typed, direction included, so that the message quotes what the user
  // wrote. A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*set)(FaultSpec&, const std::string& option, const std::string& value);
};

// A row added here is parsed, gets its up- and down- forms and appears in the help with no other
// change.
const FaultOption FAULT_OPTIONS[] = {
    {"loss", "P", "probabilidad de perder un datagrama",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.loss = parse_in_range(o, v, 0, 1);
     }},
    {"burst-every", "N", "cada N-ésimo datagrama empieza una ráfaga de pérdidas (0: nunca)",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.burst_every = parse_count(o, v, 0, UINT64_MAX);
     }},
    {"burst-len", "K", "datagramas perdidos por ráfaga (por omisión 1)",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       // At least 1, because a burst includes the datagram that starts it.
       f.burst_len = parse_count(o, v, 1, 1000000);
     }},
    {"burst-prob", "P", "probabilidad de que un datagrama empiece una ráfaga",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.burst_prob = parse_in_range(o, v, 0, 1);
     }},
    {"dup", "P", "probabilidad de duplicar un datagrama",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.duplicate = parse_in_range(o, v, 0, 1);
     }},
    {"reorder", "P", "probabilidad de retener un datagrama detrás de otros",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.reorder = parse_in_range(o, v, 0, 1);
     }},
    {"reorder-depth", "K",
     "un datagrama retenido sale tras K posteriores de su cliente (por omisión 3; 0: sin "
     "límite)",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.reorder_depth = parse_count(o, v, 0, 1000000);
     }},
    {"reorder-ms", "MS", "retención máxima en ms (por omisión 20; 0: sin límite)",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.reorder_ms = parse_in_range(o, v, 0, MAX_MS);
     }},
    {"corrupt", "P", "probabilidad de invertir de 1 a 3 bits",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.corrupt = parse_in_range(o, v, 0, 1);
     }},
    {"truncate", "P", "probabilidad de cortar bytes del final",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.truncate = parse_in_range(o, v, 0, 1);
     }},
    {"delay-ms", "MS", "retardo de cada datagrama en ms",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.delay_ms = parse_in_range(o, v, 0, MAX_MS);
     }},
    {"jitter-ms", "MS", "variación del retardo en ms, en más o en menos",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.jitter_ms = parse_in_range(o, v, 0, MAX_MS);
     }},
    {"rate", "MBIT", "cuello de botella en Mbit/s, antes del retardo (0: ninguno)",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.rate_mbps = parse_in_range(o, v, 0, 100000);
     }},
    {"queue-ms", "MS",
     "cola del cuello de botella, en ms de envío a su ritmo (por omisión 50); la llena pierde",
     [](FaultSpec& f, const std::string& o, const std::string& v) {
       f.queue_ms = parse_in_range(o, v, 0, MAX_MS);
     }},
};

// A fault option's name and the directions it sets, from "X", "up-X" or "down-X".
struct FaultTarget {
  // Points into the static table, so it stays valid after the lookup.
  const FaultOption* option;
  bool up;
  bool down;
};

std::optional<FaultTarget> find_fault_option(std::string_view name) {
  bool up = true;
  bool down = true;
  // One prefix at most is removed: "up-loss" becomes "loss" with `down` false, while
  // "up-down-loss" becomes "down-loss", which matches no row.
  if (name.rfind("up-", 0) == 0) {
    name.remove_prefix(3);
    down = false;
  } else if (name.rfind("down-", 0) == 0) {
    name.remove_prefix(5);
    up = false;
  }
  for (const FaultOption& f : FAULT_OPTIONS) {
    if (name == f.name) return FaultTarget{&f, up, down};
  }
  return std::nullopt;
}

upload::Endpoint parse_target(const std::string& option, const std::string& text) {
  // The last colon separates the port, so a host may contain colons itself: "a:b:69" gives host
  // "a:b" and port 69. The host is not resolved here, and an empty one is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw UsageError(option + " espera HOST:PUERTO: '" + text + "'");
  }
  const auto port = parse_count(option, text.substr(colon + 1), 1, 65535);
  return {text.substr(0, colon), static_cast<std::int64_t>(port)};
}

void check(const FaultSpec& spec, const char* direction) {
  // A zero removes that limit, so one of the two must remain: depth 0 with 20 ms passes, depth 0
  // with 0 ms does not. With no reordering the limits do not matter.
  if (spec.reorder > 0.0 && spec.reorder_depth == 0 && spec.reorder_ms <= 0.0) {
    throw UsageError(std::string("un datagrama retenido (") + direction +
                     ") nunca saldría: --reorder-depth y --reorder-ms no pueden ser ambos 0");
  }
}

}  // namespace

// A later option overrides an earlier one: "--loss 0.1 --up-loss 0.3" leaves 0.3 up and 0.1 down,
// while the opposite order leaves 0.1 in both. `args` must not include the program's name.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  bool have_target = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    // Optional so that "--loss=", an empty value that is then refused, differs from "--loss",
    // which takes the next argument. Short options have no such form: "-l=5" is unknown.
    std::optional<std::string> inline_value;
    if (option.rfind("--", 0) == 0) {
      const auto eq = option.find('=');
      if (eq != std::string::npos) {
        inline_value = option.substr(eq + 1);
        option.resize(eq);
      }
    }
    // Moves `i` on when it takes the next argument, so it must be called just once per option. The
    // next argument is taken whatever it looks like: in "--loss --dup", "--dup" is the value and
    // fails as a number.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError("falta el valor de " + option);
      return args[++i];
    };

    if (option == "-h" || option == "--help") {
      // Does not end the walk, so a bad option after --help is still an error.
      o.help = true;
    } else if (option == "-l" || option == "--listen") {
      o.listen_port = static_cast<std::uint16_t>(parse_count(option, value(), 0, 65535));
    } else if (option == "-t" || option == "--target") {
      o.target = parse_target(option, value());
      have_target = true;
    } else if (option == "--seed") {
      o.seed = parse_count(option, value(), 0, UINT64_MAX);
      // Recorded apart from the value, so that "--seed 0" is kept and not replaced by a random
      // seed.
      o.seed_given = true;
    } else if (option == "--duration") {
      o.duration = parse_in_range(option, value(), 0, 1e6);
    } else if (option == "--idle") {
      o.idle = parse_in_range(option, value(), 0, 1e6);
    } else if (option == "--max-held") {
      o.max_held = parse_count(option, value(), 1, 1000000);
    } else if (option == "--max-clients") {
      o.max_clients = parse_count(option, value(), 1, MAX_CLIENTS);
    } else if (option == "--detectable") {
      // Otherwise "--detectable=0" would switch the option on.
      if (inline_value) throw UsageError(option + " no lleva valor");
      o.detectable_only = true;
    } else if (option == "--follow-port") {
      if (inline_value) throw UsageError(option + " no lleva valor");
      o.follow_port = true;
    } else if (option == "--ip") {
      if (inline_value) throw UsageError(option + " no lleva valor");
      o.ip_level = true;
    } else if (option == "--name") {
      o.namespace_prefix = value();
      // Checked while parsing, before anything is created under that name.
      if (!valid_namespace_prefix(o.namespace_prefix)) {
        throw UsageError("--name: de 1 a 24 letras, cifras, '-' o '_'");
      }
    } else if (option.rfind("--", 0) == 0) {
      const auto fault = find_fault_option(std::string_view(option).substr(2));
      if (!fault) throw UsageError("opción desconocida: " + option);
      // Taken once and then used for both directions; a second call to value() could swallow the
      // next argument.
      const std::string v = value();
      if (fault->up) fault->option->set(o.up, option, v);
      if (fault->down) fault->option->set(o.down, option, v);
    } else {
      throw UsageError("opción desconocida: " + option);
    }
  }
  // Before the rules that follow, so that --help works without a target.
  if (o.help) return o;
  if (o.ip_level) {
    // The namespaces see only each other: nothing to listen on and nothing to aim at, and a
    // packet held back would need a flow to release it, which IP packets do not name.
    if (have_target || o.listen_port != 0 || o.follow_port || o.detectable_only) {
      throw UsageError("--ip no admite --target, --listen, --follow-port ni --detectable");
    }
    if (o.up.reorder > 0.0 || o.down.reorder > 0.0) {
      throw UsageError("--ip no admite --reorder");
    }
    // check() is not needed here: reordering has just been refused in both directions.
    return o;
  }
  if (!o.namespace_prefix.empty()) throw UsageError("--name solo tiene sentido con --ip");
  if (!have_target) throw UsageError("falta --target HOST:PUERTO");
  check(o.up, "up");
  check(o.down, "down");
  return o;
}

std::string usage() {
  std::string text =
      "uso: impair -t HOST:PUERTO [-l PUERTO] [opciones]\n"
      "     impair --ip [--name PREFIJO] [opciones]\n"
      "\n"
      "Reenvía datagramas UDP entre clientes y un servidor, con fallos a voluntad.\n"
      "Escucha en 127.0.0.1; cada origen nuevo que le envía algo es un cliente, con un socket\n"
      "propio hacia el servidor (que así los distingue): lo que llega a ese socket vuelve a\n"
      "ese cliente. Todos comparten un camino por sentido: los mismos fallos, el mismo\n"
      "retardo y el mismo cuello de botella con su cola.\n"
      "\n"
      "  -l, --listen PUERTO   puerto de escucha (0: uno libre; por omisión 0)\n"
      "  -t, --target H:P      servidor al que reenviar\n"
      "  --seed N              semilla: la misma semilla repite los mismos fallos\n"
      "  --duration S          terminar tras S segundos\n"
      "  --idle S              terminar tras S segundos sin tráfico\n"
      "  --max-held N          datagramas en espera como máximo (por omisión 4096)\n"
      "  --max-clients N       clientes como máximo (por omisión 16); los datagramas de\n"
      "                        otros orígenes se pierden y se cuentan como stray (up)\n"
      "  --detectable          dañar solo de formas que la suma de comprobación detecta\n"
      "  --follow-port         aceptar respuestas de cualquier puerto del servidor y reenviar\n"
      "                        los datagramas de cada cliente al puerto de la última que\n"
      "                        recibió (un servidor TFTP cambia de puerto)\n"
      "  --ip                  a nivel IP (root): crea los espacios de red PREFIJO-a\n"
      "                        (10.77.0.1, los clientes) y PREFIJO-b (10.77.0.2, los\n"
      "                        servidores), unidos solo por el camino de impair, para TCP y\n"
      "                        UDP (ip netns exec PREFIJO-a ...); los borra al terminar\n"
      "  --name PREFIJO        con --ip, el prefijo de los espacios (por omisión impairPID)\n"
      "  -h, --help            esta ayuda\n"
      "\n"
      "Fallos: --X para ambos sentidos, --up-X (cliente a servidor) o --down-X:\n";
  // One entry per row, in table order, so the help cannot list a fault option that the parser does
  // not know.
  for (const FaultOption& f : FAULT_OPTIONS) {
    char line[256];
    // snprintf cuts an entry at 255 bytes, its final newline included, so a longer help text needs
    // a larger buffer. Accented letters take more than one byte in UTF-8.
    std::snprintf(line, sizeof line, "  --%s %s\n      %s\n", f.name, f.arg, f.help);
    text += line;
  }
  text +=
      "\nAl terminar (SIGINT, SIGTERM, --duration o --idle) escribe una línea de cuentas por\n"
      "sentido, con todos los clientes: \"impair: up received=N forwarded=N dropped=N ...\";\n"
      "después, las de cada cliente: \"impair: client 127.0.0.1:PUERTO up received=N ...\".\n";
  return text;
}

}  // namespace impair
