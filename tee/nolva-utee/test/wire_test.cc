/*
 * Checks the byte form of requests, answers and registrations in both directions. A record starts
 * with its variant index, followed by its fields in order; integers are varints with seven bits to
 * a byte, lowest bits first, and text and buffers carry a varint length in front. Encoding is
 * compared with bytes written out by hand, then round trips show that decoding gives the same
 * record back. The remaining tests feed the decoder unusual but accepted forms and malformed
 * input, each with the exact error expected.
 */
#include "nolva_utee/wire.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hex.h"

namespace nolva_utee {
namespace {

using test_support::ascii;
using test_support::hex;
using test_support::operator+;
using P = ParamType;

constexpr std::string_view kUuid = "1d9f033e-0d88-474c-8193-bd54270069c1";

// Four empty parameters of four bytes each: buffer length 0, a = 0, b = 0 and type index 0.
const std::vector<uint8_t> kSixteenZeros(16, 0);

// 128 is the smallest value that needs two varint bytes, 80 01.
Parameter abc_parameter() { return Parameter{ascii("abc"), 128, 0, P::TEE_PARAM_TYPE_MEMREF_INPUT}; }

// The decoding error of bytes as a Record, or none when they decode.
template <class Record>
std::optional<WireError> error_of(const std::vector<uint8_t>& bytes) {
  // Record is named by the caller, so one helper serves the request, answer and registration
  // types.
  auto decoded = Record::decode(bytes);
  if (decoded) return std::nullopt;
  return decoded.error();
}

// Parameter::encode appends to a buffer it is given, so these two helpers supply an empty one.
std::vector<uint8_t> encoded(const Parameter& p) {
  std::vector<uint8_t> out;
  p.encode(out);
  return out;
}

std::vector<uint8_t> encoded(const Parameters& ps) {
  std::vector<uint8_t> out;
  ps.encode(out);
  return out;
}

TEST(WireEncoding, WorkedEncodings) {
  Parameters mixed;
  mixed[0] = abc_parameter();
  // With all 32 bits set this takes the full five varint bytes, FF FF FF FF 0F.
  mixed[3].b = 0xFFFFFFFF;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> expected;
  };
  // For example, 300 has the low seven bits 0x2C, sent as AC with the continuation bit, and then
  // 300 >> 7 = 2, giving AC 02. 0x3FFF is the largest value that fits in two bytes (FF 7F), and
  // 0x4000 the first that needs three (80 80 01).
  const Case cases[] = {
      {"open answer", TeeResponse{TeeResponse::OpenSession{1, 0}}.encode(), hex("00 01 00")},
      {"close answer not found", TeeResponse{TeeResponse::CloseSession{0xFFFF0008}}.encode(),
       hex("01 88 80 FC FF 0F")},
      {"close request 300", TeeRequest{TeeRequest::CloseSession{300}}.encode(), hex("01 AC 02")},
      {"empty parameter", encoded(Parameter{}), hex("00 00 00 00")},
      {"four empty parameters", encoded(Parameters{}), kSixteenZeros},
      {"invoke request", TeeRequest{TeeRequest::InvokeCommand{1, 0, {}}}.encode(),
       hex("02 01 00") + kSixteenZeros},
      {"memref parameter", encoded(abc_parameter()), hex("03 61 62 63 80 01 00 04")},
      {"128-byte buffer", encoded(Parameter{std::vector<uint8_t>(128, 7), 0, 0, {}}),
       hex("80 01") + std::vector<uint8_t>(128, 7) + hex("00 00 00")},
      {"invoke answer: parameters, then status", TeeResponse{TeeResponse::InvokeCommand{mixed, 6}}.encode(),
       hex("02 03 61 62 63 80 01 00 04  00 00 00 00  00 00 00 00  00 00 FF FF FF FF 0F 00  06")},
      {"open request", TeeRequest{TeeRequest::OpenSession{"ab", 0x3FFF, {}}}.encode(),
       hex("00 02 61 62 FF 7F") + kSixteenZeros},
      {"reserved request", TeeRequest{TeeRequest::Reserved{0x4000}}.encode(), hex("03 80 80 01")},
      {"reserved answer", TeeResponse{TeeResponse::Reserved{7}}.encode(), hex("03 07")},
      {"registration", TARequest{TARequest::Register{std::string(kUuid)}}.encode(),
       hex("00 24") + ascii(kUuid)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
  // One byte of index, one of length (0x24 = 36) and 36 characters of text.
  EXPECT_EQ(TARequest{TARequest::Register{std::string(kUuid)}}.encode().size(), 38u);
}

TEST(WireEncoding, EncodingsDecodeToTheSameRecord) {
  // Slot 3 stays at its defaults; slot 2 has 300 bytes, so its length takes two varint bytes.
  Parameters ps;
  ps[0] = abc_parameter();
  ps[1] = Parameter{{}, 0xFFFFFFFF, 1, P::TEE_PARAM_TYPE_VALUE_INOUT};
  ps[2] = Parameter{std::vector<uint8_t>(300, 0xEE), 2, 3, P::TEE_PARAM_TYPE_MEMREF_INOUT};
  const TeeRequest requests[] = {
      {TeeRequest::OpenSession{std::string(kUuid), 9, ps}},
      {TeeRequest::CloseSession{0xFFFFFFFF}},
      {TeeRequest::InvokeCommand{2, 0x80, ps}},
      {TeeRequest::Reserved{0}},
  };
  for (const TeeRequest& r : requests) {
    auto back = TeeRequest::decode(r.encode());
    ASSERT_TRUE(back.ok()) << r.v.index();
    EXPECT_EQ(*back, r) << r.v.index();
  }
  const TeeResponse responses[] = {
      {TeeResponse::OpenSession{1, 0}},
      {TeeResponse::CloseSession{0xFFFF0008}},
      {TeeResponse::InvokeCommand{ps, 0xFFFF0006}},
      {TeeResponse::Reserved{5}},
  };
  for (const TeeResponse& r : responses) {
    auto back = TeeResponse::decode(r.encode());
    ASSERT_TRUE(back.ok()) << r.v.index();
    EXPECT_EQ(*back, r) << r.v.index();
  }
  const TARequest registration{TARequest::Register{std::string(kUuid)}};
  EXPECT_EQ(*TARequest::decode(registration.encode()), registration);
}

TEST(WireDecoding, AcceptedForms) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    TeeRequest expected;
  };
  // A varint need not be in its shortest form: 80 00 is 0 in two bytes. Lengths are 64-bit and may
  // take ten bytes, while 32-bit fields may take five. Bytes after a complete record are ignored.
  const Case cases[] = {
      {"longer-than-needed zero", hex("01 80 00"), {TeeRequest::CloseSession{0}}},
      {"five-byte maximum", hex("01 FF FF FF FF 0F"), {TeeRequest::CloseSession{0xFFFFFFFF}}},
      {"reserved with its value", hex("03 2A"), {TeeRequest::Reserved{42}}},
      {"trailing bytes ignored", hex("01 AC 02 99 FF FF"), {TeeRequest::CloseSession{300}}},
      {"ten-byte length form of 0", hex("00 80 80 80 80 80 80 80 80 80 00 00") + kSixteenZeros,
       {TeeRequest::OpenSession{"", 0, {}}}},
      {"uuid is any text", hex("00 03 61 62 63 05") + kSixteenZeros, {TeeRequest::OpenSession{"abc", 5, {}}}},
  };
  for (const Case& c : cases) {
    auto decoded = TeeRequest::decode(c.bytes);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << to_string(decoded.error());
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
  // The registration is complete after 38 bytes; the three that follow must not disturb it.
  auto registration = TARequest::decode(hex("00 24") + ascii(kUuid) + hex("00 01 02"));
  ASSERT_TRUE(registration.ok());
  EXPECT_EQ(std::get<TARequest::Register>(registration->v).uuid, kUuid);
}

TEST(WireDecoding, ParamTypeWireIndices) {
  // The position in this array is the index on the wire, which is not the same as the enumerator's
  // value.
  const P by_index[] = {P::TEE_PARAM_TYPE_NONE,         P::TEE_PARAM_TYPE_VALUE_INPUT,
                        P::TEE_PARAM_TYPE_VALUE_OUTPUT, P::TEE_PARAM_TYPE_VALUE_INOUT,
                        P::TEE_PARAM_TYPE_MEMREF_INPUT, P::TEE_PARAM_TYPE_MEMREF_OUTPUT,
                        P::TEE_PARAM_TYPE_MEMREF_INOUT};
  for (uint8_t index = 0; index < 7; ++index) {
    // An otherwise empty parameter, so the last byte alone decides the type.
    const std::vector<uint8_t> bytes = {0x00, 0x00, 0x00, index};
    WireReader in(bytes);
    auto p = Parameter::decode(in);
    ASSERT_TRUE(p.ok()) << int(index);
    EXPECT_EQ(p->param_type, by_index[index]) << int(index);
    EXPECT_EQ(encoded(*p), bytes) << int(index);
  }
  // The two numberings part at index 4, whose value is 5, so neither can be cast to the other.
  EXPECT_EQ(static_cast<uint32_t>(by_index[4]), 5u);
}

TEST(WireDecoding, Errors) {
  // An open request up to the end of its uuid; the case using it adds one more field and then
  // stops before the parameters.
  const auto uuid_prefix = hex("00 24") + ascii(kUuid);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    WireError expected;
  };
  // Four varint bytes carry 28 bits, so a fifth may hold four more, up to 0x0F; 0x10 would be bit
  // 32. Nine bytes carry 63 bits, so a tenth may be 01 but not 02. A length that is well formed
  // but larger than what is left, even 2^64-1, is UnexpectedEnd and not BadVarint. Nine zero bytes
  // make two whole parameters and one byte of the third.
  const Case cases[] = {
      {"empty input", {}, WireError::UnexpectedEnd},
      {"index 4", hex("04"), WireError::UnknownVariant},
      {"index above one byte", hex("80 01"), WireError::UnknownVariant},
      {"fifth byte 0x10", hex("01 FF FF FF FF 10"), WireError::BadVarint},
      {"fifth byte 0xFF", hex("01 FF FF FF FF FF"), WireError::BadVarint},
      {"fifth byte with continuation", hex("01 80 80 80 80 80"), WireError::BadVarint},
      {"varint cut after four bytes", hex("01 FF FF FF FF"), WireError::UnexpectedEnd},
      {"missing field", hex("02 01"), WireError::UnexpectedEnd},
      {"text length 10, 9 bytes left", hex("00 0A") + ascii("123456789"), WireError::UnexpectedEnd},
      {"text not utf-8", hex("00 02 C3 28 00") + kSixteenZeros, WireError::BadUtf8},
      {"param type index 7", hex("02 01 00 00 00 00 07"), WireError::UnknownVariant},
      {"length tenth byte 0x02", hex("02 01 00 FF FF FF FF FF FF FF FF FF 02"), WireError::BadVarint},
      {"length 2^64-1 announced", hex("02 01 00 FF FF FF FF FF FF FF FF FF 01"), WireError::UnexpectedEnd},
      {"length 2^32 announced", hex("02 01 00 80 80 80 80 10 00"), WireError::UnexpectedEnd},
      {"third parameter cut", hex("02 01 00") + std::vector<uint8_t>(9, 0), WireError::UnexpectedEnd},
      {"open without parameters", uuid_prefix + hex("00"), WireError::UnexpectedEnd},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<TeeRequest>(c.bytes), c.expected) << c.name;
}

TEST(WireDecoding, RegistrationAndAnswerErrors) {
  // The rows hold the error and not the bytes, because they decode different record types.
  struct Case {
    std::string name;
    std::optional<WireError> error;
    WireError expected;
  };
  const Case cases[] = {
      {"registration empty", error_of<TARequest>({}), WireError::UnexpectedEnd},
      {"registration index 1", error_of<TARequest>(hex("01 24") + ascii(kUuid)), WireError::UnknownVariant},
      {"registration cut at 20 characters", error_of<TARequest>(hex("00 24") + ascii(kUuid.substr(0, 20))),
       WireError::UnexpectedEnd},
      {"registration not utf-8", error_of<TARequest>(hex("00 02 C3 28")), WireError::BadUtf8},
      {"answer empty", error_of<TeeResponse>({}), WireError::UnexpectedEnd},
      {"answer index 4", error_of<TeeResponse>(hex("04 00")), WireError::UnknownVariant},
      {"invoke answer without status", error_of<TeeResponse>(hex("02") + kSixteenZeros),
       WireError::UnexpectedEnd},
  };
  // If a row decodes after all, its error is nullopt, which equals no WireError, and the check
  // fails.
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(WireDecoding, ErrorTexts) {
  EXPECT_EQ(to_string(WireError::UnexpectedEnd), "Hit the end of buffer, expected more data");
  EXPECT_EQ(to_string(WireError::BadUtf8), "Tried to parse invalid utf-8");
  // These two texts are not fixed; they only have to be non-empty and stay on one line.
  for (WireError e : {WireError::BadVarint, WireError::UnknownVariant}) {
    EXPECT_FALSE(to_string(e).empty());
    EXPECT_EQ(to_string(e).find('\n'), std::string_view::npos);
  }
}

TEST(WireDecoding, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The valid rows include the last code point of the three-byte form and the last of all,
  // U+10FFFF. The invalid ones cover cut sequences, overlong forms, a surrogate and values above
  // that limit.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},              // U+00E9
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xEF\xBF\xBF", true},          // U+FFFF
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC3\x28", false},             // bad continuation
      {"\xC3", false},                 // cut
      {"\x80", false},                 // lone continuation
      {"\xC0\x80", false},             // overlong NUL
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", false},     // overlong
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // PrintToString escapes the bytes, so a failing row can be read even when it is not valid
    // text.
    EXPECT_EQ(is_valid_utf8({data, c.bytes.size()}), c.valid) << ::testing::PrintToString(c.bytes);
  }
}

TEST(ParamTypes, WordFromTheFourTypes) {
  // Each type takes four bits, the first parameter lowest: 5 | 5 << 4 | 6 << 8 | 0 << 12 = 0x655.
  static_assert(TEE_PARAM_TYPES(P::TEE_PARAM_TYPE_MEMREF_INPUT, P::TEE_PARAM_TYPE_MEMREF_INPUT,
                                P::TEE_PARAM_TYPE_MEMREF_OUTPUT, P::TEE_PARAM_TYPE_NONE) == 0x00000655);
  Parameters ps;
  ps[0].param_type = P::TEE_PARAM_TYPE_VALUE_INPUT;
  ps[1].param_type = P::TEE_PARAM_TYPE_MEMREF_INOUT;
  ps[3].param_type = P::TEE_PARAM_TYPE_VALUE_OUTPUT;
  // 1 | 7 << 4 | 0 << 8 | 2 << 12 = 0x2071; slot 2 was left at its default and gives the zero
  // digit.
  EXPECT_EQ(ps.param_types(), 0x2071u);
}

}  // namespace
}  // namespace nolva_utee
