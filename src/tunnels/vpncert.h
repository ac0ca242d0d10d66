// The certificate chain the hub presents on its channel sockets, as a
// settings object: a supplied PEM certificate with its key and optional
// intermediate and CA certificates, or a self-signed certificate generated
// on the device (and kept in the configuration, so that its fingerprint,
// which nodes pin, stays the same across starts).
//
// Applying (after every load, and on ApplySettings) refills the certificate
// storage of the channel sockets and publishes the fingerprint.
#pragma once

#include "config/configtypes.h"
#include "config/configurableobject.h"
#include "foundation/lockedvalue.h"
#include "foundation/selfsignedcertificate.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TElMemoryCertStorage;
class TElX509Certificate;

// The common name of the generated certificate; nodes recognise it and the
// maker's organization and then pin the certificate's fingerprint.
constexpr const char* GeneratedCertificateCommonName = "Corvalin VPN Hub";

// The SHA-1 fingerprint of a certificate as 40 lower-case hexadecimal digits;
// empty for none.
std::string CertificateFingerprintText(const TElX509Certificate& Certificate);

class TVPNCert : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Storage: where the chain goes; the channel sockets' own by default.
  explicit TVPNCert(TElMemoryCertStorage* Storage = nullptr);
  ~TVPNCert() override;

  void Loaded() override;
  void SetApplySettings(bool);

  bool GetAutogenerateCertificate() const { return FAutogenerateCertificate; }
  void SetAutogenerateCertificate(bool Value);
  const std::string& GetCACertificate() const { return FCACertificate; }
  void SetCACertificate(const std::string& Value);
  const std::string& GetIntermediateCertificate() const { return FIntermediateCertificate; }
  void SetIntermediateCertificate(const std::string& Value);
  const std::string& GetCertificate() const { return FCertificate; }
  void SetCertificate(const std::string& Value);
  const std::string& GetPrivateKey() const { return FPrivateKey; }
  void SetPrivateKey(const std::string& Value);
  const std::string& GetPrivateKeyPassphrase() const { return FPrivateKeyPassphrase; }
  void SetPrivateKeyPassphrase(const std::string& Value);

  // Read by other threads (the tunnel list's OwnFingerPrint).
  std::string CertificateFingerprint() const { return FCertificateFingerprint.Get(); }
  // Only the hub logs the fingerprint it presents.
  void SetHubMode(bool Value) { FHubMode = Value; }

  // Fills the storage from the settings; see the file comment.
  void ApplyCertificate();

private:
  bool GenerateCertificate();
  // False when the certificate or its key could not be used.
  bool LoadStoredCertificate();
  void AddExtraCertificate(std::string& Text);
  void StoreText(std::string& Field, const std::string& Value);

  TElMemoryCertStorage* FStorage;
  TLockedValue<std::string> FCertificateFingerprint{std::string()};
  std::shared_ptr<TElX509Certificate> FCertificateObject;
  std::string FIntermediateCertificate;
  std::string FCertificate;
  std::string FCACertificate;
  std::string FPrivateKey;
  std::string FCertificateName = GeneratedCertificateCommonName;
  std::string FNameInUse;
  std::string FPrivateKeyPassphrase;
  bool FAutogenerateCertificate = true;
  bool FHubMode = false;
};

} // namespace corvalin
