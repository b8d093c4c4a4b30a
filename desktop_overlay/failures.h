#pragma once

#include <stdexcept>
#include <string>

namespace pelmora {

// The three kinds of failure used across the program. Messages are fixed texts for the
// user or name an operation and an error code; none ever carries the private link, its
// key or decrypted bytes.

// Bad input or bad stored data.
class InvalidValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed operating-system or file operation.
class SystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A system failure whose text is for the user: it names what the system lacks and what to do
// (a secret store that does not answer, say).
class UnavailableError : public SystemError {
public:
    using SystemError::SystemError;
};

// An argument of the wrong kind: a programming error.
class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace pelmora
