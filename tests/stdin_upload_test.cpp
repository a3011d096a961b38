// `upload -s -` and `upload --json` as a user runs them: a pipe into the real client, sent to the
// real server with each engine, arriving identical with the client's memory bounded as for a
// file; the command-line rules of standard input; a file named "-"; and the JSON summary read
// back by a parser, after a success and after failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "seal/sha256.hpp"
#include "support/files.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::pattern_bytes;
using testing::ServerProcess;
using testing::TempDir;
using testing::UploadProcess;
using testing::UploadResult;

// ---------------------------------------------------------------------------------------------
// A parser for the one flat object that --json prints: strings (with every escape JSON has),
// numbers, true, false and null. Anything else fails the parse.

struct JsonValue {
  enum class Kind { string, number, boolean, null } kind = Kind::null;
  std::string text;  // a string's value, or a number's or boolean's literal
};
using JsonObject = std::map<std::string, JsonValue>;

class FlatJson {
 public:
  explicit FlatJson(std::string_view text) : s_(text) {}

  std::optional<JsonObject> parse() {
    JsonObject object;
    if (!take('{')) return std::nullopt;
    if (take('}')) return at_end() ? std::optional(object) : std::nullopt;
    do {
      std::string key;
      if (!string(key) || !take(':')) return std::nullopt;
      JsonValue value;
      if (!parse_value(value) || object.count(key) != 0) return std::nullopt;
      object[key] = value;
    } while (take(','));
    if (!take('}') || !at_end()) return std::nullopt;
    return object;
  }

 private:
  bool at_end() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool parse_value(JsonValue& v) {
    if (i_ < s_.size() && s_[i_] == '"') {
      v.kind = JsonValue::Kind::string;
      return string(v.text);
    }
    for (const char* word : {"true", "false"}) {
      if (literal(word)) {
        v = {JsonValue::Kind::boolean, word};
        return true;
      }
    }
    if (literal("null")) return true;
    const std::size_t start = i_;
    take('-');
    while (i_ < s_.size() &&
           (std::isdigit(static_cast<unsigned char>(s_[i_])) != 0 || s_[i_] == '.' ||
            s_[i_] == 'e' || s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-')) {
      ++i_;
    }
    if (i_ == start) return false;
    v = {JsonValue::Kind::number, std::string(s_.substr(start, i_ - start))};
    return true;
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;  // must be escaped
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          const unsigned long cp = std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16);
          i_ += 4;
          if (cp >= 0x80) return false;  // the writer escapes only ASCII controls
          out += static_cast<char>(cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The run's last line parsed as the summary; every line before it is a log line.
JsonObject summary_of(const UploadResult& r) {
  EXPECT_FALSE(r.out_lines.empty()) << r.err;
  if (r.out_lines.empty()) return {};
  for (std::size_t i = 0; i + 1 < r.out_lines.size(); ++i) {
    EXPECT_EQ(r.out_lines[i].rfind('[', 0), 0u) << "not a log line: " << r.out_lines[i];
  }
  const std::optional<JsonObject> object = FlatJson(r.out_lines.back()).parse();
  EXPECT_TRUE(object.has_value()) << "not a JSON object: " << r.out_lines.back();
  return object.value_or(JsonObject{});
}

std::string string_of(const JsonObject& o, const std::string& key) {
  const auto it = o.find(key);
  if (it == o.end() || it->second.kind != JsonValue::Kind::string) return "<no string " + key + ">";
  return it->second.text;
}

std::string literal_of(const JsonObject& o, const std::string& key) {
  const auto it = o.find(key);
  if (it == o.end()) return "<missing " + key + ">";
  return it->second.kind == JsonValue::Kind::null ? "null" : it->second.text;
}

const std::vector<std::string> SUMMARY_KEYS = {"status",  "exit_code",
                                               "name",    "source",
                                               "engine",  "bytes",
                                               "size",    "bytes_from_partial",
                                               "seconds", "bytes_per_second",
                                               "sha256",  "verified",
                                               "sealed",  "resends",
                                               "error"};

void expect_every_key(const JsonObject& o) {
  for (const std::string& key : SUMMARY_KEYS) EXPECT_EQ(o.count(key), 1u) << key;
  EXPECT_EQ(o.size(), SUMMARY_KEYS.size());
}

// ---------------------------------------------------------------------------------------------
// A pipe into the client.

// Feeds the write end of a pipe from a thread with `size` bytes of a pattern, a block at a
// time, hashing what it writes; the client reads the other end as its standard input.
class Producer {
 public:
  static constexpr std::size_t BLOCK = 1 << 20;

  explicit Producer(std::uint64_t size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_end_ = fds[0];
    thread_ = std::thread([this, fd = fds[1], size] {
      for (std::uint64_t at = 0, k = 0; at < size; ++k) {
        Bytes block = pattern_bytes(BLOCK, static_cast<std::uint32_t>(k + 1));
        block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, size - at)));
        for (std::size_t done = 0; done < block.size();) {
          const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
          if (n <= 0) {
            ::close(fd);
            return;  // the client ended early: the test sees it by its status
          }
          done += static_cast<std::size_t>(n);
        }
        hash_.update(block);
        at += block.size();
        written_ = at;
      }
      ::close(fd);
    });
  }
  ~Producer() {
    close_read_end();
    if (thread_.joinable()) thread_.join();
  }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  int read_end() const { return read_end_; }
  // Once the child holds its own copy.
  void close_read_end() {
    if (read_end_ >= 0) ::close(read_end_);
    read_end_ = -1;
  }
  // What was written, once the producer has ended.
  FileClaim finish() {
    thread_.join();
    return {written_, hash_.finish()};
  }

