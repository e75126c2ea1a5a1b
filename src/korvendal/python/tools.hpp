// Python functions as MCP tools, and the Python face of a server object.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvendal/python/interpreter.hpp"
#include "platform/mcp/server.hpp"

namespace korvendal::python {

// A tool made from a Python callable: its name (`name` or the callable's
// __name__), parameters from inspect.signature (annotation -> declared type;
// Optional[X] and X | None count as X; no annotation: any), defaults from the
// signature, the declared result type from the return annotation, and the
// docstring (or `description`) as the fallback description. Calling it takes
// the GIL, hands the arguments to the callable and converts its answer; a
// Python exception becomes the base::Error of its kind with Python's message.
// Caller holds the GIL. Variadic parameters or a default without a value
// form raise TypeError.
platform::mcp::ToolSpec tool_from_python(const py::object& fn, const std::optional<std::string>& name,
                                         const std::optional<std::string>& description);

// The server behind a `korvendal.MCPServer` object (TypeError for anything
// else). Caller holds the GIL.
std::shared_ptr<platform::mcp::Server> server_of(py::handle obj);

}  // namespace korvendal::python
