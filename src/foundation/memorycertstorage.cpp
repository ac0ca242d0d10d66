/*
 * Keeps certificates as shared references in one vector and holds FLock for each access to it.
 * Readers receive a reference or a copy of the vector, so a later Clear takes nothing away from a
 * handshake already under way. Add and LoadFromBufferPEM append at the end, which keeps earlier
 * indexes valid until Clear.
 */
#include "foundation/memorycertstorage.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace corvalin
{

int32_t TElMemoryCertStorage::Add(TX509CertificateRef Certificate)
{
  if (!Certificate || Certificate->IsEmpty())
    return -1;
  TLockGuard Guard(FLock);
  FCertificates.push_back(std::move(Certificate));
  return static_cast<int32_t>(FCertificates.size()) - 1;
}

int32_t TElMemoryCertStorage::LoadFromBufferPEM(std::string_view CertificatesPem, std::string_view KeyPem)
{
  TBIOPtr In(BIO_new_mem_buf(CertificatesPem.data(), static_cast<int>(CertificatesPem.size())));
  if (!In)
    return 0;
  std::vector<TX509CertificateRef> Loaded;
  while (X509* Raw = PEM_read_bio_X509(In.get(), nullptr, nullptr, nullptr))
  {
    TX509Ptr Owned(Raw);
    auto Certificate = std::make_shared<TElX509Certificate>(Raw);
    // Only the first certificate is tried with the key; returning here leaves FCertificates
    // untouched, as the batch is still in Loaded.
    if (Loaded.empty() && !KeyPem.empty() && !Certificate->LoadKeyFromBufferPEM(KeyPem))
      return 0;
    Loaded.push_back(std::move(Certificate));
  }
  ERR_clear_error(); // the end of the text reads as an error
  // Parsing is over before the lock is taken, so readers wait only for the append and see the
  // whole batch or none of it.
  TLockGuard Guard(FLock);
  FCertificates.insert(FCertificates.end(), Loaded.begin(), Loaded.end());
  return static_cast<int32_t>(Loaded.size());
}

void TElMemoryCertStorage::Clear()
{
  TLockGuard Guard(FLock);
  FCertificates.clear();
}

int32_t TElMemoryCertStorage::Count() const
{
  TLockGuard Guard(FLock);
  return static_cast<int32_t>(FCertificates.size());
}

TX509CertificateRef TElMemoryCertStorage::Certificate(int32_t Index) const
{
  TLockGuard Guard(FLock);
  if (Index < 0 || static_cast<size_t>(Index) >= FCertificates.size())
    return nullptr;
  return FCertificates[static_cast<size_t>(Index)];
}

std::vector<TX509CertificateRef> TElMemoryCertStorage::Snapshot() const
{
  TLockGuard Guard(FLock);
  return FCertificates;
}

} // namespace corvalin
