// Who may publish firmware: offline update packages carry an optional
// "Signature" line in their manifest (older readers ignore names they do not
// know), made with a private key whose public half ships in the image. The
// signature covers the package's magic, every other manifest line in order
// and the SHA-256 of the encrypted payload, so neither the key, the file
// names nor a byte of the payload can change unnoticed.
//
// Signed message: "corvalin update package signature 1\n" + the 8-byte magic
// + "\n" + each manifest line except Signature lines, each followed by "\n",
// + the 32-byte SHA-256 of the payload. The line holds the signature in
// standard Base64. Ed25519 and Ed448 keys sign the message itself, RSA and EC
// keys its SHA-256.
#pragma once

#include "foundation/opensslhandles.h"

#include <string>
#include <vector>

namespace corvalin
{

// Where the image ships the trusted public keys (PEM, one or more).
std::string DefaultUpdateKeysFile();

class TUpdateSigningKeys
{
public:
  // Every public key in a PEM text; Error says what could not be read (a text
  // without any key included).
  static TUpdateSigningKeys FromPEM(const std::string& Text, std::string* Error = nullptr);
  // The keys of a PEM file; a missing or unreadable file gives no keys and
  // says why in Error.
  static TUpdateSigningKeys LoadFile(const std::string& Path, std::string* Error = nullptr);

  bool Empty() const { return FKeys.empty(); }
  size_t Count() const { return FKeys.size(); }
  // True when one of the keys made Signature over Message.
  bool Verify(const std::string& Message, const std::string& Signature) const;

private:
  std::vector<TEVPPKeyPtr> FKeys;
};

// The bytes a package signature covers (see above).
std::string UpdateSignatureMessage(const std::string& Magic, const std::vector<std::string>& ManifestLines,
                                   const std::string& PayloadSHA256);

} // namespace corvalin
