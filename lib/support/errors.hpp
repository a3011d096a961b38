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

// A file could not be opened, examined, read or written; the text names the path and the
// platform's reason.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered with an ERROR packet in the middle of a transfer or its close; the text is
// the server's, already made printable.
class ServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A verifying sender's close got no confirmation: the server may not hold the file.
class UnconfirmedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A receiving half refuses the file it was receiving (it does not match the sender's claim, the
// two ends lost step, it could not be kept); the text is the reason sent to the sender.
class TransferRejected : public std::runtime_error {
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
