// The code page table checked against the C library's own CP858 converter.
#include "printer/escpos/cp858.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>

#include "printer/escpos/ticket.hpp"
#include "support/hex.hpp"

namespace kurlo::printer {
namespace {

// Encodes one code point as UTF-8 by range: one byte below 0x80, two below 0x800, three below
// 0x10000, else four. For U+00F1, 0xC0 | (0xF1 >> 6) gives C3 and 0x80 | (0xF1 & 0x3F) gives B1.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// iconv's answer for one character, or nothing when CP858 lacks it.
class Iconv {
 public:
  // iconv_open answers (iconv_t)-1 when the pair of encodings is unknown; ok() and the destructor
  // test for that value, so a failed open is never closed.
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  std::optional<std::string> convert(std::string in) {
    // Null arguments reset the descriptor's shift state, so nothing left from an earlier character
    // affects this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char out[16];
    char* ip = in.data();
    char* op = out;
    size_t il = in.size(), ol = sizeof out;
    // Any failed conversion, such as a character CP858 cannot represent, answers nothing;
    // otherwise the result is the bytes written up to op.
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
    return std::string(out, op);
  }

 private:
  iconv_t cd_;
};

TEST(Cp858, EveryUpperByteMatchesTheSystemConverter) {
  Iconv decode("UTF-8", "CP858");
  ASSERT_TRUE(decode.ok()) << "this C library has no CP858 converter";
  for (int b = 0x80; b <= 0xFF; ++b) {
    auto text = decode.convert(std::string(1, static_cast<char>(b)));
    ASSERT_TRUE(text) << b;
    // The table covers only the upper half, so byte b sits at index b - 0x80.
    EXPECT_EQ(utf8(kCp858UpperHalf[b - 0x80]), *text) << "byte " << std::hex << b;
    auto encoded = encode_cp858(*text);
    ASSERT_EQ(encoded.size(), 1u);
    EXPECT_EQ(encoded[0], b);
  }
}

TEST(Cp858, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  Iconv encode("CP858", "UTF-8");
  ASSERT_TRUE(encode.ok());
  int checked = 0;
  // Covers the 12160 code points from 0x80 to 0x2FFF: encode_cp858 must agree with iconv where
  // iconv has a byte and give '?' (0x3F) everywhere else.
  for (char32_t c = 0x80; c < 0x3000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    auto expected = encode.convert(utf8(c));
    auto got = encode_cp858(utf8(c));
    // Mapped or not, each character becomes exactly one byte.
    ASSERT_EQ(got.size(), 1u);
    if (expected) {
      EXPECT_EQ(std::string(1, static_cast<char>(got[0])), *expected) << std::hex << static_cast<unsigned>(c);
    } else {
      EXPECT_EQ(got[0], 0x3F) << std::hex << static_cast<unsigned>(c);
      ++checked;
    }
  }
  // Guards that the unmapped branch really ran for nearly the whole range.
  EXPECT_GT(checked, 10000);
}

TEST(Cp858, OneBytePerCharacter) {
  EXPECT_EQ(test::to_hex(encode_cp858("Añó €")), "41 A4 A2 20 D5");
  EXPECT_EQ(test::to_hex(encode_cp858("✓")), "3F");
  // A code point above 0xFFFF gives one '?', not one per UTF-8 byte.
  EXPECT_EQ(test::to_hex(encode_cp858("😀x")), "3F 78");
  // The length argument keeps the leading NUL from ending the string; control bytes pass through
  // unchanged.
  EXPECT_EQ(test::to_hex(encode_cp858(std::string("\x00\x1b\x7f", 3))), "00 1B 7F");
  EXPECT_EQ(test::to_hex(encode_cp858("")), "");
}

// Input that is not valid UTF-8 yields a '?' for each bad byte, and reading resumes at the next
// byte.
TEST(Cp858, MalformedUtf8CountsOneQuestionMarkPerByte) {
  EXPECT_EQ(test::to_hex(encode_cp858("\xC3")), "3F");
  EXPECT_EQ(test::to_hex(encode_cp858("\xC0\x80")), "3F 3F");  // overlong NUL
  // The literal is split so the hex escape stops at FF; otherwise the a would be read as another
  // hex digit of it.
  EXPECT_EQ(test::to_hex(encode_cp858("\xFF"
                                      "a")),
            "3F 61");
}

TEST(SevenBitBytes, ClearsTheTopBitOfEachUtf8Byte) {
  // ñ is C3 B1 in UTF-8 and clearing bit 7 gives 43 31; € (E2 82 AC) likewise becomes 62 02 2C.
  EXPECT_EQ(test::to_hex(seven_bit_bytes("ñ")), "43 31");
  EXPECT_EQ(test::to_hex(seven_bit_bytes("A€")), "41 62 02 2C");
}

}  // namespace
}  // namespace kurlo::printer
