#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Json/Json.h"

namespace {

using namespace Platform::Json;

enum class Colour { red, darkBlue };
LUMORA_RAW_ENUM(Colour, {Colour::red, "red"}, {Colour::darkBlue, "dark-blue"})

struct Sample {
  std::string name;
  std::optional<std::int64_t> count;
  Colour colour = Colour::red;

  static Sample fromJson(const Value& v, const CodingPath& p) {
    KeyedReader r(v, p);
    return Sample{r.required<std::string>("name"), r.optionalFirst<std::int64_t>({"count", "legacyCount"}),
                  r.required<Colour>("colour")};
  }
  Value toJson() const {
    return KeyedWriter().required("name", name).optional("count", count).required("colour", colour).take();
  }
  bool operator==(const Sample&) const = default;
};

template <class T>
bool kindOrNone(const Value& v) {
  try {
    decode<T>(v);
    return true;
  } catch (const DecodingError&) {
    return false;
  }
}

DecodingError::Kind kindOf(auto&& fn) {
  try {
    fn();
  } catch (const DecodingError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no decoding error";
  return DecodingError::Kind::dataCorrupted;
}

TEST(JsonIntegers, RefusesWhatNlohmannWouldTruncateOrWrap) {
  struct Case {
    const char* text;
    bool okSigned;
    bool okUnsigned;
    bool okInt32;
  };
  const Case cases[] = {
      {"7", true, true, true},
      {"-1", true, false, true},
      {"1.5", false, false, false},
      {"3.0", true, true, true},
      {"true", false, false, false},
      {"\"7\"", false, false, false},
      {"9223372036854775807", true, true, false},
      {"9223372036854775808", false, true, false},
      {"18446744073709551615", false, true, false},
      {"18446744073709551616", false, false, false},
      {"2147483648", true, true, false},
      {"-2147483649", true, false, false},
      {"1e3", true, true, true},
  };
  for (const auto& c : cases) {
    Value v = parse(c.text);
    EXPECT_EQ(c.okSigned, (kindOrNone<std::int64_t>(v))) << c.text;
    EXPECT_EQ(c.okUnsigned, (kindOrNone<std::uint64_t>(v))) << c.text;
    EXPECT_EQ(c.okInt32, (kindOrNone<std::int32_t>(v))) << c.text;
  }
}

TEST(JsonIntegers, LargeUnsignedRoundTrips) {
  std::uint64_t seed = 18446744073709551615ull;
  std::string text = dump(encode(seed));
  EXPECT_EQ("18446744073709551615", text);
  EXPECT_EQ(seed, decode<std::uint64_t>(parse(text)));
  EXPECT_EQ(9223372036854775808ull, decode<std::uint64_t>(parse("9223372036854775808")));
}

TEST(JsonNumbers, FloatsRefuseBooleansAndNonFiniteWrites) {
  EXPECT_EQ(DecodingError::Kind::typeMismatch, kindOf([] { decode<float>(parse("true")); }));
  EXPECT_EQ(DecodingError::Kind::dataCorrupted, kindOf([] { decode<float>(parse("1e39")); }));
  EXPECT_FLOAT_EQ(2.5f, decode<float>(parse("2.5")));
  EXPECT_DOUBLE_EQ(4.0, decode<double>(parse("4")));
  EXPECT_THROW(encode(std::numeric_limits<double>::quiet_NaN()), EncodingError);
  EXPECT_THROW(encode(std::numeric_limits<float>::infinity()), EncodingError);
  EXPECT_THROW(encode(Platform::Date{-INFINITY}), EncodingError);
}

TEST(JsonKeyed, OptionalAbsentOrNullAndRequiredErrors) {
  Sample s = decode<Sample>(parse(R"({"name":"a","count":null,"colour":"red","extra":1})"));
  EXPECT_EQ(Sample({"a", std::nullopt, Colour::red}), s);
  EXPECT_EQ(R"({"name":"a","colour":"red"})", dump(encode(s)));

  Sample legacy = decode<Sample>(parse(R"({"name":"b","legacyCount":4,"colour":"dark-blue"})"));
  EXPECT_EQ(4, legacy.count);
  EXPECT_EQ(R"({"name":"b","count":4,"colour":"dark-blue"})", dump(encode(legacy)));

  EXPECT_EQ(DecodingError::Kind::keyNotFound, kindOf([] { decode<Sample>(parse(R"({"colour":"red"})")); }));
  EXPECT_EQ(DecodingError::Kind::valueNotFound,
            kindOf([] { decode<Sample>(parse(R"({"name":null,"colour":"red"})")); }));
  EXPECT_EQ(DecodingError::Kind::dataCorrupted,
            kindOf([] { decode<Sample>(parse(R"({"name":"x","colour":"Red"})")); }));
  EXPECT_EQ(DecodingError::Kind::typeMismatch, kindOf([] { decode<Sample>(parse(R"([1])")); }));
  // A present value of the wrong form fails the whole value, even for an optional key.
  EXPECT_EQ(DecodingError::Kind::dataCorrupted,
            kindOf([] { decode<Sample>(parse(R"({"name":"x","count":1.5,"colour":"red"})")); }));
}

TEST(JsonKeyed, ErrorsCarryTheCodingPath) {
  try {
    decode<std::vector<Sample>>(parse(R"([{"name":"a","colour":"red"},{"name":"b","colour":"blue"}])"), "list");
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ("list[1].colour", e.codingPath());
  }
}

TEST(JsonPayloadEnums, RequireExactlyOneKnownCaseKey) {
  const std::string_view cases[] = {"four", "custom"};
  EXPECT_EQ("four", singleCaseKey(parse(R"({"four":{},"other":1})"), {}, cases));
  for (const char* text : {R"({})", R"({"four":{},"custom":{"_0":3}})", R"({"x":{}})"}) {
    try {
      singleCaseKey(parse(text), {}, cases);
      FAIL() << text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(DecodingError::Kind::typeMismatch, e.kind());
      EXPECT_STREQ("Invalid number of keys found, expected one.", e.what());
    }
  }
  EXPECT_EQ(R"({"custom":{"_0":3}})", dump(caseObject("custom", KeyedWriter().required("_0", 3).take())));
}

TEST(JsonText, ParseErrorsAndEnumTables) {
  EXPECT_EQ(DecodingError::Kind::dataCorrupted, kindOf([] { parse("{"); }));
  EXPECT_EQ(DecodingError::Kind::dataCorrupted, kindOf([] { parse(R"({"x":1e400})"); }));
  EXPECT_EQ("dark-blue", rawValue(Colour::darkBlue));
  EXPECT_EQ(Colour::darkBlue, fromRawValue<Colour>("dark-blue"));
  EXPECT_FALSE(fromRawValue<Colour>("Dark-blue"));
  EXPECT_EQ((std::vector<Colour>{Colour::red, Colour::darkBlue}), allCases<Colour>());
  EXPECT_THROW(dump(Value(std::string("\xff"))), EncodingError);
}

TEST(JsonDates, AreSecondsSinceTwoThousandOne) {
  Platform::Date d = Platform::Date::fromUnixTime(978307200.5);
  EXPECT_EQ("0.5", dump(encode(d)));
  EXPECT_EQ(d, decode<Platform::Date>(parse("0.5")));
}

TEST(JsonUUID, UpperCaseOutAnyCaseIn) {
  auto id = decode<Platform::UUID>(parse(R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")"));
  EXPECT_EQ(R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")", dump(encode(id)));
  EXPECT_EQ(DecodingError::Kind::dataCorrupted, kindOf([] { decode<Platform::UUID>(parse(R"("nope")")); }));
}

}  // namespace

namespace {

TEST(JsonNumbers, FloatsAreWrittenShortestAndReadBackExactly) {
  using namespace Platform::Json;
  EXPECT_EQ("0.975", dump(encode(0.975f)));
  for (float f : {0.975f, 1.0f / 3.0f, 5.0403221e-05f, 1e-38f, 3.4028235e38f, -0.0f, 16777217.0f}) {
    EXPECT_EQ(f, decode<float>(parse(dump(encode(f))))) << f;
  }
}

}  // namespace
