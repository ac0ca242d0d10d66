#include "httpserver/gzipcopy.h"

#include <zlib.h>

#include <algorithm>

namespace corvalin
{

bool GzipCompress(const uint8_t* Data, size_t Size, int Level, std::vector<uint8_t>& Out)
{
  z_stream Stream{};
  // 15 window bits plus 16: the gzip wrapper instead of the zlib one.
  if (deflateInit2(&Stream, Level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  Out.resize(deflateBound(&Stream, static_cast<uLong>(std::min<size_t>(Size, UINT32_MAX))) + 64);
  size_t Done = 0;
  int Result = Z_OK;
  Stream.next_in = const_cast<Bytef*>(Data);
  while (Result == Z_OK)
  {
    // zlib counts in 32 bits: feed and drain in pieces.
    if (Stream.avail_in == 0)
    {
      const size_t Piece = std::min<size_t>(Size - Done, 1u << 30);
      Stream.avail_in = static_cast<uInt>(Piece);
      Done += Piece;
    }
    if (Stream.total_out + 65536 > Out.size())
      Out.resize(Out.size() * 2);
    Stream.next_out = Out.data() + Stream.total_out;
    Stream.avail_out = static_cast<uInt>(std::min<size_t>(Out.size() - Stream.total_out, 1u << 30));
    Result = deflate(&Stream, Done == Size && Stream.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (Result == Z_BUF_ERROR)
      Result = Z_OK; // no progress possible until the next round gives room
  }
  Out.resize(Stream.total_out);
  deflateEnd(&Stream);
  return Result == Z_STREAM_END;
}

} // namespace corvalin
