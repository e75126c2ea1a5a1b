#include "korvendal/task/razud/lib/pickle.hpp"

#include <cstdint>
#include <cstring>

#include "korvendal/task/razud/lib/pickle_detail.hpp"

namespace korvendal::pickle {

namespace detail {

// Valid UTF-8, encoded surrogates allowed (Python's "surrogatepass").
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    if ((*p >> 5) == 6) {
      len = 2;
      cp = *p & 0x1f;
    } else if ((*p >> 4) == 14) {
      len = 3;
      cp = *p & 0x0f;
    } else if ((*p >> 3) == 30) {
      len = 4;
      cp = *p & 0x07;
    } else {
      return false;
    }
    if (end - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] >> 6) != 2) return false;
      cp = (cp << 6) | (p[k] & 0x3f);
    }
    static constexpr std::uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_of[len] || cp > 0x10ffff) return false;
    p += len;
  }
  return true;
}

[[noreturn]] void fail(const std::string& why) { throw DecodeError("cannot decode: " + why); }

const char* refused_name(unsigned char op) {
  switch (op) {
    case 'c': return "GLOBAL";
    case 0x93: return "STACK_GLOBAL";
    case 'R': return "REDUCE";
    case 'b': return "BUILD";
    case 'i': return "INST";
    case 'o': return "OBJ";
    case 0x81: return "NEWOBJ";
    case 0x92: return "NEWOBJ_EX";
    case 'P': return "PERSID";
    case 'Q': return "BINPERSID";
    case 0x82: return "EXT1";
    case 0x83: return "EXT2";
    case 0x84: return "EXT4";
    case 'S': return "STRING";
    case 'T': return "BINSTRING";
    case 'U': return "SHORT_BINSTRING";
    case 'B': return "BINBYTES";
    case 'C': return "SHORT_BINBYTES";
    case 0x8e: return "BINBYTES8";
    case 0x96: return "BYTEARRAY8";
    case 0x97: return "NEXT_BUFFER";
    case 0x98: return "READONLY_BUFFER";
    case 0x8f: return "EMPTY_SET";
    case 0x90: return "ADDITEMS";
    case 0x91: return "FROZENSET";
    case 'V': return "UNICODE";
    default: return nullptr;
  }
}

}  // namespace detail

void dumps_to(std::string& out, const base::Value& value) {
  detail::Writer w(out);
  w.begin();
  w.save(value);
  w.end();
}

std::string dumps(const base::Value& value) {
  std::string out;
  dumps_to(out, value);
  return out;
}

base::Value loads(std::string_view data) {
  try {
    return detail::load_direct(data);
  } catch (const detail::SharedContainer&) {
    return detail::load_graph(data);
  }
}

}  // namespace korvendal::pickle
