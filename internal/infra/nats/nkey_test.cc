/*
 * Tests the nkey functions from three sides: round trips of fresh seeds, agreement with the NATS
 * client's own signing, and the exact messages for bad input. Verifies is the judge of signatures;
 * it sees only the public key text, the data and the signature, never the seed. Seeds are made
 * anew in each test, so no expectation depends on a fixed key.
 */
#include "internal/infra/nats/nkey.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

namespace nats {
namespace {

// True when `sig` is a good ed25519 signature of `data` by the nkey
// `public_key`, checked by OpenSSL alone.
bool Verifies(const std::string& public_key, const std::string& data,
              const std::string& sig) {
  // A public key that does not decode counts as a failed verification, so the calling test reports
  // it as an ordinary false.
  auto raw = RawPublicKey(public_key);
  if (!raw) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(
          EVP_PKEY_ED25519, nullptr,
          reinterpret_cast<const unsigned char*>(raw->data()), raw->size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  // The null checks must stay in front, as the calls after them use both pointers. Only 1 means a
  // good signature; a mismatch and an error both give something else.
  return key != nullptr && ctx != nullptr &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr,
                              key.get()) == 1 &&
         EVP_DigestVerify(
             ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
             sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
             data.size()) == 1;
}

TEST(NkeyTest, SeedsOfEachTypeGiveKeysOfThatTypeThatVerify) {
  for (char type : {'U', 'A', 'O'}) {
    SCOPED_TRACE(std::string(1, type));
    auto seed = NewSeed(type);
    ASSERT_TRUE(seed) << seed.error().Message();
    // Two prefix bytes, 32 key bytes and 2 CRC bytes, at five bits to a digit.
    EXPECT_EQ(seed->size(), 58u);
    EXPECT_EQ(seed->substr(0, 2), std::string("S") + type);

    auto pub = PublicKeyFromSeed(*seed);
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_EQ(pub->size(), 56u);
    EXPECT_EQ((*pub)[0], type);
    // The content of a seed file, line end and all.
    EXPECT_EQ(PublicKeyFromSeed("  " + *seed + "\n").value_or(""), *pub);

    auto sig = SignWithSeed(*seed, "nonce-1234");
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_TRUE(Verifies(*pub, "nonce-1234", *sig));
    // One changed character must break the signature; this also shows that Verifies does not
    // accept just anything.
    EXPECT_FALSE(Verifies(*pub, "nonce-1235", *sig));
  }
  // Two failed calls would both give "" and so fail this check as well.
  EXPECT_NE(NewSeed('U').value_or(""), NewSeed('U').value_or(""));
}

// The NATS client reads the seed itself when it signs the server's nonce:
// its signature must verify against the public key derived here, and
// ed25519 being deterministic, equal ours byte for byte.
TEST(NkeyTest, ClientLibrarySignatureVerifiesAgainstDerivedKey) {
  auto seed = NewSeed('U');
  ASSERT_TRUE(seed);
  auto pub = PublicKeyFromSeed(*seed);
  ASSERT_TRUE(pub);
  // The library's base32 tables are filled by nats_Open: without it every
  // seed is "invalid seed".
  ASSERT_EQ(nats_Open(-1), NATS_OK);
  const std::string nonce = "pSbK0vVc5yGdBjq8";
  unsigned char* sig = nullptr;
  int len = 0;
  ASSERT_EQ(nats_Sign(seed->c_str(), nonce.c_str(), &sig, &len), NATS_OK)
      << nats_GetLastError(nullptr);
  // Copied by length, because a raw signature may contain zero bytes. The copy must be made before
  // the client's buffer is freed.
  const std::string client_sig(reinterpret_cast<char*>(sig),
                               static_cast<size_t>(len));
  std::free(sig);
  EXPECT_TRUE(Verifies(*pub, nonce, client_sig));
  EXPECT_EQ(SignWithSeed(*seed, nonce).value_or(""), client_sig);
}

TEST(NkeyTest, RefusesWhatIsNotAGoodSeedWithoutQuotingIt) {
  const std::string seed = NewSeed('U').value();
  const std::string pub = PublicKeyFromSeed(seed).value();
  std::string corrupt = seed;
  // Digit 20 holds bits 100 to 104, in bytes 12 and 13 and so past the two prefix bytes. Length
  // and prefix stay good, and only the checksum can catch the change.
  corrupt[20] = corrupt[20] == 'A' ? 'B' : 'A';
  std::string lower = seed;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // A public key decodes to 35 bytes instead of 36, 50 digits give at most 31, and '1' and
  // lower-case letters are outside the alphabet. These cases therefore fail before the checksum is
  // compared and get the general message.
  const Case cases[] = {
      {"empty", "", "not an nkey seed"},
      {"public key in place of a seed", pub, "not an nkey seed"},
      {"one letter changed", corrupt, "nkey seed checksum does not match"},
      {"cut short", seed.substr(0, 50), "not an nkey seed"},
      {"letter outside base32", seed.substr(0, 57) + "1", "not an nkey seed"},
      {"lower case", lower, "not an nkey seed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PublicKeyFromSeed(c.input);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(core::Code::kInvalidArgument));
    EXPECT_EQ(got.error().Message(), c.want);
    auto sig = SignWithSeed(c.input, "x");
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().Message(), c.want);
  }
  EXPECT_FALSE(NewSeed('X'));
  // A seed decodes to one byte more than a public key, so the length check refuses it.
  EXPECT_EQ(RawPublicKey(seed).error().Message(), "not an nkey public key");
}

}  // namespace
}  // namespace nats
