// Tokenizer of the literal reader: Python's expression tokens (numbers in
// every literal form, texts with prefixes and escapes, names, operators),
// with Python's rules for line breaks, comments, continuation lines and
// indentation. Used only by the literal reader (literal*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::literal_detail {

enum class Tok : std::uint8_t { End, Newline, Name, Number, String, Op };

enum class Op : std::uint8_t {
  None,
  LPar, RPar, LSqb, RSqb, LBrace, RBrace,
  Comma, Colon, Dot, Semi,
  Plus, Minus, Star, Slash, Percent, At, Amper, VBar, Caret, Tilde,
  Less, Greater, Assign, EqEq, NotEq, LessEq, GreaterEq, LShift, RShift,
  DoubleStar, DoubleSlash, Ellipsis, Arrow, Walrus, AugAssign,
};

// Names that the grammar treats specially (keywords); Ident for any other.
enum class Kw : std::uint8_t {
  Ident, None, True, False, And, Or, Not, If, Else, Lambda, For, Async, In, Is, Await, Yield,
  From, Other,
};

struct Token {
  Tok type = Tok::End;
  Op op = Op::None;
  Kw kw = Kw::Ident;
  std::size_t pos = 0;  // offset of the token's first character
  std::size_t end = 0;  // offset just past the token

  // Number tokens.
  enum class Num : std::uint8_t { Int, Float, Imag } num = Num::Int;
  std::uint64_t mag = 0;   // Int: the value, when it fits 64 bits
  bool big = false;        // Int: above 2^64 - 1
  double real = 0;         // Float, Imag: the value (Imag: imaginary part)

  // String tokens.
  std::string str;         // decoded text (not for bytes or f-strings)
  bool bytes = false;
  bool fstring = false;
  bool raw = false;
  std::string_view body;   // source between the quotes (f-strings)
  std::size_t body_pos = 0;

  std::string_view text(std::string_view src) const { return src.substr(pos, end - pos); }
};

class Lexer {
 public:
  // `start` skips the blanks and tabs that the reader strips first.
  Lexer(std::string_view src, std::size_t start, int max_depth);

  // Reads the next token into t.
  void next(Token& t);
  // The operator that follows the current position, without consuming it
  // (Op::None when the next token is not an operator or cannot be read).
  Op peek_op();

  std::string_view source() const { return src_; }

  // SyntaxError naming the line and column of position pos.
  [[noreturn]] void error(const std::string& what, std::size_t pos) const;
  [[noreturn]] void indentation_error(std::size_t pos) const;

 private:
  void skip_blank();
  void lex_number(Token& t);
  void lex_name(Token& t);
  void lex_string(Token& t, std::size_t quote_pos);
  void lex_op(Token& t);
  std::size_t digits(std::size_t k, bool (*ok)(char), std::string& out, const char* kind);
  void end_of_number(std::size_t k, const char* kind, bool& stop_at_keyword) const;
  // Decodes the escape at src_[k] (a backslash) of the text body
  // [body_start, body_end) of the token that starts at `start`.
  void decode_escape(Token& t, std::size_t& k, std::size_t start, std::size_t body_start, std::size_t body_end,
                     std::string& out);
  // SyntaxError for a bad escape of a text (Python's unicode-escape codec
  // error, naming the positions first..last_excl - 1) or of bytes.
  [[noreturn]] void escape_error(const Token& t, std::size_t start, std::size_t body_start, std::size_t first,
                                 std::size_t last_excl, const char* what) const;

  std::string_view src_;
  std::size_t i_;
  int level_ = 0;
  int max_depth_;
  bool line_start_ = true;
  std::string scratch_;
};

}  // namespace base::literal_detail
