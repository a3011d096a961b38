// Turning the terminal's interrupt (and, for the server, SIGTERM) into a way out of any wait.
//
// Once armed, a handler records the signal and writes one byte to a self-pipe. Every blocking
// wait polls that pipe beside its socket and checks the record before it blocks, so a signal
// that lands between the check and the wait still ends the wait at once: no window is lost.
#pragma once

#include <csignal>
#include <initializer_list>

namespace upload::interrupt {

// Installs the handler for `signals` (SIGINT by default) and clears any earlier record.
// Throws std::system_error if the self-pipe cannot be made.
void arm(std::initializer_list<int> signals = {SIGINT});

// Restores the default disposition of the armed signals; the record stays readable.
void disarm() noexcept;

// True once an armed signal has arrived.
bool raised() noexcept;

// The number of the signal that arrived, or 0.
int raised_signal() noexcept;

// Read end of the self-pipe, to poll beside a socket; -1 when nothing was armed.
int wake_fd() noexcept;

// Throws upload::Interrupted if an armed signal has arrived.
void throw_if_raised();

// Records an interrupt as the handler would (for a thread that must stop the others).
void raise_for_shutdown() noexcept;

}  // namespace upload::interrupt
