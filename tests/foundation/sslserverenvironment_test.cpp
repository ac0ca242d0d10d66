/*
 * Tests how the server's Diffie-Hellman parameters are made from a DHKeyValue text: the built-in
 * group, a table of valid and malformed texts, and loading from several threads at once. Hex and
 * Parameter turn numbers inside an OpenSSL key into hex text, so that the group can be compared
 * with OpenSSL's own constant.
 */
#include "foundation/sslserverenvironment.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <future>
#include <string>
#include <vector>

namespace corvalin
{

namespace
{

std::string Hex(const BIGNUM* Number)
{
  // BN_bn2hex allocates the text, so it is copied and then released with OPENSSL_free.
  char* Text = BN_bn2hex(Number);
  std::string Out(Text);
  OPENSSL_free(Text);
  return Out;
}

std::string Parameter(EVP_PKEY* Key, const char* Name)
{
  // Starts null so that OpenSSL allocates the number, which then has to be freed here. A key
  // without the parameter gives an empty string; the first test relies on that to show there is no
  // public key.
  BIGNUM* Value = nullptr;
  if (EVP_PKEY_get_bn_param(Key, Name, &Value) != 1)
    return {};
  std::string Out = Hex(Value);
  BN_free(Value);
  return Out;
}

TEST(SSLServerEnvironment, BuiltInGroupIsRFC3526Group14)
{
  auto Environment = TElSSLServerEnvironment::CreateFromDHKeyValue(BuiltInTLSDHKeyValue());
  ASSERT_NE(Environment, nullptr);
  BIGNUM* Prime = BN_get_rfc3526_prime_2048(nullptr);
  EXPECT_EQ(Parameter(Environment->DHParameters(), OSSL_PKEY_PARAM_FFC_P), Hex(Prime));
  BN_free(Prime);
  // BN_bn2hex writes whole bytes, so the generator 2 reads "02".
  EXPECT_EQ(Parameter(Environment->DHParameters(), OSSL_PKEY_PARAM_FFC_G), "02");
  EXPECT_EQ(Environment->PrimeBits(), 2048);
  // Parameters only: no key pair is built in.
  EXPECT_EQ(Parameter(Environment->DHParameters(), OSSL_PKEY_PARAM_PUB_KEY), "");
}

TEST(SSLServerEnvironment, MalformedGroupsAreRefused)
{
  // P = 23, G = 5 in base64: "Fw==", "BQ==".
  const std::pair<const char*, bool> Cases[] = {
      {"<DHKeyValue><P>Fw==</P><G>BQ==</G></DHKeyValue>", true},
      {"<DHKeyValue><P>Fw==</P><G>BQ==</G><Y>Aw==</Y></DHKeyValue>", true},
      {"<DHKeyValue><G>BQ==</G></DHKeyValue>", false},
      {"<DHKeyValue><P>Fw==</P></DHKeyValue>", false},
      {"<DHKeyValue><P>Fw==<P><G>BQ==</G></DHKeyValue>", false},
      {"<DHKeyValue><P>!!!!</P><G>BQ==</G></DHKeyValue>", false},
      {"<DHKeyValue><P>Fw==</P><G>AQ==</G></DHKeyValue>", false}, // G = 1
      {"<DHKeyValue><P>Fw==</P><G>Fw==</G></DHKeyValue>", false}, // G = P
      {"<DHKeyValue><P>Fg==</P><G>BQ==</G></DHKeyValue>", false}, // even P
      {"", false},
  };
  for (const auto& [Text, Valid] : Cases)
    EXPECT_EQ(TElSSLServerEnvironment::CreateFromDHKeyValue(Text) != nullptr, Valid) << Text;
}

TEST(SSLServerEnvironment, LoadingFromManyThreadsMakesOneEnvironment)
{
  std::vector<std::future<const TElSSLServerEnvironment*>> Loads;
  // launch::async puts each load on a thread of its own; the default policy could defer them all
  // to this thread.
  for (int I = 0; I < 8; ++I)
    Loads.push_back(std::async(std::launch::async,
                               []
                               {
                                 LoadTLSDHParameters();
                                 return TLSServerEnvironment();
                               }));
  const TElSSLServerEnvironment* First = Loads.front().get();
  ASSERT_NE(First, nullptr);
  // Starts at 1 because a future's get may be called only once, and the first was used above.
  for (size_t I = 1; I < Loads.size(); ++I)
    EXPECT_EQ(Loads[I].get(), First);
  LoadTLSDHParameters();
  EXPECT_EQ(TLSServerEnvironment(), First);
}

} // namespace

} // namespace corvalin
