// Runs Debian's /usr/bin/python3 as the reference for Python's own text forms
// and literal reading: a test sends a JSON request and reads a JSON answer.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/value.hpp"

namespace oracle {

inline constexpr const char* kPython = "/usr/bin/python3";

// Runs `script` with the request in a file named by sys.argv[1]; the script
// prints its answer as JSON on standard output. Throws std::runtime_error
// when the interpreter fails.
nlohmann::json run(const std::string& script, const nlohmann::json& request);

// Bytes as lower-case hex and back: texts travel this way so that any byte
// sequence (lone surrogates included) survives JSON.
std::string hex(std::string_view bytes);
std::string unhex(std::string_view hex);

// A Python expression that builds exactly v (reals through float.fromhex,
// texts through their UTF-8 bytes).
std::string py_expr(const base::Value& v);

// Joins texts (used to build Python expressions).
std::string concat(std::initializer_list<std::string_view> parts);

// Python's error kind for an exception of ours, as the table compares them:
// "SyntaxError", "TypeError", "OverflowError", "RecursionError" or
// "ValueError" (which includes the reader's NotALiteralError).
std::string kind_of(const std::exception& e);

// The same grouping inside Python (a function `kind(e)` for scripts).
inline constexpr const char* kPythonKindFunction = R"(
def kind(e):
    for k in (SyntaxError, TypeError, OverflowError, RecursionError, MemoryError, ValueError):
        if isinstance(e, k):
            return k.__name__
    return type(e).__name__
)";

}  // namespace oracle
