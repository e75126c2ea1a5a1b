// Device commands: what a code-assembly hook hands the instruments.
//
// A command list is a plain ordered list of writes and reads; its order is
// part of the result. A write's value is whatever the addressed property
// takes: a number, a text, a mapping (an AD channel's coefficient record) or
// a waveform (a handle of the pulse library, or its expression text).
// The instruments answer READ(A) in the raw data under "READ." + A.
//
// `to_json` writes a list for golden files: one command per line, waveforms as
// their expression text, non-finite reals as the texts "nan", "inf", "-inf",
// complex numbers as [re, im].
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/value.hpp"

namespace platform::vuzave {

struct WRITE {
  std::string address;
  base::Value value;
  friend bool operator==(const WRITE&, const WRITE&) = default;
};

struct READ {
  std::string address;
  friend bool operator==(const READ&, const READ&) = default;
};

using DeviceCommand = std::variant<WRITE, READ>;
using CommandList = std::vector<DeviceCommand>;

// The address that a command names.
const std::string& address_of(const DeviceCommand& c);
// ("WRITE", address, value) or ("READ", address).
base::Value to_value(const DeviceCommand& c);
base::Value to_value(const CommandList& list);

// JSON form of one value as the dump writes it.
std::string value_to_json(const base::Value& v);
// "[\n  [\"WRITE\", address, value],\n  [\"READ\", address]\n]\n"; "[]\n" when empty.
std::string to_json(const CommandList& list);

}  // namespace platform::vuzave
