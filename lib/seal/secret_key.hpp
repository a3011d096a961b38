// A shared secret read from a file that only its owner may read: never from the command line or
// the environment, where other users and the process table see it. Its bytes are wiped when it
// goes, through the layer's own wiping (seal/secret.hpp). In the program's namespace, where the
// client and the server name it.
#pragma once

#include <stdexcept>
#include <string>

#include "support/bytes.hpp"

namespace upload {

// A key file that cannot be used; the text says why, and never holds the key.
class KeyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretKey {
 public:
  // The key is the file's bytes, less one final line break (so that `echo secret > key` and
  // `printf secret > key` give the same key). Throws KeyFileError when the file cannot be read,
  // is not a regular file, is empty or larger than MAX_SIZE, or when its group or other users
  // may read or write it.
  static SecretKey load(const std::string& path);

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  ByteView bytes() const noexcept { return bytes_; }

  static constexpr std::size_t MAX_SIZE = 4096;

 private:
  explicit SecretKey(Bytes bytes) noexcept : bytes_(std::move(bytes)) {}
  void wipe() noexcept;

  Bytes bytes_;
};

}  // namespace upload
