// Bulk TLS throughput through the TLS sockets on loopback: the client sends
// 1 MiB per iteration in writes of the given size, a server thread decrypts
// and counts, and an iteration ends only when the server has every byte, so
// kernel buffering does not flatter the figure.
// Compare with `openssl speed -evp aes-256-gcm` on the same machine.
#include "foundation/memorycertstorage.h"
#include "foundation/sbbsslclientsocket.h"
#include "foundation/sbbsslserversocket.h"
#include "foundation/tlsversions.h"
#include "foundation/x509certificate.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <future>
#include <string>

using namespace corvalin;

namespace
{

// Runs a PEM writer against a memory BIO. The data pointer belongs to that BIO, so the text is
// copied into a string before the BIO is freed on return.
std::string PEMOf(int (*Write)(BIO*, void*), void* Object)
{
  TBIOPtr Out(BIO_new(BIO_s_mem()));
  Write(Out.get(), Object);
  char* Data = nullptr;
  long Length = BIO_get_mem_data(Out.get(), &Data);
  return std::string(Data, static_cast<size_t>(Length));
}

// A throwaway self-signed RSA certificate with its key.
bool MakeCertificate(TElMemoryCertStorage& Storage)
{
  TEVPPKeyPtr Key(EVP_RSA_gen(2048));
  TX509Ptr Certificate(X509_new());
  if (!Key || !Certificate)
    return false;
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(Certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(Certificate.get()), 0);
  // Valid for 86400 seconds, one day from now.
  X509_gmtime_adj(X509_getm_notAfter(Certificate.get()), 86400);
  // This pointer stays owned by the certificate and must not be freed here.
  X509_NAME* Name = X509_get_subject_name(Certificate.get());
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench.test"),
                             -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key below, makes the certificate
  // self-signed.
  X509_set_issuer_name(Certificate.get(), Name);
  X509_set_pubkey(Certificate.get(), Key.get());
  // Signing comes after the fields are set because the signature covers them; a later change would
  // invalidate it.
  if (X509_sign(Certificate.get(), Key.get(), EVP_sha256()) <= 0)
    return false;
  std::string CertificatePem =
      PEMOf([](BIO* B, void* C) { return PEM_write_bio_X509(B, static_cast<X509*>(C)); }, Certificate.get());
  std::string KeyPem = PEMOf(
      [](BIO* B, void* K) {
        return PEM_write_bio_PrivateKey(B, static_cast<EVP_PKEY*>(K), nullptr, nullptr, 0, nullptr, nullptr);
      },
      Key.get());
  return Storage.LoadFromBufferPEM(CertificatePem, KeyPem) == 1;
}

void BM_TLSBulkThroughput(benchmark::State& State, const char* Suite)
{
  const int32_t Chunk = static_cast<int32_t>(State.range(0));
  // 1 MiB is a multiple of each registered chunk size (1024, 64 or 16 sends), so the bytes sent
  // per iteration match this constant exactly. A new size should divide it too.
  constexpr int64_t CPerIteration = 1 << 20;
  TElMemoryCertStorage Storage;
  if (!MakeCertificate(Storage))
  {
    State.SkipWithError("certificate failed");
    return;
  }
  int Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  // The port is still zero from the initializer, so the kernel chooses one and getsockname fetches
  // it for the client.
  bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A);
  listen(Listener, 1);
  getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &L);

  // The callback accepts whatever certificate arrives, since no authority vouches for the
  // self-signed one.
  auto Client = CreateSSLClientSocket(
      0, TLSVersionTLS12, false, nullptr, [](TElSSLEngine&, const TElX509Certificate&, bool& V) { V = true; },
      "", nullptr);
  Client->ConnectIPv4(htonl(INADDR_LOOPBACK), A.sin_port);
  TSBBSSLServerSocket Server(::accept(Listener, nullptr, nullptr), TLSVersionTLS12, &Storage, nullptr, false);
  ::close(Listener);
  // Everything is switched off before the one suite is enabled, which leaves the server nothing
  // else to negotiate.
  Server.Engine()->DisableAllCipherSuites();
  Server.Engine()->SetCipherSuitePriority(Suite, 1);

  // Each side of the handshake waits for messages from the other, so the server's half runs on its
  // own thread while the client's runs here.
  auto Handshake = std::async(std::launch::async, [&Server] { return Server.OpenServerSession(); });
  bool ClientOpen = Client->OpenSession(false);
  // Handshake.get() stands first so that it is evaluated whatever the client's result, and the
  // server's half has finished before the socket is used further.
  if (!Handshake.get() || !ClientOpen)
  {
    State.SkipWithError("handshake failed");
    return;
  }
  State.SetLabel(Client->GetSSLConnectionInfoText());

  // Running total of decrypted bytes, shared between the reader thread and the timed loop; it is
  // not reset between iterations.
  std::atomic<int64_t> Received{0};
  std::thread Reader(
      [&Server, &Received]
      {
        std::string Buffer(65536, '\0');
        while (!Server.HasError())
        {
          int32_t N = Server.Recv(Buffer.data(), static_cast<int32_t>(Buffer.size()));
          if (N > 0)
          {
            Received.fetch_add(N, std::memory_order_release);
            Received.notify_one();
          }
        }
        // Once the server socket reports an error no more bytes will come. The huge value
        // satisfies any target, so the timed loop cannot wait forever.
        Received.store(INT64_MAX, std::memory_order_release);
        Received.notify_one();
      });

  std::string Data(static_cast<size_t>(Chunk), 'x');
  int64_t Sent = 0;
  for (auto _ : State)
  {
    for (int64_t Done = 0; Done < CPerIteration; Done += Chunk)
      if (Client->Send(Data.data(), Chunk) != Chunk)
      {
        State.SkipWithError("send failed");
        break;
      }
    Sent += CPerIteration;
    // Compares totals since the start: after the third iteration Sent is 3145728. The wait sleeps
    // only while the count still equals Now, so an update between load and wait is not missed.
    for (int64_t Now = Received.load(std::memory_order_acquire); Now < Sent;
         Now = Received.load(std::memory_order_acquire))
      Received.wait(Now, std::memory_order_acquire);
  }
  // Closing the client is what gets the reader out of its receive loop; the join then has to
  // finish before Server, which the thread uses by reference, is destroyed.
  Client->Close();
  Reader.join();
  State.SetBytesProcessed(Sent);
}
// A TLS 1.2 record carries at most 16384 bytes of plaintext, so these sizes cover small records,
// one full record per write, and writes that need at least four.
BENCHMARK_CAPTURE(BM_TLSBulkThroughput, AES256GCM, "ECDHE_RSA_AES256_GCM_SHA384")
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(65536)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TLSBulkThroughput, AES128GCM, "ECDHE_RSA_AES128_GCM_SHA256")->Arg(16384)->UseRealTime();
BENCHMARK_CAPTURE(BM_TLSBulkThroughput, AES256CBCSHA1, "ECDHE_RSA_AES256_SHA")->Arg(16384)->UseRealTime();

} // namespace
