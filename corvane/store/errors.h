#pragma once
// Error kinds shared by the stores of this room.
//
//  KeyError        a map-style read or delete of an absent key; what() names
//                  the key.
//  AssertionError  an operation refused a violated precondition (a refused
//                  directory, an unsafe cache key); what() may be empty.
//  TypeError       a value of the wrong kind (a shard key part that is not a
//                  byte string, a stored row of the wrong type).
//  DatabaseError   SQLite reported a failure; what() holds SQLite's message.
#include <stdexcept>
#include <string>

namespace corvane::store {

struct KeyError : std::out_of_range {
  using std::out_of_range::out_of_range;
};

struct AssertionError : std::logic_error {
  AssertionError() : std::logic_error("") {}
  using std::logic_error::logic_error;
};

struct TypeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct DatabaseError : std::runtime_error {
  DatabaseError(const std::string& msg, int code) : std::runtime_error(msg), code(code) {}
  int code;  // SQLite's primary result code
};

}  // namespace corvane::store
