// Real HTTP servers on loopback for the HTTP client tests: a scripted python3
// server (redirects, keep-alive, chunked and malformed responses, plain or
// TLS), python3's own http.server and openssl s_server -www, with throwaway
// certificates made by the openssl tool under a test CA (and a second CA that
// nobody trusts). Every server runs under `timeout`, listens on a port the
// kernel picks and is killed when its object goes.
#pragma once

#include "tests/foundation/tlstestpeer.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalin::test
{

// The port a server prints after Marker, once the text up to End has come.
inline uint16_t WaitForPort(TPeerProcess& Server, const std::string& Marker, char End)
{
  auto HasPort = [&](const std::string& Out)
  { return Out.find(Marker) != std::string::npos && Out.find(End, Out.find(Marker)) != std::string::npos; };
  // A start, not a measurement: a python3 server on a machine at full load can
  // take tens of seconds to print its port.
  if (!Server.WaitUntil(HasPort, 60000))
    throw std::runtime_error("the server did not start: " + Server.Output());
  const std::string& Out = Server.Output();
  return static_cast<uint16_t>(std::stoi(Out.substr(Out.find(Marker) + Marker.size())));
}

// The test CA ("ca") and a server certificate it signed for localhost and
// 127.0.0.1 ("server"); a second CA ("rogue-ca") with the same kind of server
// certificate ("rogue"); one of the test CA's that expired yesterday
// ("expired"); one that the server certificate signed although it is no CA
// ("leafsigned", its file holds the chain up to "server"); one of the test
// CA's with a 1024-bit key, too weak to be taken ("weak"); a third CA
// ("bundle-ca") that only a test of the bundle file trusts, and its server
// certificate ("bundled"). Made once per test program.
class THTTPTestCertificates
{
public:
  static const THTTPTestCertificates& Get()
  {
    static THTTPTestCertificates Certificates;
    return Certificates;
  }

  std::string CertPath(const std::string& Name) const { return (FDir.Path() / (Name + ".pem")).string(); }
  std::string KeyPath(const std::string& Name) const { return (FDir.Path() / (Name + ".key")).string(); }
  std::string Pem(const std::string& Name) const { return ReadWholeFile(CertPath(Name)); }

private:
  THTTPTestCertificates()
  {
    const std::string Script = R"(set -e
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -keyout $1.key -out $1.pem \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
make_server() {
  openssl req -newkey rsa:${4:-2048} -nodes -subj /CN=localhost -keyout $1.key -out $1.csr
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > $1.ext
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days ${3:-2} -out $1.pem -extfile $1.ext
}
make_ca ca "HTTP Test CA"
make_ca rogue-ca "Rogue Test CA"
make_server server ca
make_server rogue rogue-ca
make_server expired ca -1
make_server leafsigned server
make_server weak ca 2 1024
cat server.pem >> leafsigned.pem
make_ca bundle-ca "Bundle Test CA"
make_server bundled bundle-ca
echo CERTIFICATES-DONE
)";
    TPeerProcess Make({"sh", "-c", "cd '" + FDir.Path().string() + "' && " + Script}, 120);
    Make.CloseStdin();
    bool Done = Make.WaitForOutput("CERTIFICATES-DONE", 110000);
    if (!Done || !std::filesystem::exists(CertPath("rogue")))
      throw std::runtime_error("making the test certificates failed: " + Make.Output());
  }

  TTempFolder FDir;
};

