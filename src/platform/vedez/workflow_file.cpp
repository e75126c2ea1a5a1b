/*
 * Parses declarative workflow text into statements and runs them into a new Module.
 * `logical_lines` splits the text into statements, using a BracketScanner to join physical lines
 * while a bracket or a triple-quoted text stays open. `parse_workflow` checks each statement for
 * an identifier and a single '=', sorts it by a `VAR(` or `builtin(` prefix of its right side, and
 * reads the literal through `base::literal_eval`. `exec_workflow` then sets the attributes in
 * statement order, putting injected values in place of template defaults and binding builtins to
 * the module. Every error names the file and the first line of its statement.
 */
#include "platform/vedez/workflow_file.hpp"

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "platform/vedez/builtins.hpp"

namespace platform::vedez {

namespace {

using base::Value;

// One statement: its physical lines joined by '\n', with the 1-based numbers of its first and last
// line.
struct Logical {
  int first_line;
  int last_line;
  std::string text;
};

// Tracks the brackets still open at the end of a line, skipping texts and
// comments. Triple-quoted texts may span lines.
class BracketScanner {
 public:
  // Inside a text, a backslash skips the next character. A single quote mark closes a one-quote
  // text, while a triple text needs all three. Outside texts, '#' ends the scan, and closing
  // brackets never take the depth below zero.
  void scan(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote_ != 0) {
        if (c == '\\') {
          ++i;
        } else if (c == quote_) {
          if (!triple_) {
            quote_ = 0;
          } else if (line.substr(i, 3) == std::string(3, quote_)) {
            quote_ = 0;
            i += 2;
          }
        }
        continue;
      }
      if (c == '#') break;
      if (c == '\'' || c == '"') {
        quote_ = c;
        triple_ = line.substr(i, 3) == std::string(3, c);
        if (triple_) i += 2;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth_;
      } else if ((c == ')' || c == ']' || c == '}') && depth_ > 0) {
        --depth_;
      }
    }
    if (quote_ != 0 && !triple_) quote_ = 0;  // an unclosed text ends with its line
  }
  // True means the statement goes on over the next physical line.
  bool open() const { return depth_ > 0 || quote_ != 0; }

 private:
  int depth_ = 0;
  char quote_ = 0;
  bool triple_ = false;
};

// Trims ASCII whitespace from both ends; an all-blank view gives the empty view.
std::string_view strip(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\f\v");
  return s.substr(b, e - b + 1);
}

