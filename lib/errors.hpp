// The library's failures. Each carries the text that the command shows to the user.
#pragma once

#include <stdexcept>
#include <string>

namespace upload {

// The encoder cannot build a packet: a payload over 65535 bytes, or text with no UTF-8 form.
class PacketEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A socket operation failed; the text is the platform's description.
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No datagram arrived within the timeout of a receive.
class ReceiveTimeout : public SocketError {
 public:
  ReceiveTimeout() : SocketError("timed out") {}
  using SocketError::SocketError;
};

// A sender gave up on one packet.
class DeliveryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No engine bears the requested name.
class UnknownProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process was asked to stop (SIGINT, or SIGTERM in the server) while it waited.
// Deliberately not a SocketError: no engine may take it for a failed wait.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrumpido"; }
};

}  // namespace upload
