// The print value's decoding: percent escapes, Base64, the JSON carrier.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "protocol/print_value.hpp"

using namespace quenmar;

TEST(PrintValue, DecodesPercentThenBase64) {
  struct Row {
    std::string value, text;
  } rows[] = {
      {"QQ%3D%3D", "A"},
      {"QQ==", "A"},
      {"YcOnw6Nv", "ação"},
      {"Y%51%3D%3D", "a"},       // %51 is 'Q'
      {"Q%%Q==", "A"},           // "%%" is one '%', skipped by Base64
      {"QU%0AJD\r\n", "ABC"},    // line breaks and escapes are skipped
      {"Q+Q==", "A"},            // '+' becomes a blank, which Base64 skips
      {"", ""},
      {"%2F%2F%2F%2F", "\xFF\xFF\xFF"},  // not UTF-8 ...
  };
  for (const auto& r : rows) {
    if (r.value == "%2F%2F%2F%2F")
      EXPECT_EQ(decode_print_value(r.value), "\uFFFD\uFFFD\uFFFD") << "invalid UTF-8 becomes U+FFFD";
    else
      EXPECT_EQ(decode_print_value(r.value), r.text) << r.value;
  }
  EXPECT_EQ(decode_print_value(encode_print_value("Olá, mundo!\r\n€ + / =")), "Olá, mundo!\r\n€ + / =");
}

// The decoder runs both steps in one pass; it must give what the steps give,
// failure texts included.
TEST(PrintValue, OnePassDecodingMatchesTheSteps) {
  const auto outcome = [](const std::function<std::string()>& decode) {
    try {
      return "ok: " + decode();
    } catch (const std::invalid_argument& e) {
      return std::string("erro: ") + e.what();
    }
  };
  std::string every_byte;
  for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
  for (const std::string& value :
       {std::string("QQ%3D%3D"), std::string("Q+Q%2B%2F%3D"), std::string("%%%%QUJD"),
        std::string("w6fDo8O1"), std::string("%C3%A7%E3"), std::string("QQ%"), std::string("QQ%3"),
        std::string("QQ%G1"), std::string("QQ%3G"), std::string("QQ%\xC3\xA7"), std::string("%"),
        std::string("%%"), std::string("%%%"), every_byte,
        percent_encode(base64_encode("Caf\xC3\xA9 \xE2\x82\xAC \xFF\xFE fim\r\n")),
        // Escapes, blanks and skipped characters at each place of a group of four.
        std::string("QUJDREVG%2BR0hJSktM"), std::string("QU%2BJDREVGR0hJSktM"),
        std::string("QUJD+REVG R0hJ\nSktMTU5P"), std::string("QUJDRE=VGR0hJSktMTU5P"),
        std::string("QUJDREVGR0hJSktMTU5%"), base64_encode(every_byte),
        percent_encode(base64_encode(every_byte + every_byte))}) {
    EXPECT_EQ(outcome([&] { return decode_print_value(value); }),
              outcome([&] { return sanitize_utf8(base64_decode(percent_decode(value))); }))
        << value;
  }
}

TEST(PrintValue, MalformedPercentEscapesFail) {
  for (const char* bad : {"QQ%", "QQ%3", "QQ%G1", "QQ%3G", "%"}) {
    EXPECT_THROW(decode_print_value(bad), std::invalid_argument) << bad;
  }
}

TEST(PrintValue, JsonCarrierTakesTheOneStringMember) {
  const auto v = [](const char* s) { return boost::json::parse(s); };
  EXPECT_EQ(json_carrier_value(v(R"({"texto":"QQ%3D%3D"})")), "QQ%3D%3D");
  EXPECT_EQ(json_carrier_value(v(R"({"x":"abc"})")), "abc");  // any key length
  EXPECT_EQ(json_carrier_value(v(R"({"um_nome_longo":"abc"})")), "abc");
  EXPECT_EQ(json_carrier_value(v("{}")), "");
  for (const char* bad : {R"({"a":"1","b":"2"})", R"({"texto":1})", R"({"texto":null})",
                          R"(["QQ=="])", R"("QQ==")", "null"})
    EXPECT_THROW(json_carrier_value(v(bad)), std::invalid_argument) << bad;
}

// For the values clients send, reading the member must give what cutting the
// object's compact text form (from its 11th character, less the last two)
// gives for a five-character key.
TEST(PrintValue, JsonCarrierMatchesTheTextFormCutForFiveCharacterKeys) {
  for (const std::string& text : std::vector<std::string>{"A", "linha 1\r\nlinha 2", "ação € / +", std::string(3000, 'x')}) {
    for (const std::string& value : {encode_print_value(text), base64_encode(text)}) {
      boost::json::object o;
      o["texto"] = value;
      std::string form = boost::json::serialize(o);
      // The form escapes '/' as the carrier's JSON layer does.
      for (std::size_t p = form.find('/'); p != std::string::npos; p = form.find('/', p + 2))
        form.insert(p, "\\");
      const std::string cut = form.substr(10, form.size() - 12);
      EXPECT_EQ(decode_print_value(json_carrier_value(o)), decode_print_value(cut)) << value;
    }
  }
}
