#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/crypto.hpp"

using namespace korv;
using crypto::Padding;

namespace {

std::string unhex(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or("");
}

}  // namespace

TEST(Crypto, Sha256KnownAnswers) {
  // FIPS 180-2 examples.
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::sha256_hex(c.input), c.digest);
    EXPECT_EQ(crypto::sha256(c.input), unhex(c.digest));
    // The same digest when the bytes arrive in uneven pieces.
    crypto::Sha256 pieces;
    for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
      pieces.update(std::string_view(c.input).substr(at, step));
    EXPECT_EQ(pieces.finish_hex(), c.digest);
  }
}

TEST(Crypto, HmacKnownAnswers) {
  // RFC 2202 (SHA-1) and RFC 4231 (SHA-256).
  struct Case {
    std::string key;
    std::string message;
    const char* sha1;
  };
  const std::vector<Case> sha1_cases = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : sha1_cases) EXPECT_EQ(crypto::hex_encode(crypto::hmac_sha1(c.key, c.message)), c.sha1);
  EXPECT_EQ(crypto::hex_encode(crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64EncodesRfc4648Vectors) {
  struct Case {
    std::string bytes;
    const char* padded;
  };
  const std::vector<Case> cases = {{"", ""},          {"f", "Zg=="},        {"fo", "Zm8="},    {"foo", "Zm9v"},
                                   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string unpadded = c.padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(crypto::base64_encode(c.bytes), c.padded);
    EXPECT_EQ(crypto::base64_encode(c.bytes, Padding::Forbidden), unpadded);
    EXPECT_EQ(crypto::base64_decode(c.padded).value(), c.bytes);
    EXPECT_EQ(crypto::base64_decode(unpadded, Padding::Forbidden).value(), c.bytes);
    EXPECT_EQ(crypto::base64_decode(c.padded, Padding::Optional).value(), c.bytes);
    EXPECT_EQ(crypto::base64_decode(unpadded, Padding::Optional).value(), c.bytes);
    EXPECT_EQ(crypto::base64url_decode(crypto::base64url_encode(c.bytes)).value(), c.bytes);
  }
  // The two alphabets differ in their last two characters only.
  const std::string edge = "\xfb\xff\xbf";
  EXPECT_EQ(crypto::base64_encode(edge), "+/+/");
  EXPECT_EQ(crypto::base64url_encode(edge), "-_-_");
  EXPECT_EQ(crypto::base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(crypto::base64url_encode("\xfb\xff", Padding::Required), "-_8=");

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(all)).value(), all);
  EXPECT_EQ(crypto::base64url_decode(crypto::base64url_encode(all)).value(), all);
}

TEST(Crypto, Base64DecodingIsStrict) {
  struct Case {
    const char* text;
    bool url;
    Padding padding;
  };
  const std::vector<Case> rejected = {
      {"Zg", false, Padding::Required},       // padding missing
      {"Zg==", true, Padding::Forbidden},     // padding where none is allowed
      {"Zg=", false, Padding::Optional},      // incomplete padding
      {"Zh==", false, Padding::Required},     // non-zero bits after the last byte
      {"Zm9=", false, Padding::Required},     // same, one byte short
      {"Zh", true, Padding::Forbidden},
      {"Z", true, Padding::Forbidden},        // impossible length
      {"Zm9v\n", false, Padding::Required},   // white space
      {"Zm 9v", false, Padding::Optional},
      {"Zg==Zg==", false, Padding::Required}, // padding inside
      {"-_8", false, Padding::Forbidden},     // URL-safe characters in the standard alphabet
      {"+/8", true, Padding::Forbidden},      // and the other way round
      {"Zm9v!", true, Padding::Forbidden},
      {"=", false, Padding::Optional},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.text);
    auto decoded = c.url ? crypto::base64url_decode(c.text, c.padding) : crypto::base64_decode(c.text, c.padding);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().starts_with("invalid base64")) << decoded.error();
  }
}

TEST(Crypto, HexRoundTripsAndRejectsBadText) {
  EXPECT_EQ(crypto::hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(crypto::hex_decode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(crypto::hex_decode("").value(), "");
  for (const char* bad : {"abc", "zz", "0x00", " 0a"}) EXPECT_FALSE(crypto::hex_decode(bad)) << bad;
}

TEST(Crypto, ConstantTimeEqualComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},          {"token", "token", true}, {"token", "tokem", false}, {"token", "token2", false},
      {"token", "", false},    {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Crypto, Ed25519VerifiesRfc8032Vectors) {
  struct Case {
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const std::vector<Case> cases = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
       "5141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
       "0d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
       "27beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    const std::string key = unhex(c.public_key);
    const std::string message = unhex(c.message);
    const std::string signature = unhex(c.signature);
    EXPECT_EQ(crypto::ed25519_verify(key, message, signature).value(), true);

    std::string tampered_message = message + "x";
    EXPECT_EQ(crypto::ed25519_verify(key, tampered_message, signature).value(), false);
    std::string tampered_signature = signature;
    tampered_signature[10] ^= 0x01;
    EXPECT_EQ(crypto::ed25519_verify(key, message, tampered_signature).value(), false);
    std::string other_key = key;
    other_key[0] ^= 0x01;
    auto with_other_key = crypto::ed25519_verify(other_key, message, signature);
    EXPECT_FALSE(with_other_key && *with_other_key);
  }
  const std::string key = unhex(cases[0].public_key);
  EXPECT_FALSE(crypto::ed25519_verify(key.substr(1), "", std::string(64, '\0')));
  EXPECT_FALSE(crypto::ed25519_verify(key, "", std::string(63, '\0')));
}

TEST(Crypto, RandomBytesHaveTheAskedLengthAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto bytes = crypto::random_bytes(32);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(*bytes);
  }
  EXPECT_EQ(seen.size(), 8u);
  auto token = crypto::random_hex(24).value();
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(crypto::random_bytes(0).value(), "");
}
