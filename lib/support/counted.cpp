/*
 * Joins the number and its word with one space; agreeing() picks the word.
 */
#include "support/counted.hpp"

namespace upload {

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  std::string text = std::to_string(n);
  text.push_back(' ');
  text.append(agreeing(n, one, many));
  return text;
}

}  // namespace upload