// The scripted server. Paths (see the script): /next and /keep (a small
// length-delimited body), /abs (302 to /next), /a/b and /a/ (301 to the
// relative c), /a/c, /loop (302 to itself), /r/N (N redirects in a row),
// /see-other (303), /to?URL (302 to URL), /dup, /edge, /chunked (one chunk
// of 26 bytes with an extension), /chunked-big, /empty, /data (3 MiB),
// /nolength, /shortlength, /close-after, /longline, /manyheaders, /badchunk,
// /hugechunk, /badchunkend, /biglength, /lines, /request (the request head
// as body), /echo (method and body), /post-redirect (302 to /echo), /interim
// (100 Continue first), /slowhead (the head in pieces). Every response
// carries X-Conn (the connection's number) and X-Server (the server's name).
class TScriptedHTTPServer
{
public:
  // With CertName the server speaks TLS with that certificate.
  explicit TScriptedHTTPServer(const std::string& Name = "A", const std::string& CertName = "")
  {
    std::filesystem::path Script = FDir.Path() / "server.py";
    std::ofstream(Script) << ScriptText;
    std::vector<std::string> Arguments = {"python3", "-u", Script.string(), Name};
    if (!CertName.empty())
    {
      const auto& Certificates = THTTPTestCertificates::Get();
      Arguments.push_back(Certificates.CertPath(CertName));
      Arguments.push_back(Certificates.KeyPath(CertName));
    }
    FProcess = std::make_unique<TPeerProcess>(Arguments, 300);
    FPort = WaitForPort(*FProcess, "PORT ", '\n');
  }

