// Workflow files: the declarative form in which the workflow framework reads
// workflow and template files. They are data, never executed as code.
//
// A file is a sequence of statements, one per line (a statement whose
// brackets are still open goes on over the next lines), with blank lines and
// "#" comments between them:
//   NAME = LITERAL                  a value (the literal reader's notation)
//   NAME = VAR(LITERAL)             a template variable and its default
//   NAME = builtin('dotted.name')   a system function (builtins.hpp)
// NAME is an identifier. Anything else is a SyntaxError
// "<file>, line <n>: <what is wrong>".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "platform/vedez/workflow.hpp"

namespace platform::vedez {

struct Statement {
  enum class Kind { Literal, Var, Builtin };
  int first_line = 0;  // 1-based
  int last_line = 0;
  std::string name;
  Kind kind = Kind::Literal;
  // The literal, the variable's default, or the builtin's dotted name.
  base::Value value;
};

std::vector<Statement> parse_workflow(std::string_view text, std::string_view file);

// A new module `module_name` whose `__file__` is `file`, with the statements
// of `text` run in order. A template variable takes the value that `inject`
// holds under its name whenever it holds one (falsy values too), else its
// default. Errors name the file and line; nothing is entered in the module
// table here.
std::shared_ptr<Module> exec_workflow(std::string_view text, const std::string& module_name,
                                      const std::string& file, const base::Dict* inject = nullptr);

}  // namespace platform::vedez
