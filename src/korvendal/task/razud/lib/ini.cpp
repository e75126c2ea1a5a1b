/*
 * Parses INI text into sections of options and answers lookups with "%(name)s" substitution, with
 * the error wording and rules of Python's INI reader. `read_string` splits the text into lines and
 * adds each option to its section, or to the DEFAULT section held apart in `defaults_`. `files_`
 * keeps the name of each source so later errors can point at file and line. `generation_` is
 * bumped on every read, so a duplicate is caught only within one read and a later read replaces
 * earlier options in place. `get` looks in the named section, then in the defaults, and
 * `interpolate` expands references from the same two places.
 */
#include "korvendal/task/razud/lib/ini.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "base/pystr.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace korvendal::ini {

namespace {

// What an error may quote of a line or a value: nothing of a password. An
// option whose name contains "password" (in any case) keeps its value out of
// every message, and so does a line that mentions one.
constexpr const char* kHidden = "<hidden>";

// Matches case-insensitively through `lower`, so "DB_Password" and "PASSWORD" both count.
bool mentions_password(std::string_view text) {
  return lower(text).find("password") != std::string::npos;
}

// Hides the text when the caller marks it secret or when the text itself mentions a password;
// otherwise quotes it as Python's repr would.
std::string quoted(std::string_view text, bool secret) {
  return secret || mentions_password(text) ? kHidden : base::repr_text(text);
}

// Width of the indentation of a line, in characters (as Python counts).
std::size_t indent_of(std::string_view line) {
  // Counts characters, not bytes, so a multi-byte whitespace character counts once; for example, a
  // tab and two spaces before "x" give 3.
  const std::size_t bytes = line.size() - base::pystr::lstrip(line).size();
  return bytes == 0 ? 0 : base::utf8::length(line.substr(0, bytes));
}

// A line number written at least two wide, right-aligned.
std::string pad2(std::size_t line) {
  // For example, 3 becomes " 3" and 12 stays "12", matching the "[line  3]" form used in messages.
  std::string n = std::to_string(line);
  if (n.size() < 2) n.insert(0, 2 - n.size(), ' ');
  return n;
}

// "While reading from 'file' [line  3]: " as Python's INI reader words it.
std::string where(const std::string& file, std::size_t line) {
  return "While reading from " + base::repr_text(file) + " [line " + pad2(line) + "]: ";
}

// "\r\n" and a lone "\r" become "\n", as Python's universal newlines do.
std::string normalise_line_ends(std::string_view text) {
  // For example, "a\r\nb\rc" becomes "a\nb\nc"; each "\r" yields one "\n", and a following "\n" is
  // swallowed.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// --- case mapping -----------------------------------------------------------

// Simple case mapping of the Latin, Greek and Cyrillic blocks; other code
// points are kept.
long simple_upper(long c) {
  // ASCII is handled first, since `map_case` also calls this for every single-byte character.
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if (c == 0xb5) return 0x39c;
  if ((c >= 0xe0 && c <= 0xfe && c != 0xf7)) return c - 32;
  if (c == 0xff) return 0x178;
  // In this block capitals and small letters alternate in pairs; in the sub-ranges marked
  // `odd_upper` the capital is the odd code point, elsewhere the even one. For example, 0x101 maps
  // to 0x100.
  if (c >= 0x100 && c <= 0x17f && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17f) {
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
    if (odd_upper) return (c % 2 == 0) ? c - 1 : c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  if (c == 0x17f) return 'S';
  if (c == 0x131) return 'I';
  if (c >= 0x3b1 && c <= 0x3c9 && c != 0x3c2) return c - 32;
  if (c == 0x3c2) return 0x3a3;
  if (c >= 0x430 && c <= 0x44f) return c - 32;
  if (c >= 0x450 && c <= 0x45f) return c - 80;
  return c;
}

long simple_lower(long c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if (c == 0x178) return 0xff;
  if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 32;
  // Mirrors the pairing in `simple_upper`: outside the `odd_upper` sub-ranges an even code point
  // gains one, so 0x100 maps to 0x101.
  if (c >= 0x100 && c <= 0x17f && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17f) {
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) return c + 32;
  if (c >= 0x410 && c <= 0x42f) return c + 32;
  if (c >= 0x400 && c <= 0x40f) return c + 80;
  return c;
}

// `Map` needs two call forms: one returning the mapped value of an ASCII byte, and one appending
// the mapping of a decoded code point to `out`, which may expand it to several characters.
template <class Map>
std::string map_case(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(map(static_cast<long>(b))));
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    // A zero length means the bytes at `i` are not valid UTF-8; that single byte is then copied
    // and decoding resumes at the next one.
    const std::size_t len = base::utf8::decode(text, i, cp);
    if (len == 0) {
      out.push_back(text[i++]);  // not UTF-8: kept as it is
      continue;
    }
    i += len;
    map(static_cast<long>(cp), out);
  }
  return out;
}

}  // namespace