  uint16_t Port() const { return FPort; }
  // "http://127.0.0.1:port" + Path.
  std::string URL(const std::string& Path, const std::string& Protocol = "http://",
                  const std::string& Host = "127.0.0.1") const
  {
    return Protocol + Host + ":" + std::to_string(FPort) + Path;
  }

private:
  static constexpr const char* ScriptText = R"PY(
import itertools, socket, socketserver, ssl, sys, threading, time

NAME = sys.argv[1]
TLS = None
if len(sys.argv) > 3:
    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS.load_cert_chain(sys.argv[2], sys.argv[3])
COUNTER = itertools.count(1)
LOCK = threading.Lock()

def head(status, headers):
    return ('HTTP/1.1 %s\r\n' % status + ''.join(h + '\r\n' for h in headers) + '\r\n').encode('latin-1')

def reply(status, body=b'', headers=()):
    return head(status, list(headers) + ['Content-Length: %d' % len(body)]) + body

def chunked(raw, headers):
    return head('200 OK', list(headers) + ['Transfer-Encoding: chunked']) + raw

def respond(method, path, body, conn, request):
    common = ['X-Conn: %d' % conn, 'X-Server: ' + NAME]
    close = False
    if path in ('/next', '/keep'):
        out = reply('200 OK', b'next body', common)
    elif path == '/close-after':
        out = reply('200 OK', b'closing', common)
        close = True
    elif path == '/abs':
        out = reply('302 Found', b'moved', common + ['Location: /next'])
    elif path in ('/a/b', '/a/'):
        out = reply('301 Moved Permanently', b'', common + ['Location: c'])
    elif path == '/a/c':
        out = reply('200 OK', b'at c', common)
    elif path == '/loop':
        out = reply('302 Found', b'', common + ['Location: /loop'])
    elif path.startswith('/r/'):
        n = int(path[3:])
        if n > 0:
            out = reply('302 Found', b'redirect page', common + ['Location: /r/%d' % (n - 1)])
        else:
            out = reply('200 OK', b'landed', common)
    elif path == '/see-other':
        out = reply('303 See Other', b'', common + ['Location: /next'])
    elif path.startswith('/to?'):
        out = reply('302 Found', b'', common + ['Location: ' + path[4:]])
    elif path == '/dup':
        out = reply('200 OK', b'', common + ['X-Dup: one', 'X-Dup: two', 'x-dup: three'])
    elif path == '/edge':
        out = reply('200 OK', b'', common + ['X-Edge-IP: 192.0.2.7', 'X-Edge-Location: FRA',
                                             'Content-Type: text/plain'])
    elif path == '/chunked':
        out = chunked(b'1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n', common)
    elif path == '/chunked-big':
        piece = bytes(range(256)) * 800
        out = chunked(b''.join(b'%x\r\n' % len(piece) + piece + b'\r\n' for _ in range(3)) + b'0\r\n\r\n', common)
    elif path == '/empty':
        out = reply('200 OK', b'', common)
    elif path == '/data':
        out = reply('200 OK', bytes(range(256)) * 12288, common)
    elif path == '/nolength':
        out = head('200 OK', common + ['Connection: close']) + b'until the end'
        close = True
    elif path == '/shortlength':
        out = head('200 OK', common + ['Content-Length: 100', 'Connection: close']) + b'only this'
        close = True
    elif path == '/longline':
        out = reply('200 OK', b'', common + ['X-Long: ' + 'a' * 200000])
    elif path == '/manyheaders':
        out = reply('200 OK', b'', common + ['X-H%d: v' % i for i in range(1000)])
    elif path == '/badchunk':
        out = chunked(b'zz\r\nabc\r\n0\r\n\r\n', common)
    elif path == '/hugechunk':
        out = chunked(b'fffffffffffffffffff\r\nabc\r\n0\r\n\r\n', common)
    elif path == '/badchunkend':
        out = chunked(b'3\r\nabcXY\r\n0\r\n\r\n', common)
    elif path == '/biglength':
        out = head('200 OK', common + ['Content-Length: 99999999999999999999999', 'Connection: close']) + b'x'
        close = True
    elif path == '/lines':
        out = reply('200 OK', b'one\r\ntwo\nthree', common)
    elif path == '/request':
        out = reply('200 OK', request, common)
    elif path == '/echo':
        out = reply('200 OK', method.encode() + b' ' + body, common)
    elif path == '/post-redirect':
        out = reply('302 Found', b'the redirect page', common + ['Location: /echo'])
    elif path == '/interim':
        out = b'HTTP/1.1 100 Continue\r\n\r\n' + reply('200 OK', b'final', common)
    elif path == '/slowhead':
        return [b'HTTP/1.1 2', b'00 OK\r\nContent-', b'Length: 4\r\nX-Conn: %d\r\n' % conn, b'\r\nslow'], False
    else:
        out = reply('404 Not Found', b'no such path', common)
    return [out], close

class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        with LOCK:
            conn = next(COUNTER)
        sock = self.request
        try:
            if TLS:
                sock = TLS.wrap_socket(sock, server_side=True)
            sock.settimeout(30)
            data = b''
            while True:
                while b'\r\n\r\n' not in data:
                    piece = sock.recv(65536)
                    if not piece:
                        return
                    data += piece
                request, data = data.split(b'\r\n\r\n', 1)
                lines = request.decode('latin-1').split('\r\n')
                method, path = lines[0].split(' ')[:2]
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(':')
                    headers.setdefault(name.strip().lower(), value.strip())
                length = int(headers.get('content-length', '0'))
                while len(data) < length:
                    piece = sock.recv(65536)
                    if not piece:
                        return
                    data += piece
                body, data = data[:length], data[length:]
                pieces, close = respond(method, path, body, conn, request + b'\r\n\r\n')
                for i, piece in enumerate(pieces):
                    if i:
                        time.sleep(0.05)
                    sock.sendall(piece)
                if close or headers.get('connection', '').lower() == 'close':
                    return
        except Exception:
            pass
        finally:
            try:
                sock.close()
            except Exception:
                pass

class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    def handle_error(self, request, client_address):
        pass

server = Server(('127.0.0.1', 0), Handler)
print('PORT %d' % server.server_address[1], flush=True)
server.serve_forever()
)PY";

  TTempFolder FDir;
  std::unique_ptr<TPeerProcess> FProcess;
  uint16_t FPort = 0;
};

// python3 -m http.server serving a folder on loopback.
class TPythonHTTPServer
{
public:
  explicit TPythonHTTPServer(const std::filesystem::path& Directory)
  {
    FProcess = std::make_unique<TPeerProcess>(std::vector<std::string>{"python3", "-u", "-m", "http.server",
                                                                       "--bind", "127.0.0.1", "--directory",
                                                                       Directory.string(), "0"},
                                              300);
    FPort = WaitForPort(*FProcess, " port ", ')');
  }

  uint16_t Port() const { return FPort; }
  std::string URL(const std::string& Path) const
  {
    return "http://127.0.0.1:" + std::to_string(FPort) + Path;
  }

private:
  std::unique_ptr<TPeerProcess> FProcess;
  uint16_t FPort = 0;
};

} // namespace corvalin::test
