/*
 * Holds the host key and colour scheme of the SSH command line and passes them to a listener while
 * one is attached. A key comes in as text through SetHostkey, which checks it, or from the
 * generator through SetGenerateNewHostkey; both store it, report the change and then tell the
 * listener. The router variant adds the access lists and the apply step, which closes the sockets
 * and binds again. FListener is a plain pointer that is not owned, so it must be detached before
 * the listener is destroyed.
 */
#include "appliance/sshclilocalservice.h"

#include "config/configtypes.h"
#include "foundation/interfaceinfo.h"
#include "foundation/log.h"
#include "foundation/opensslhandles.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>

namespace corvalin
{

namespace
{

constexpr size_t MaxHostKeyText = 16384;
constexpr int MinRSABits = 2048;

constexpr const char* CDescription = "Using these settings you may configure the operation mode and details "
                                     "of the integrated SSH command line "
                                     "interface. Changes will only be applied after you've chosen [i]Apply "
                                     "settings (and restart service)[/i].";

// Encrypted keys are refused rather than asked for a pass phrase.
int NoPassphrase(char*, int, int, void*)
{
  // A negative length makes OpenSSL give up on the key; with no callback at all its default one
  // would prompt on the terminal.
  return -1;
}

// BIO_get_mem_data hands out the BIO's own buffer and not a copy, so the cleanse must come after
// the text has been taken. The returned string still holds the key.
std::string WipedCopy(BIO* Memory)
{
  char* Data = nullptr;
  const long Length = BIO_get_mem_data(Memory, &Data);
  std::string Text(Data, Length > 0 ? static_cast<size_t>(Length) : 0);
  if (Length > 0)
    OPENSSL_cleanse(Data, static_cast<size_t>(Length));
  return Text;
}

} // namespace

// The null cipher leaves the PEM unencrypted, as IsUsableHostKeyText demands of a key. A failure
// in any step gives an empty text, which SetGenerateNewHostkey takes as "keep the old key".
std::string GenerateRSAHostKeyText(int Bits)
{
  TEVPPKeyPtr Key(EVP_RSA_gen(static_cast<unsigned>(Bits)));
  TBIOPtr Memory(BIO_new(BIO_s_mem()));
  if (!Key || !Memory ||
      PEM_write_bio_PrivateKey(Memory.get(), Key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return WipedCopy(Memory.get());
}

bool IsUsableHostKeyText(const std::string& Text)
{
  // The size is checked before the parse, so the cast to int below cannot overflow.
  if (Text.empty() || Text.size() > MaxHostKeyText)
    return false;
  TBIOPtr Memory(BIO_new_mem_buf(Text.data(), static_cast<int>(Text.size())));
  if (!Memory)
    return false;
  TEVPPKeyPtr Key(PEM_read_bio_PrivateKey(Memory.get(), nullptr, NoPassphrase, nullptr));
  if (!Key)
    return false;
  // The PEM reader loads other kinds of key as well, such as DSA, so the kind is checked here. An
  // RSA key of 1024 bits loads but is refused; one of 2048 passes.
  switch (EVP_PKEY_get_base_id(Key.get()))
  {
  case EVP_PKEY_RSA:
    return EVP_PKEY_get_bits(Key.get()) >= MinRSABits;
  case EVP_PKEY_EC:
  case EVP_PKEY_ED25519:
    return true;
  default:
    return false;
  }
}

const TPropertyTable& TSSHCLILocalService::ClassProperties()
{
  using C = TSSHCLILocalService;
  // Built at the first call and shared by all objects of the class. The two bool entries are
  // actions: they have no getter and are marked as not stored, and writing them runs the setter.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TLocalService>("TSSHCLILocalService")
          // Secret: written through the user interfaces, never read back or
          // logged; stored in the encrypted configuration.
          .Add<TPasswordString>("Hostkey", &C::GetHostkey, &C::SetHostkey,
                                Shown("Hostkey",
                                      "The SSH host key of this router: a private key in PEM format "
                                      "(RSA of at least 2048 bits, ECDSA or Ed25519).")
                                    .Limits(0, MaxHostKeyText))
          .Add("ColorScheme", &C::GetColorScheme, &C::SetColorScheme,
               Shown("Color Scheme",
                     "Select the console color scheme used during SSH CLI sessions. Only applies "
                     "to future sessions, existing SSH CLI sessions are unaffected."))
          .Add<bool>("GenerateNewHostkey", NoGetter, &C::SetGenerateNewHostkey,
                     Shown("Generate new Hostkey", "This will generate a new SSH hostkey for this router.")
                         .NotStored())
          .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings,
                     Shown("Apply settings (and restart service)",
                           "Do you wish to apply the settings and restart (or stop, if disabled) the SSH CLI "
                           "service?")
                         .NotStored())
          .Build();
  return Table;
}

TSSHCLILocalService::TSSHCLILocalService() : TSSHCLILocalService(true) {}

TSSHCLILocalService::TSSHCLILocalService(bool Enabled)
    : TLocalService(Enabled), FGenerator([] { return GenerateRSAHostKeyText(); })
{
  SetObjectName("SSHCLI");
  SetVisibleName("SSH CLI Service settings");
  SetDescription(CDescription);
  SetStoredInFile(true);
}

void TSSHCLILocalService::SetHostkey(const std::string& Value)
{
  // An unchanged key returns before the parse, without a change report or a listener update.
  if (Value == FHostkey)
    return;
  // An empty text is let through and clears the key; Loaded then makes a new one at the next load.
  // The listener is told only of keys that are not empty.
  if (!Value.empty() && !IsUsableHostKeyText(Value))
  {
    Log(lsError,
        "SSH CLI host key refused: an unencrypted PEM private key is needed (RSA of at least 2048 bits, "
        "ECDSA or Ed25519); the old key stays");
    return;
  }
  FHostkey = Value;
  Changed(false);
  if (!FHostkey.empty() && FListener)
    FListener->UpdateHostKey(FHostkey);
}

void TSSHCLILocalService::SetColorScheme(TSSHCLIColorSchemes Value)
{
  // The listener gets the scheme even when the value is the same as before.
  StoreChanged(FColorScheme, Value);
  if (FListener)
    FListener->SetColorScheme(FColorScheme);
}

void TSSHCLILocalService::SetGenerateNewHostkey(bool Value)
{
  if (!Value)
    return;
  Log(lsInformational, "Generating new Hostkey for SSH CLI");
  // An unset generator counts as a failed one, since calling an empty std::function would throw.
  std::string Key = FGenerator ? FGenerator() : std::string();
  if (Key.empty())
  {
    Log(lsError, "No SSH host key could be generated; the old key stays");
    return;
  }
  // The swap puts the new key into the field and leaves the old text in Key, so the fill below
  // goes over the old one.
  std::swap(FHostkey, Key);
  std::fill(Key.begin(), Key.end(), '\0');
  Changed(false);
  // New connections get the new key; running sessions keep theirs.
  if (FListener)
    FListener->UpdateHostKey(FHostkey);
}

void TSSHCLILocalService::Loaded()
{
  TLocalService::Loaded();
  // Only an empty key leads to a new one, so a stored key survives each load. Going through the
  // setter also reports the change and informs a listener that is already attached. If no key can
  // be made, the field stays empty until the next load or write.
  if (FHostkey.empty())
    SetGenerateNewHostkey(true);
}

const TPropertyTable& TSSHCLIRouterLocalService::ClassProperties()
{
  using C = TSSHCLIRouterLocalService;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TSSHCLILocalService>("TSSHCLIRouterLocalService")
          .Add("Enabled", &C::GetEnabled, &C::SetEnabled,
               Shown("Enabled", "Defines if the SSH CLI service is enabled."))
          .Add("ACLs", &C::GetACLs, Shown("Access Control Lists", ""))
          .Build();
  return Table;
}

TSSHCLIRouterLocalService::TSSHCLIRouterLocalService()
    : TSSHCLILocalService(true), FACLs(std::make_unique<TLocalServiceACLs>(6, Port, "SSHCLI")),
      FAddressSource([] { return GetInterfaceIPv4Str("tun0"); })
{
  FACLs->SetOwner(this);
}

void TSSHCLIRouterLocalService::Loaded()
{
  // The base class comes first, so a missing host key is made before the access lists are looked
  // at. The lists are applied here only when AddDefaultOnce returns true; this method itself binds
  // no socket.
  TSSHCLILocalService::Loaded();
  if (FACLs->AddDefaultOnce(
          "Anyone from VPN", false, true,
          "[ACL] SSHCLI Allow ACL is empty - adding VPN Hub default policy for SSHCLI: Anyone from "
          "the VPN may access it, but nobody from the LAN."))
    FACLs->SetApplySettings(true);
}

// The value is ignored, so writing false applies the settings as well.
void TSSHCLIRouterLocalService::SetApplySettings(bool)
{
  if (ISSHCLIListenerControl* Control = Listener())
  {
    if (GetEnabled())
    {
      Log(lsInformational, "(Re)starting SSH CLI service");
      // The old sockets are closed first, so that port 22 can be bound again on the same address
      // or on a new one of tun0. The key is handed over before AddListener, so the first
      // connection already finds it.
      Control->FlushBindings();
      Control->UpdateHostKey(GetHostkey());
      // Without an address of tun0 nothing is bound: never every address.
      const std::string Address = FAddressSource ? FAddressSource() : std::string();
      if (!Address.empty() && Address != "0.0.0.0")
        Control->AddListener(Address, Port);
      Control->SetColorScheme(GetColorScheme());
    }
    else
    {
      Log(lsInformational, "Stopping SSH CLI service");
      Control->FlushBindings();
    }
  }
  // Runs whether the service is enabled, disabled or without a listener, so changed rules do not
  // depend on the state of the service.
  FACLs->SetApplySettings(true);
}

} // namespace corvalin