std::string lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Text that is all ASCII skips decoding: only A to Z change, each by 32.
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  // Only the two-argument form sees non-ASCII code points, so that is where the one-to-three-byte
  // expansion is handled.
  struct {
    long operator()(long c) const { return simple_lower(c); }
    void operator()(long c, std::string& out) const {
      if (c == 0x130) {  // capital I with dot above: "i" + combining dot
        out += "i\xcc\x87";
        return;
      }
      base::utf8::append(out, static_cast<std::uint32_t>(simple_lower(c)));
    }
  } m;
  return map_case(text, m);
}

std::string upper(std::string_view text) {
  struct {
    long operator()(long c) const { return simple_upper(c); }
    void operator()(long c, std::string& out) const {
      // These code points have no single capital and expand to several letters; any other goes
      // through `simple_upper`.
      static const std::pair<long, const char*> special[] = {
          {0xdf, "SS"}, {0xfb00, "FF"}, {0xfb01, "FI"}, {0xfb02, "FL"},
          {0xfb03, "FFI"}, {0xfb04, "FFL"}, {0xfb05, "ST"}, {0xfb06, "ST"},
          {0x149, "\xca\xbcN"}};
      for (const auto& [cp, text] : special) {
        if (cp == c) {
          out += text;
          return;
        }
      }
      base::utf8::append(out, static_cast<std::uint32_t>(simple_upper(c)));
    }
  } m;
  return map_case(text, m);
}

// --- store ------------------------------------------------------------------

std::size_t Store::name_hash(std::string_view name) { return std::hash<std::string_view>()(name); }

// Compares the stored hash before the name, so most mismatches cost no string comparison; options
// are scanned in insertion order.
const Store::Option* Store::Section::find(std::string_view name, std::size_t hash) const {
  for (const auto& o : options) {
    if (o.hash == hash && o.name == name) return &o;
  }
  return nullptr;
}

Store::Option* Store::Section::find(std::string_view name, std::size_t hash) {
  for (auto& o : options) {
    if (o.hash == hash && o.name == name) return &o;
  }
  return nullptr;
}

// DEFAULT is never created in `sections_`, and an existing section is kept as it is, because
// try_emplace does not replace.
void Store::add_section(const std::string& name) {
  if (name == DEFAULT_SECTION) return;
  sections_.try_emplace(name);
}

bool Store::has_section(const std::string& name) const { return sections_.count(name) != 0; }

