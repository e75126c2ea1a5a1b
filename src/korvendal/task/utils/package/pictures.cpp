/*
 * Prints two stored text pictures. Each is kept as Base64 text of XZ-compressed data. picture_text
 * decodes the Base64 with base64_decode and decompresses the bytes with liblzma in xz_decompress;
 * splash and Peppa print the resulting text.
 */
#include "korvendal/task/utils/package/pictures.hpp"

#include <lzma.h>

#include <array>
#include <cstdint>
#include <memory>

#include "base/errors.hpp"
#include "base/output.hpp"

namespace korvendal::utils {

namespace {

// The pictures: UTF-8 text, XZ-compressed, Base64-encoded, laid out in
// indented lines (characters outside the Base64 alphabet are skipped).
constexpr const char* SPLASH = R"(
    /Td6WFoAAATm1rRGAgAhAQAAAAA3J5fW4AHxAMhdABBoE8Qbi1vdH3nZo9OL4S3hnTSH0N1YAQn6b9XUi1zGfvOLuGN6u2ELT7q1
    08JlTuw6bZdaloMgCXrl/bpK4XJdvrzNrtrE35G/J4Ihqd3bVM3W0MC/AbYWWgkQzuIHHZuw08l/+TUJUzFXGL1Pa/O2bHNxnGcB
    Ulkli4R0G4Ef+VTda3gWQlOIrEghIhkS4YQlWTYyVpzEnIxXx/wqQnCHNsfJKmHGKdVqW2RMbDNOupU9f/Gk2Ra+r8HK1rJ6jrJ+
    V5X2O+bgAJB3S7QN4pXuAAHkAfIDAACMxMldscRn+wIAAAAABFla
    )";

constexpr const char* PEPPA = R"(
    /Td6WFoAAATm1rRGAgAhAQAAAAA3J5fW4ADYAGpdABBqhwWiR0XipBuNdyTSeyIUhkVfSI
    N5oKgyzWATs9HID+Uddu+38vSBdHei4Ov6DDaiNdtXiKswH85hCfAS9O/SZFQ8Vl7+eqQ+
    /WoQr7y/mfGIaNsmB9xYiHMbtLd3fMASrS+33yiPsAAAAADvMQZjte+oowABhgHZAQAAjJ
    ZCbLHEZ/sCAAAAAARZWg==
    )";

// Gives the value 0..63 of a Base64 character, or -1 for anything outside the alphabet, such as
// spaces and newlines.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    // The first "=" ends decoding, and anything after it is ignored.
    if (c == '=') break;
    int v = sextet(c);
    if (v < 0) continue;
    // Each character adds six bits, and a byte comes out once eight are held. bits stays below 8
    // after each step and the mask keeps only the completed byte, so high bits pushed out of acc
    // are never read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // After n characters, 6n mod 8 bits are left over. That is 6 when n is one more than a multiple
  // of 4: 5 characters give 3 bytes and 6 leftover bits, which no padded ending produces.
  if (bits >= 6) throw base::ValueError("Incorrect padding");
  return out;
}

std::string xz_decompress(std::string_view data) {
  struct Stream {
    lzma_stream s = LZMA_STREAM_INIT;
    // lzma_end runs on every exit, the throws included.
    ~Stream() { lzma_end(&s); }
  } st;
  // UINT64_MAX sets no memory limit, and with flags 0 only the .xz format is accepted.
  if (lzma_stream_decoder(&st.s, UINT64_MAX, 0) != LZMA_OK) {
    throw base::RuntimeError("cannot start the XZ decoder");
  }
  st.s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  st.s.avail_in = data.size();
  std::string out;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    st.s.next_out = buf.data();
    st.s.avail_out = buf.size();
    // LZMA_FINISH because all input was given at once; each pass fills at most one 4096-byte
    // buffer.
    lzma_ret r = lzma_code(&st.s, LZMA_FINISH);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - st.s.avail_out);
    // LZMA_OK means more output is pending, so the loop runs again; any other code, such as a
    // truncated stream, is an error.
    if (r == LZMA_STREAM_END) return out;
    if (r != LZMA_OK) throw base::Error("Compressed data is corrupt (XZ error " + std::to_string(r) + ")");
  }
}

std::string picture_text(std::string_view stored) {
  return xz_decompress(base64_decode(stored));
}

void splash() { base::print(picture_text(SPLASH)); }

void Peppa() { base::print(picture_text(PEPPA)); }

}  // namespace korvendal::utils
