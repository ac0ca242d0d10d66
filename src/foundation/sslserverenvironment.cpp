/*
 * Holds one process-wide Diffie-Hellman group for TLS servers. A small tagged text is cut into two
 * base64 numbers, which OpenSSL turns into a parameters-only key object. The built-in text goes
 * through the same path inside a function-local static, and LoadTLSDHParameters publishes the
 * result through an atomic pointer. Readers get nullptr until that call has run, so it must come
 * before the first use of the group.
 */
#include "foundation/sslserverenvironment.h"

#include "foundation/base64.h"
#include "foundation/log.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <string>

namespace corvalin
{

namespace
{

constexpr std::string_view CBuiltInGroup =
    "<DHKeyValue><P>"
    "///////////JD9qiIWjCNMTGYouA3BzRKQJOCIpnzHQCC76mOxObIlFKCHmONATd75UZs806QxswKwpt8l8UN0/"
    "hNW1tUcJF5IW1dmJefsb0TELp"
    "pjftawv/"
    "XLb0Brft7jhr+"
    "1qJn6WunyQRfEsf5kkoZlHs5Fs9wgB8uKFjvwWY2kg2HFXTmmkWP6j9JM9fg2VdI9yjrZYcYvNWIIVSu57VKQdwlpZtZw"
    "w1Tkq8mATxdGwIyhghfDKQXkYuNs474553LBgOhgObJ4Oi7Aeij7XFXfBvTFLJ3ivL9pVYFxg5lUl86pVq5RXSJhiY+"
    "gUQFXKOWoqsqmj////////"
    "//w=="
    "</P><G>Ag==</G></DHKeyValue>";

using TBIGNUMPtr = std::unique_ptr<BIGNUM, TOpenSSLDeleter<BN_free>>;
using TParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, TOpenSSLDeleter<OSSL_PARAM_BLD_free>>;
using TParamsPtr = std::unique_ptr<OSSL_PARAM, TOpenSSLDeleter<OSSL_PARAM_free>>;

// The base64 content of <Tag>...</Tag> as a number; nullptr when absent.
TBIGNUMPtr ChildNumber(std::string_view Text, std::string_view Tag)
{
  // Tags are matched literally, so an opening tag with attributes or inner spaces counts as
  // absent.
  std::string Open = "<" + std::string(Tag) + ">";
  std::string Close = "</" + std::string(Tag) + ">";
  size_t Start = Text.find(Open);
  if (Start == std::string_view::npos)
    return nullptr;
  Start += Open.size();
  size_t End = Text.find(Close, Start);
  if (End == std::string_view::npos)
    return nullptr;
  std::string Bytes = Base64DecodeStr(std::string(Text.substr(Start, End - Start)));
  if (Bytes.empty())
    return nullptr;
  // BN_bin2bn reads the bytes as big-endian: 01 00 gives 256.
  return TBIGNUMPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(Bytes.data()),
                              static_cast<int>(Bytes.size()), nullptr));
}

// Does not own the environment; the static in BuiltInEnvironment does. The release store pairs
// with the acquire loads, so a thread that sees the pointer also sees the finished object.
std::atomic<const TElSSLServerEnvironment*> GLoaded{nullptr};

// A function-local static, made once even when threads race for it; made
// after the library has initialised, so it is freed before the library's own
// clean-up at exit.
const TElSSLServerEnvironment* BuiltInEnvironment()
{
  // A failed creation is kept as well: the lambda does not run again, so the message is logged
  // once and later calls return nullptr.
  static const std::unique_ptr<TElSSLServerEnvironment> Environment = []
  {
    auto Created = TElSSLServerEnvironment::CreateFromDHKeyValue(CBuiltInGroup);
    if (!Created)
      Log(lsCritical, "TLS: the built-in Diffie-Hellman group could not be loaded");
    return Created;
  }();
  return Environment.get();
}

} // namespace

std::unique_ptr<TElSSLServerEnvironment> TElSSLServerEnvironment::CreateFromDHKeyValue(std::string_view Text)
{
  TBIGNUMPtr P = ChildNumber(Text, "P");
  TBIGNUMPtr G = ChildNumber(Text, "G");
  // A generator must lie strictly between 1 and P - 1.
  if (!P || !G || BN_is_odd(P.get()) != 1 || BN_cmp(G.get(), BN_value_one()) <= 0 ||
      BN_cmp(G.get(), P.get()) >= 0)
    return nullptr;
  // The builder refers to P and G until OSSL_PARAM_BLD_to_param runs, so both must stay alive up
  // to that call.
  TParamBuildPtr Build(OSSL_PARAM_BLD_new());
  if (!Build || OSSL_PARAM_BLD_push_BN(Build.get(), OSSL_PKEY_PARAM_FFC_P, P.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(Build.get(), OSSL_PKEY_PARAM_FFC_G, G.get()) != 1)
    return nullptr;
  TParamsPtr Params(OSSL_PARAM_BLD_to_param(Build.get()));
  TEVPPKeyCtxPtr Context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* Raw = nullptr;
  if (!Params || !Context || EVP_PKEY_fromdata_init(Context.get()) != 1 ||
      EVP_PKEY_fromdata(Context.get(), &Raw, EVP_PKEY_KEY_PARAMETERS, Params.get()) != 1)
    return nullptr;
  // The new object takes over Raw. The constructor is private, which rules out std::make_unique
  // here.
  return std::unique_ptr<TElSSLServerEnvironment>(new TElSSLServerEnvironment(TEVPPKeyPtr(Raw)));
}

int32_t TElSSLServerEnvironment::PrimeBits() const
{
  return EVP_PKEY_get_bits(FParameters.get());
}

std::string_view BuiltInTLSDHKeyValue()
{
  return CBuiltInGroup;
}

void LoadTLSDHParameters()
{
  // Only a shortcut: threads that pass it together all store the same pointer.
  if (GLoaded.load(std::memory_order_acquire))
    return;
  GLoaded.store(BuiltInEnvironment(), std::memory_order_release);
}

const TElSSLServerEnvironment* TLSServerEnvironment()
{
  return GLoaded.load(std::memory_order_acquire);
}

} // namespace corvalin
