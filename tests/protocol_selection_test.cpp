/*
 * Checks how a protocol name becomes an engine: get_protocol is called with each table row's name
 * and must either build the expected engine type or throw an UnknownProtocolError quoting the
 * lower-cased name. Two parameterized suites run the accepted and the refused names, and plain
 * tests cover the default flag and separate instances. The last test calls lower_case directly,
 * with input that has no lower case or is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engines/get_protocol.hpp"
#include "engines/protocol.hpp"
#include "engines/selective_repeat.hpp"
#include "engines/stop_and_wait.hpp"
#include "support/errors.hpp"
#include "support/lower_case.hpp"

namespace upload {
namespace {

enum class Engine { stop_and_wait, selective_repeat };

struct SelectCase {
  const char* name;
  Engine engine;
};

const SelectCase kSelecting[] = {
    {"stop_and_wait", Engine::stop_and_wait},
    {"snw", Engine::stop_and_wait},
    {"s&w", Engine::stop_and_wait},
    {"SNW", Engine::stop_and_wait},
    {"S&W", Engine::stop_and_wait},
    {"Stop_And_Wait", Engine::stop_and_wait},
    {"selective_repeat", Engine::selective_repeat},
    {"sr", Engine::selective_repeat},
    {"SR", Engine::selective_repeat},
    {"Selective_Repeat", Engine::selective_repeat},
};

class SelectingName : public ::testing::TestWithParam<SelectCase> {};

// Both casts are checked for each row, so an engine that matches neither type, or the wrong one,
// fails.
TEST_P(SelectingName, BuildsTheNamedEngineWithVerbosePassedThrough) {
  for (bool verbose : {false, true}) {
    const std::unique_ptr<BaseProtocol> engine = get_protocol(GetParam().name, verbose);
    // ASSERT leaves the test here on null, before the next line dereferences the pointer.
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->verbose, verbose);
    const bool is_snw = dynamic_cast<StopAndWait*>(engine.get()) != nullptr;
    const bool is_sr = dynamic_cast<SelectiveRepeat*>(engine.get()) != nullptr;
    EXPECT_EQ(is_snw, GetParam().engine == Engine::stop_and_wait);
    EXPECT_EQ(is_sr, GetParam().engine == Engine::selective_repeat);
  }
}

// Labels come from the row index because names such as "s&w" hold characters a test name may not
// have. "SNW" is case_3; a row inserted above it would renumber it.
INSTANTIATE_TEST_SUITE_P(GetProtocol, SelectingName, ::testing::ValuesIn(kSelecting),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(GetProtocol, VerboseDefaultsToFalse) { EXPECT_FALSE(get_protocol("sr")->verbose); }

TEST(GetProtocol, EachCallBuildsAFreshEngine) {
  const auto first = get_protocol("snw");
  const auto second = get_protocol("snw");
  // Both engines are still alive here, so equal addresses could only mean a shared object, not
  // reused memory.
  EXPECT_NE(first.get(), second.get());
}

struct RefusedCase {
  const char* name;
  const char* message;
};

// Names are matched whole: a hyphen for an underscore or a space at either end is enough to be
// refused, and the space is kept in the message.
const RefusedCase kRefused[] = {
    {"stop-and-wait", "Protocolo desconocido: stop-and-wait"},
    {" snw", "Protocolo desconocido:  snw"},
    {"snw ", "Protocolo desconocido: snw "},
    {"", "Protocolo desconocido: "},
    {"XYZ", "Protocolo desconocido: xyz"},
    {"\xC3\x81RBOL", "Protocolo desconocido: \xC3\xA1rbol"},          // ÁRBOL -> árbol
    {"\xCE\xA3R", "Protocolo desconocido: \xCF\x83r"},                // ΣR -> σr
    {"\xD0\x9F\xD0\xA0", "Protocolo desconocido: \xD0\xBF\xD1\x80"},  // ПР -> пр
    {"\xC3\x91U", "Protocolo desconocido: \xC3\xB1u"},                // ÑU -> ñu
};

class RefusedName : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedName, ThrowsWithTheLowerCasedName) {
  try {
    get_protocol(GetParam().name, true);
    // FAIL returns from the test rather than reaching the handler below; an exception of another
    // type also fails the test.
    FAIL() << "no error for '" << GetParam().name << "'";
  } catch (const UnknownProtocolError& e) {
    // STREQ compares the text; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(GetProtocol, RefusedName, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(LowerCase, KeepsWhatHasNoLowerCaseAndBytesThatAreNotUtf8) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In the stray byte row the hyphen also ends the hex escape: a B right after \xFF would be read
  // as another hex digit. The last row maps U+10400 to U+10428, four bytes each.
  const Case cases[] = {
      {"S&W_1-2", "s&w_1-2"},
      {"\xC3\xA1rbol", "\xC3\xA1rbol"},          // already lower case
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // the euro sign has no case
      {"A\xFF-B", "a\xFF-b"},                    // a stray byte stays, the letters around it do not
      {"\xC3", "\xC3"},                          // a cut sequence stays
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I, outside the BMP
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace upload
