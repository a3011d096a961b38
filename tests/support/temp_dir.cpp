/*
 * Wraps mkdtemp and a recursive delete, tying a directory's life to an object.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace upload::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "upload-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace upload::testing
