// An in-memory list of certificates: a server engine presents the first one
// that has a private key, with the others as its chain; a client engine
// answers a certificate request from its client storage the same way. Several
// connection threads read one storage while the configuration may refill it,
// so it guards its list itself.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/x509certificate.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace corvalin
{

using TX509CertificateRef = std::shared_ptr<const TElX509Certificate>;

class TElMemoryCertStorage
{
public:
  TElMemoryCertStorage() = default;
  TElMemoryCertStorage(const TElMemoryCertStorage&) = delete;
  TElMemoryCertStorage& operator=(const TElMemoryCertStorage&) = delete;

  // The index of the added certificate, -1 for an empty one.
  int32_t Add(TX509CertificateRef Certificate);
  // Adds every certificate of a PEM text in order; KeyPem, when not empty, is
  // the private key of the first. The number added; 0 (and nothing added)
  // when no certificate parses or the key does not belong to the first.
  int32_t LoadFromBufferPEM(std::string_view CertificatesPem, std::string_view KeyPem = {});
  void Clear();

  int32_t Count() const;
  TX509CertificateRef Certificate(int32_t Index) const;
  // A consistent copy of the list, for one handshake.
  std::vector<TX509CertificateRef> Snapshot() const;

private:
  mutable TFixedCriticalSection FLock{this};
  std::vector<TX509CertificateRef> FCertificates;
};

} // namespace corvalin