std::vector<Logical> logical_lines(std::string_view text) {
  std::vector<Logical> out;
  BracketScanner scanner;
  bool continuing = false;
  int line_no = 0;
  std::size_t pos = 0;
  // `<=` lets a last line without a trailing newline be read; after a trailing newline the final
  // empty line is read and skipped.
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++line_no;
    if (continuing) {
      out.back().text += '\n';
      out.back().text += line;
      out.back().last_line = line_no;
      scanner.scan(line);
      continuing = scanner.open();
    } else {
      const std::string_view s = strip(line);
      // Only a line that is blank or starts with '#' is dropped when no statement is open. The
      // kept text keeps its indentation, which `parse_workflow` strips.
      if (!s.empty() && s[0] != '#') {
        out.push_back({line_no, line_no, std::string(line)});
        scanner = BracketScanner();
        scanner.scan(line);
        continuing = scanner.open();
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

[[noreturn]] void syntax(std::string_view file, int line, const std::string& what) {
  throw base::SyntaxError(std::string(file) + ", line " + std::to_string(line) + ": " + what);
}

// Length of the identifier at the start of s (0 when none).
std::size_t identifier_length(std::string_view s) {
  // Bytes below 0x80 are taken as code points as they stand; others are decoded as UTF-8, and a
  // zero decode length stops the scan. For example, "name = 1" gives 4.
  std::size_t i = 0;
  bool first = true;
  while (i < s.size()) {
    std::uint32_t cp = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (cp >= 0x80) {
      len = base::utf8::decode(s, i, cp);
      if (len == 0) break;
    }
    if (!(first ? base::unicode::id_start(cp) : base::unicode::id_continue(cp))) break;
    first = false;
    i += len;
  }
  return i;
}

// Reads a literal for a statement, naming file and line on failure.
Value read_literal(std::string_view text, std::string_view file, int line) {
  // The literal reader's SyntaxError and ValueError are caught before the general base::Error, and
  // each comes back as a SyntaxError naming file and line.
  try {
    return base::literal_eval(text);
  } catch (const base::SyntaxError& e) {
    syntax(file, line, "invalid literal: " + std::string(e.what()));
  } catch (const base::ValueError& e) {
    syntax(file, line, "not a literal: " + std::string(e.what()));
  } catch (const base::Error& e) {
    syntax(file, line, e.formatted());
  }
}

// The argument of `CALL(...)`: the text after "CALL(" read as a
// parenthesised literal, so that a comment may follow the closing bracket.
Value call_argument(std::string_view rest, std::string_view file, int line, const char* call) {
  // Rejects an empty call such as "VAR()" before the literal reader sees it.
  if (strip(rest).starts_with(")")) {
    syntax(file, line, std::string(call) + "() needs one literal argument");
  }
  // For example, the rest "1) # default" becomes "(1) # default" for the literal reader.
  std::string text = "(";
  text += rest;
  return read_literal(text, file, line);
}

}  // namespace

std::vector<Statement> parse_workflow(std::string_view text, std::string_view file) {
  std::vector<Statement> out;
  for (const auto& logical : logical_lines(text)) {
    const std::string_view s = strip(logical.text);
    const std::size_t n = identifier_length(s);
    std::size_t i = n;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Needs a name, then spaces or tabs only, then a lone '='. So "x=1" passes, while "x == 1" and
    // "= 1" raise.
    if (n == 0 || i >= s.size() || s[i] != '=' || (i + 1 < s.size() && s[i + 1] == '=')) {
      syntax(file, logical.first_line, "expected NAME = LITERAL, NAME = VAR(LITERAL) or NAME = builtin('dotted.name')");
    }
    Statement st;
    st.first_line = logical.first_line;
    st.last_line = logical.last_line;
    st.name = std::string(s.substr(0, n));
    const std::string_view rhs = strip(s.substr(i + 1));
    if (rhs.empty()) syntax(file, logical.first_line, "nothing after '='");
    // The prefixes must match exactly, so "VAR (1)" with a space is read as a plain literal.
    if (rhs.starts_with("VAR(")) {
      st.kind = Statement::Kind::Var;
      st.value = call_argument(rhs.substr(4), file, logical.first_line, "VAR");
    } else if (rhs.starts_with("builtin(")) {
      st.kind = Statement::Kind::Builtin;
      st.value = call_argument(rhs.substr(8), file, logical.first_line, "builtin");
      // A builtin must name a non-empty text, for example builtin('a.b').
      if (!st.value.is_text() || st.value.as_text().empty()) {
        syntax(file, logical.first_line, "builtin() takes the dotted name of a system function as a text");
      }
    } else {
      st.kind = Statement::Kind::Literal;
      st.value = read_literal(rhs, file, logical.first_line);
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::shared_ptr<Module> exec_workflow(std::string_view text, const std::string& module_name, const std::string& file,
                                      const base::Dict* inject) {
  // The whole text is parsed first, so a syntax error anywhere raises before any module is built
  // or any builtin is bound.
  const auto statements = parse_workflow(text, file);
  auto module = std::make_shared<Module>(module_name, file);
  for (const auto& st : statements) {
    switch (st.kind) {
      case Statement::Kind::Literal:
        // A later statement of the same name sets the attribute again.
        module->set(st.name, st.value);
        break;
      case Statement::Kind::Var: {
        // The injected value wins whenever `inject` has the name, even when the value is falsy.
        const Value* injected = inject ? inject->find(Value(st.name)) : nullptr;
        module->set(st.name, injected ? *injected : st.value);
        module->add_template_variable(st.name);
        break;
      }
      case Statement::Kind::Builtin:
        try {
          // Only ImportError gets the file and line prefix; any other error from binding passes
          // through unchanged.
          module->set(st.name, bind_builtin(st.value.as_text(), module));
        } catch (const base::ImportError& e) {
          throw base::ImportError(file + ", line " + std::to_string(st.first_line) + ": " + e.what());
        }
        break;
    }
  }
  return module;
}

}  // namespace platform::vedez