// DEFAULT resolves to `defaults_`; an unknown name gives null.
const Store::Section* Store::section(const std::string& name) const {
  if (name == DEFAULT_SECTION) return &defaults_;
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

void Store::read_string(std::string_view text, const std::string& file_name) {
  // Universal line ends: "\r\n" and "\r" count as "\n".
  std::string storage;
  if (text.find('\r') != std::string_view::npos) {
    storage = normalise_line_ends(text);
    text = storage;
  }
  // Index of this source in `files_`, stored in each option so interpolation errors can name its
  // file.
  const std::uint32_t file = static_cast<std::uint32_t>(files_.size());
  files_.push_back(file_name);
  // Sections and options stamped with this value were seen in this read; earlier stamps belong to
  // earlier reads and may be overwritten.
  const std::uint32_t generation = ++generation_;

  Section* cursect = nullptr;
  std::string sectname;
  Option* opt = nullptr;  // the option that continuation lines extend
  std::size_t indent_level = 0;
  std::string bogus;  // lines that are neither header, option nor comment
  std::vector<Section*> touched;

  std::size_t lineno = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nl = text.find('\n', start);
    // `end` includes the newline, so `line` keeps it; the strip below removes it again. A last
    // line without a newline runs to the end of the text.
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;
    ++lineno;

    const std::string_view value = base::pystr::strip(line);
    const bool comment = !value.empty() && (value[0] == '#' || value[0] == ';');
    // A blank line only matters while an option is open; the '\n' it adds survives only if a
    // continuation line follows, since trailing newlines are stripped after the loop.
    if (value.empty() || comment) {
      // A blank line inside a value is kept (trailing ones are dropped when
      // the value is finished); comment lines are skipped.
      if (!comment && cursect && opt) opt->value.push_back('\n');
      continue;
    }
    const std::size_t cur_indent = indent_of(line);

    // A line indented deeper than the line that opened the current option continues its value,
    // joined by '\n' and stripped; for example, "a = 1" then "  2" gives "1\n2".
    if (cursect && opt && !opt->name.empty() && cur_indent > indent_level) {
      opt->value.push_back('\n');
      opt->value += value;
      continue;
    }
    // Continuation is measured from the indent of the last header or option line, not from column
    // zero.
    indent_level = cur_indent;

    std::size_t close = value.rfind(']');
    // The name runs from after '[' to the last ']', so "[a] x" opens "a"; "[]" has its ']' at
    // index 1 and is not a header.
    if (value[0] == '[' && close != std::string_view::npos && close >= 2) {
      sectname.assign(value.substr(1, close - 1));
      if (sectname == DEFAULT_SECTION) {
        cursect = &defaults_;
      } else if (auto it = sections_.find(sectname); it != sections_.end()) {
        // A section met again in the same read is an error, but one filled by an earlier read is
        // reopened and extended; DEFAULT is never checked, so it may be opened twice.
        if (it->second.generation == generation) {
          throw DuplicateSectionError(where(file_name, lineno) + "section " +
                                      base::repr_text(sectname) + " already exists");
        }
        cursect = &it->second;
      } else {
        cursect = &sections_[sectname];
      }
      cursect->generation = generation;
      touched.push_back(cursect);
      opt = nullptr;
      continue;
    }
    // Any non-blank, non-comment line before the first header aborts the read at once, unlike the
    // malformed lines below, which are collected.
    if (!cursect) {
      throw MissingSectionHeaderError("File contains no section headers.\nfile: " +
                                      base::repr_text(file_name) + ", line: " +
                                      std::to_string(lineno) + "\n" + quoted(line, false));
    }
    // The first '=' or ':' splits name from value, so "a:b=c" has name "a" and value "b=c".
    std::size_t delim = 0;
    while (delim < value.size() && value[delim] != '=' && value[delim] != ':') ++delim;
    if (delim == value.size()) {
      // Perhaps a continuation of the option before it, so it may hold
      // part of that option's value.
      const bool after_secret = opt && mentions_password(opt->name);
      bogus += "\n\t[line " + pad2(lineno) + "]: " + quoted(line, after_secret);
      continue;
    }
    // Names are stored lowercased and right-stripped, and `get` lowercases its argument the same
    // way, so lookups ignore case.
    std::string name = lower(base::pystr::rstrip(value.substr(0, delim)));
    if (name.empty()) bogus += "\n\t[line " + pad2(lineno) + "]: " + quoted(line, false);
    const std::size_t hash = name_hash(name);
    Option* old = cursect->find(name, hash);
    // An option seen before in this read of the same section (DEFAULT may
    // be opened twice) is a duplicate.
    if (old && old->generation == generation) {
      // Only an option stamped in this read is a duplicate; one from an earlier read is replaced
      // below, keeping its position in the section.
      throw DuplicateOptionError(where(file_name, lineno) + "option " + base::repr_text(name) +
                                 " in section " + base::repr_text(sectname) + " already exists");
    }
    Option fresh{std::move(name), hash, std::string(base::pystr::strip(value.substr(delim + 1))),
                 static_cast<std::uint32_t>(lineno), file, generation};
    if (old) {
      *old = std::move(fresh);
      opt = old;
    } else {
      cursect->options.push_back(std::move(fresh));
      opt = &cursect->options.back();
    }
  }

  // Trailing blank lines and blanks of continued values are dropped.
  for (Section* s : touched) {
    for (auto& o : s->options) {
      if (o.generation != generation) continue;
      o.value.resize(base::pystr::rstrip(o.value).size());
    }
  }
  // Malformed lines are reported together and only after the whole text is read, so the valid
  // options of this read stay stored.
  if (!bogus.empty()) {
    throw ParsingError("Source contains parsing errors: " + base::repr_text(file_name) + bogus);
  }
}

