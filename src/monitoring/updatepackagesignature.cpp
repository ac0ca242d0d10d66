/*
 * Decides whether a package manifest and payload were signed by one of a set of public keys. The
 * keys come from PEM text, usually through LoadFile, which turns a read failure into an empty set.
 * UpdateSignatureMessage builds the signed bytes and Verify tries the keys on them, so an empty
 * set refuses all signatures.
 */
#include "monitoring/updatepackagesignature.h"

#include "foundation/programpaths.h"
#include "foundation/textfile.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <exception>

namespace corvalin
{

namespace
{

constexpr char Domain[] = "corvalin update package signature 1\n";
constexpr char SignatureName[] = "signature";

bool IsSignatureLine(const std::string& Line)
{
  // The name must be exactly nine characters before the first "="; a line without "=" gives npos
  // and fails here too. Setting bit 0x20 folds upper case to lower, so "SIGNATURE=x" matches,
  // while "Signature =x" has its "=" at 10 and stays part of the signed message.
  const size_t Equals = Line.find('=');
  if (Equals != sizeof SignatureName - 1)
    return false;
  for (size_t I = 0; I < Equals; ++I)
    if ((Line[I] | 0x20) != SignatureName[I])
      return false;
  return true;
}

// Ed25519 and Ed448 sign the message itself; the others sign a digest.
bool SignsRawMessage(EVP_PKEY* Key)
{
  return EVP_PKEY_is_a(Key, "ED25519") || EVP_PKEY_is_a(Key, "ED448");
}

} // namespace

std::string DefaultUpdateKeysFile()
{
  return ProgramDirectory() + "update-keys.pem";
}

TUpdateSigningKeys TUpdateSigningKeys::FromPEM(const std::string& Text, std::string* Error)
{
  TUpdateSigningKeys Keys;
  TBIOPtr Input(BIO_new_mem_buf(Text.data(), static_cast<int>(Text.size())));
  if (!Input)
    return Keys;
  for (;;)
  {
    EVP_PKEY* Key = PEM_read_bio_PUBKEY(Input.get(), nullptr, nullptr, nullptr);
    if (!Key)
      break;
    Keys.FKeys.emplace_back(Key);
  }
  // The loop ends on a failed read, which leaves an entry in OpenSSL's error queue; left there, it
  // could be taken for a later call's failure.
  ERR_clear_error();
  if (Error)
  {
    // Every PEM part that was no public key counts as skipped.
    size_t Parts = 0;
    for (size_t At = Text.find("-----BEGIN "); At != std::string::npos; At = Text.find("-----BEGIN ", At + 1))
      ++Parts;
    if (Keys.FKeys.empty())
      *Error = "no public key found";
    else if (Parts > Keys.FKeys.size())
      *Error = "a part that is no public key was skipped";
    else
      Error->clear();
  }
  return Keys;
}

TUpdateSigningKeys TUpdateSigningKeys::LoadFile(const std::string& Path, std::string* Error)
{
  try
  {
    return FromPEM(FileToString(Path), Error);
  }
  catch (const std::exception& E)
  {
    if (Error)
      *Error = E.what();
    return TUpdateSigningKeys();
  }
}

bool TUpdateSigningKeys::Verify(const std::string& Message, const std::string& Signature) const
{
  for (const TEVPPKeyPtr& Key : FKeys)
  {
    std::unique_ptr<EVP_MD_CTX, TOpenSSLDeleter<EVP_MD_CTX_free>> Context(EVP_MD_CTX_new());
    if (!Context)
      continue;
    // A null digest name is what OpenSSL requires for the keys that sign the raw message;
    // initialisation fails if a digest is named for them.
    const char* Digest = SignsRawMessage(Key.get()) ? nullptr : "SHA256";
    const bool Good =
        EVP_DigestVerifyInit_ex(Context.get(), nullptr, Digest, nullptr, nullptr, Key.get(), nullptr) == 1 &&
        EVP_DigestVerify(Context.get(), reinterpret_cast<const unsigned char*>(Signature.data()),
                         Signature.size(), reinterpret_cast<const unsigned char*>(Message.data()),
                         Message.size()) == 1;
    // A key that does not fit the signature is an expected outcome here, so its errors are dropped
    // before the next key is tried.
    ERR_clear_error();
    if (Good)
      return true;
  }
  return false;
}

std::string UpdateSignatureMessage(const std::string& Magic, const std::vector<std::string>& ManifestLines,
                                   const std::string& PayloadSHA256)
{
  // The fixed first line keeps a signature made with the same key for some other purpose from
  // passing as a package signature.
  std::string Message = Domain;
  Message += Magic;
  Message += '\n';
  for (const std::string& Line : ManifestLines)
    if (!IsSignatureLine(Line))
    {
      Message += Line;
      Message += '\n';
    }
  Message += PayloadSHA256;
  return Message;
}

} // namespace corvalin
