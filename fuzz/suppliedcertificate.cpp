// The web administration's supplied certificate texts come from whoever can
// write the settings or the configuration file: certificate, private key, CA,
// intermediate and pass phrase (the input's parts between zero bytes). The
// storage presents a certificate only with its key, and only what the
// settings still hold.
#include "appliance/helmboardlocalservice.h"
#include "foundation/memorycertstorage.h"
#include "foundation/x509certificate.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  std::vector<std::string> Parts(1);
  for (size_t i = 0; i < Size; ++i)
  {
    if (Data[i] == 0 && Parts.size() < 6)
      Parts.emplace_back();
    else
      Parts.back() += static_cast<char>(Data[i]);
  }
  Parts.resize(6);
  corvalin::TElMemoryCertStorage Storage;
  corvalin::THelmboardLocalService Service("FUZZ", &Storage);
  Service.SetAutogenerateCertificate(false);
  Service.SetCertificate(Parts[0]);
  Service.SetPrivateKey(Parts[1]);
  Service.SetCACertificate(Parts[2]);
  Service.SetIntermediateCertificate(Parts[3]);
  Service.SetPrivateKeyPassphrase(Parts[4]);
  Service.SetCertificateHostNames(Parts[5]);
  Service.Loaded();
  if (Service.CertificateHostNames().find('/') != std::string::npos)
    __builtin_trap();
  if (Storage.Count() > 3)
    __builtin_trap();
  if (Storage.Count() > 0 && (!Storage.Certificate(0)->HasPrivateKey() || Service.GetCertificate().empty()))
    __builtin_trap();
  return 0;
}