// Yields nothing when the path cannot be opened, is a directory, or fails mid-read; `read_file`
// then reports false and stores nothing.
std::optional<std::string> Store::file_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  std::size_t got = 0;
  // The extra byte beyond st_size lets the final read return 0 without growing the buffer; other
  // files start at 8192 bytes and double.
  text.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 8192);
  for (;;) {
    if (got == text.size()) text.resize(got * 2);
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

bool Store::read_file(const std::string& path) {
  const auto text = file_text(path);
  if (!text) return false;
  read_string(*text, path);
  return true;
}

// The section's own option wins; otherwise the DEFAULT option of that name, which is also what an
// unknown section falls back to.
const Store::Option* Store::lookup(const std::string& section_name, std::string_view option) const {
  const std::size_t hash = name_hash(option);
  if (const Section* s = section(section_name)) {
    if (const Option* o = s->find(option, hash)) return o;
  }
  return defaults_.find(option, hash);
}

std::optional<std::string> Store::get_raw(const std::string& section_name,
                                          std::string_view option) const {
  // An unknown section yields no value rather than an error; DEFAULT always counts as present.
  if (section_name != DEFAULT_SECTION && !section(section_name)) return std::nullopt;
  const Option* o = lookup(section_name, lower(option));
  if (!o) return std::nullopt;
  return o->value;
}

std::optional<std::string> Store::get(const std::string& section_name,
                                      std::string_view option) const {
  if (section_name != DEFAULT_SECTION && !section(section_name)) return std::nullopt;
  const Option* o = lookup(section_name, lower(option));
  if (!o) return std::nullopt;
  // A value without '%' is returned unexpanded, with no syntax check.
  if (o->value.find('%') == std::string::npos) return o->value;
  std::string out;
  interpolate(section_name, *o, *o, o->value, out, 1);
  return out;
}

// Expands `rest` into `out`; `top` is the option being fetched and names every error, while
// `current` is the option whose text `rest` is. Each nested reference adds one to `depth`,
// starting from 1.
void Store::interpolate(const std::string& section_name, const Option& top, const Option& current,
                        std::string_view rest, std::string& out, int depth) const {
  const std::string prefix = where(files_[top.file], top.line);
  // `rest` is part of the value of `current` (top itself, or an option that
  // top refers to).
  const bool secret = mentions_password(top.name) || mentions_password(current.name);
  auto raw_value = [&] { return quoted(top.value, mentions_password(top.name)); };
  if (depth > MAX_INTERPOLATION_DEPTH) {
    throw InterpolationDepthError(
        prefix + "Recursion limit exceeded in value substitution: option " +
        base::repr_text(top.name) + " in section " + base::repr_text(section_name) +
        " contains an interpolation key which cannot be substituted in " +
        std::to_string(MAX_INTERPOLATION_DEPTH) + " steps. Raw value: " + raw_value());
  }
  // For example, with home = "/u" the value "%(home)s/bin%%" expands to "/u/bin%".
  while (!rest.empty()) {
    std::size_t p = rest.find('%');
    if (p == std::string_view::npos) {
      out += rest;
      return;
    }
    out += rest.substr(0, p);
    rest.remove_prefix(p);
    char c = rest.size() > 1 ? rest[1] : '\0';
    if (c == '%') {
      out.push_back('%');
      rest.remove_prefix(2);
    } else if (c == '(') {
      // A reference needs a non-empty name between "%(" and ")" followed by 's'; "%()s", "%(a)"
      // and "%(a)x" are all rejected.
      std::size_t close = rest.find(')', 2);
      if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
          rest[close + 1] != 's') {
        throw InterpolationSyntaxError(prefix + "bad interpolation variable reference " +
                                       quoted(rest, secret) + " (option " +
                                       base::repr_text(top.name) + " in section " +
                                       base::repr_text(section_name) + ")");
      }
      // The name is lowercased and looked up in the fetched section, then in the defaults,
      // whatever section the referring option came from.
      std::string var = lower(rest.substr(2, close - 2));
      rest.remove_prefix(close + 2);
      const Option* ref = lookup(section_name, var);
      if (!ref) {
        throw InterpolationMissingOptionError(
            prefix + "Bad value substitution: option " + base::repr_text(top.name) +
            " in section " + base::repr_text(section_name) + " contains an interpolation key " +
            base::repr_text(var) + " which is not a valid option name. Raw value: " +
            raw_value());
      }
      // A referenced value that holds '%' is expanded recursively into the same output, so a
      // reference cycle ends only at the depth limit.
      if (ref->value.find('%') != std::string::npos) {
        interpolate(section_name, top, *ref, ref->value, out, depth + 1);
      } else {
        out += ref->value;
      }
    } else {
      throw InterpolationSyntaxError(prefix + "'%' must be followed by '%' or '(', found: " +
                                     quoted(rest, secret) + " (option " +
                                     base::repr_text(top.name) + " in section " +
                                     base::repr_text(section_name) + ")");
    }
  }
}

}  // namespace korvendal::ini