 private:
  int read_end_ = -1;
  std::thread thread_;
  Sha256 hash_;
  std::uint64_t written_ = 0;
};

FileClaim claim_of_file(const std::string& path) {
  const Bytes bytes = testing::read_file(path);
  Sha256 hash;
  hash.update(bytes);
  return {bytes.size(), hash.finish()};
}

struct StreamCase {
  const char* name;
  const char* protocol;
  const char* engine;  // as the summary names it
  std::uint64_t size;
};

class StdinUpload : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

// The whole stream through a window of it: stored identical, the summary telling its size and
// digest, and the client's peak memory within the bound that a file's upload keeps.
TEST_P(StdinUpload, APipeArrivesIdenticalWithBoundedMemory) {
  const StreamCase& c = GetParam();
  ServerProcess server;
  Producer producer(c.size);
  testing::Launch launch;
  launch.stdin_fd = producer.read_end();
  std::vector<std::string> args = testing::upload_args(server.port(), "-", "piped.bin", c.protocol);
  args.insert(args.begin(), UPLOAD_BINARY);
  args.emplace_back("--json");
  testing::Subprocess client(args, launch);
  producer.close_read_end();
  const int status = client.wait_or_kill(240.0);
  const FileClaim sent = producer.finish();
  UploadResult r;
  r.status = status;
  r.out = client.out();
  r.err = client.err();
  r.out_lines = testing::split_lines(r.out);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(sent.size, c.size);
  ASSERT_TRUE(server.wait_completed("piped.bin", 60.0));
  EXPECT_EQ(claim_of_file(server.file("piped.bin")), sent);

  const JsonObject summary = summary_of(r);
  expect_every_key(summary);
  EXPECT_EQ(string_of(summary, "status"), "ok");
  EXPECT_EQ(literal_of(summary, "exit_code"), "0");
  EXPECT_EQ(string_of(summary, "source"), "-");
  EXPECT_EQ(string_of(summary, "name"), "piped.bin");
  EXPECT_EQ(string_of(summary, "engine"), c.engine);
  EXPECT_EQ(literal_of(summary, "bytes"), std::to_string(c.size));
  EXPECT_EQ(literal_of(summary, "size"), std::to_string(c.size));
  EXPECT_EQ(string_of(summary, "sha256"), to_hex(sent.digest));
  EXPECT_EQ(literal_of(summary, "verified"), "true");
  EXPECT_EQ(literal_of(summary, "error"), "null");
  EXPECT_EQ(literal_of(summary, "bytes_from_partial"), "0");
  EXPECT_TRUE(std::any_of(r.out_lines.begin(), r.out_lines.end(), [](const std::string& l) {
    return l == "[INFO] UPLOAD - Archivo: la entrada estándar (tamaño desconocido hasta el final)";
  }));

#if !defined(__SANITIZE_ADDRESS__)
  // The bound of ClientMemory.PeakDoesNotGrowWithTheFile, for a file 16 times larger.
  constexpr long PEAK_LIMIT_KIB = 16L * 1024;
  ASSERT_TRUE(client.peak_rss_kib().has_value());
  EXPECT_LT(*client.peak_rss_kib(), PEAK_LIMIT_KIB);
  RecordProperty("client_peak_kib", static_cast<int>(*client.peak_rss_kib()));
#endif
  ::unlink(server.file("piped.bin").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Engines, StdinUpload,
    ::testing::Values(StreamCase{"SelectiveRepeat", "sr", "selective_repeat", 100'000'000},
                      StreamCase{"StopAndWait", "stop_and_wait", "stop_and_wait", 16'000'000},
                      StreamCase{"Empty", "sr", "selective_repeat", 0},
                      StreamCase{"OneChunkAndAByte", "snw", "stop_and_wait", 1401}),
    [](const auto& info) { return std::string(info.param.name); });

// A producer that stops writing holds the send, and the interrupt still ends it: the wait for
// the stream is cut short like any other, and the summary tells it.
TEST(StdinUploadStalled, AnInterruptEndsTheWaitForTheStream) {
  ServerProcess server;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Three chunks and part of a fourth, then nothing, with the pipe held open.
  const Bytes start = pattern_bytes(3 * MAX_PAYLOAD + 800, 4);
  ASSERT_EQ(::write(fds[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
  testing::Launch launch;
  launch.stdin_fd = fds[0];
  std::vector<std::string> args = testing::upload_args(server.port(), "-", "stalled.bin", "sr");
  args.insert(args.begin(), UPLOAD_BINARY);
  args.insert(args.end(), {"-v", "--json"});
  testing::Subprocess client(args, launch);
  ::close(fds[0]);
  // Accepted, the client sends until it waits for the rest of the fourth chunk.
  ASSERT_TRUE(client.wait_for_output("HANDSHAKE exitoso", 30.0).has_value()) << client.out();
  EXPECT_FALSE(client.wait(0.3).has_value()) << "the client did not wait for the stream";
  client.signal(SIGINT);
  const int status = client.wait_or_kill(30.0);
  ::close(fds[1]);
  EXPECT_EQ(status, 130) << client.out() << client.err();
  UploadResult r;
  r.status = status;
  r.out = client.out();
  r.out_lines = testing::split_lines(r.out);
  const JsonObject summary = summary_of(r);
  EXPECT_EQ(string_of(summary, "status"), "interrupted");
  EXPECT_EQ(literal_of(summary, "exit_code"), "130");
  EXPECT_EQ(string_of(summary, "error"), "Upload interrumpido");
  EXPECT_EQ(literal_of(summary, "size"), "null");
  EXPECT_TRUE(server.published_files().empty());
}

// ---------------------------------------------------------------------------------------------
// The command line.

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;  // the parser's error, after "upload: error: "
};

TEST(StdinCommandLine, ContinuingOrNoNameIsAUsageError) {
  const std::vector<UsageCase> cases = {
      {"continue",
       {"-s", "-", "-n", "x", "-c"},
       "-c/--continue no se puede usar con -s - (entrada estándar): para continuar hay que leer "
       "el archivo dos veces"},
      {"continue first",
       {"--continue", "--src=-", "-n", "x", "--json"},
       "-c/--continue no se puede usar con -s - (entrada estándar): para continuar hay que leer "
       "el archivo dos veces"},
      {"no name", {"-s", "-"}, "faltan opciones obligatorias: -n/--name"},
      {"json takes no value",
       {"-s", "-", "-n", "x", "--json=yes"},
       "la opción --json no admite valor"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const UploadResult r = UploadProcess::run(c.args, 30.0);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("upload: error: " + c.message + "\n"), std::string::npos) << r.err;
    // Asked for in so many words, the summary comes even when the rest was wrong; "--json=yes"
    // is not that word.
    if (std::find(c.args.begin(), c.args.end(), "--json") == c.args.end()) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    const JsonObject summary = summary_of(r);
    expect_every_key(summary);
    EXPECT_EQ(string_of(summary, "status"), "error");
    EXPECT_EQ(literal_of(summary, "exit_code"), "2");
    EXPECT_EQ(string_of(summary, "error"), c.message);
  }
}

// A file named "-" is a file when its path says so, and standard input is not read.
TEST(StdinCommandLine, AFileNamedDashIsReachedAsDotSlashDash) {
  ServerProcess server;
  TempDir dir;
  const Bytes content = pattern_bytes(5000, 9);
  testing::write_file(dir.file("-"), content);
  testing::Launch launch;
  launch.working_dir = dir.path();
  std::vector<std::string> args = testing::upload_args(server.port(), "./-", "dash.bin", "sr");
  args.insert(args.begin(), UPLOAD_BINARY);
  testing::Subprocess client(args, launch);
  const int status = client.wait_or_kill(60.0);
  ASSERT_EQ(status, 0) << client.out() << client.err();
  ASSERT_TRUE(server.wait_completed("dash.bin", 30.0));
  EXPECT_EQ(testing::read_file(server.file("dash.bin")), content);
  EXPECT_NE(client.out().find("[INFO] UPLOAD - Archivo: ./- (0.00 MB)"), std::string::npos)
      << client.out();
}

// ---------------------------------------------------------------------------------------------
// The summary after a failure: the same object, with the error's text.

TEST(JsonSummary, AFailureBeforeTheNetworkCarriesItsText) {
  TempDir dir;
  // --j: the shortest prefix, unambiguous.
  const UploadResult r = UploadProcess::run(
      {"-s", dir.file("missing"), "-n", "x", "-r", "SR", "-p", "9", "--j"}, 30.0);
  EXPECT_EQ(r.status, 1);
  const JsonObject summary = summary_of(r);
  expect_every_key(summary);
  EXPECT_EQ(string_of(summary, "status"), "error");
  EXPECT_EQ(literal_of(summary, "exit_code"), "1");
  EXPECT_EQ(string_of(summary, "error"), "Archivo no encontrado: " + dir.file("missing"));
  EXPECT_EQ(string_of(summary, "engine"), "selective_repeat");
  EXPECT_EQ(literal_of(summary, "sha256"), "null");
  EXPECT_EQ(literal_of(summary, "bytes"), "0");
}

// A refusal, with a name that needs every kind of escape: the name comes back exactly, and the
// error is the ERROR line's text.
TEST(JsonSummary, ARefusalCarriesTheServersTextAndTheNameEscaped) {
  ServerProcess server({"--no-create"});
  TempDir dir;
  const std::string src = dir.file("a.bin");
  testing::write_file(src, pattern_bytes(3000, 2));
  const std::string name = "comillas \" barra \\ tab\tcontrol\x01.txt";
  const UploadResult r = UploadProcess::run(
      {"-H", "127.0.0.1", "-p", server.port_text(), "-s", src, "-n", name, "--json"}, 60.0);
  EXPECT_EQ(r.status, 1) << r.out;
  const JsonObject summary = summary_of(r);
  expect_every_key(summary);
  EXPECT_EQ(string_of(summary, "status"), "error");
  EXPECT_EQ(string_of(summary, "name"), name);
  EXPECT_EQ(string_of(summary, "error").rfind("Error del servidor: ", 0), 0u)
      << string_of(summary, "error");
  EXPECT_EQ(literal_of(summary, "size"), "3000");
  EXPECT_EQ(literal_of(summary, "verified"), "false");
  // The line that the log shows carries the same text.
  EXPECT_NE(r.out.find("[ERROR] UPLOAD - " + string_of(summary, "error")), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace upload
