/*
 * Plans equal slice lengths, writes each slice behind its own copy of the tunnel header and then
 * fills the parity pieces from the data pieces. SlicePacket checks arguments, plan and capacity
 * before it touches Output or its in/out parameters, so a false return leaves them as they were.
 * Parity runs over whole slices, filler included, and so comes last.
 */
#include "bonding/packetslicer.h"

#include <cstring>

namespace corvalin
{

bool PlanSlices(uint32_t Bytes, uint32_t SliceCount, TSliceLayout& Layout)
{
  if (Bytes == 0 || SliceCount == 0)
    return false;
  uint32_t N = SliceCount;
  const uint32_t D = ((Bytes / N + (Bytes % N != 0 ? 1 : 0)) + 3) & ~3u;
  if (D > MaxSliceLength)
    return false;
  // Ten bytes in four slices: the length becomes 4, three slices would already hold 12, so N drops
  // to 3 and the last slice keeps 2 bytes.
  while (N > 1 && (N - 1) * D >= Bytes)
    --N;
  Layout = TSliceLayout{N, D, Bytes - (N - 1) * D};
  return true;
}

void XorBlocks(uint8_t* Out, const uint8_t* const* Blocks, uint32_t Count, uint32_t Length)
{
  // Whole words are read and written, so a Length that is no multiple of 4 would run past the
  // blocks.
  for (uint32_t Pos = 0; Pos < Length; Pos += 4)
  {
    uint32_t Word = 0;
    for (uint32_t K = 0; K < Count; ++K)
    {
      uint32_t V;
      std::memcpy(&V, Blocks[K] + Pos, 4);
      Word ^= V;
    }
    std::memcpy(Out + Pos, &Word, 4);
  }
}

bool TPacketSlicers::SlicePacket(const TPacketBuffer& Packet, TTunnelHeader& Header, uint32_t& SliceCount,
                                 uint32_t ParityCount, uint8_t* Output, uint32_t OutputCapacity,
                                 uint32_t& PieceLength)
{
  if (SliceCount < 2 || SliceCount > MaxDataSlices || ParityCount > 2 || Packet.L3 == nullptr ||
      Output == nullptr)
    return false;
  uint32_t Bytes = Packet.Size;
  // The pad count of an earlier slicing is not part of the data.
  if (Header.HasCompression && (Header.CompressorByte & 0x0F) != 0)
  {
    const uint32_t Pad = Header.CompressorByte & 0x0F;
    if (Pad >= Bytes)
      return false;
    Bytes -= Pad;
  }
  TSliceLayout Layout;
  if (!PlanSlices(Bytes, SliceCount, Layout))
    return false;
  const uint32_t N = Layout.SliceCount, D = Layout.SliceLength;
  const uint32_t Pieces = N + ParityCount;

  TTunnelHeader Piece = Header;
  if (Header.HasCompression)
    Piece.CompressorByte = uint8_t((Header.CompressorByte & 0xF0) | ((D - Layout.LastLength) & 0x0F));
  Piece.PayloadLength = D;
  Piece.HasSliceInfo = true;
  Piece.SliceCount = N;
  Piece.SliceIndex = 0;
  uint8_t Probe[TunnelHeaderMaxLength];
  // Writing into Probe tells the header's length before any output; 20 header bytes, slices of 500
  // and 5 pieces need 2600 bytes of OutputCapacity.
  const uint32_t H = WriteTunnelHeader(Piece, Probe);
  if (uint64_t(H + D) * Pieces > OutputCapacity)
    return false;

  Header.CompressorByte = Piece.CompressorByte;
  SliceCount = N;
  PieceLength = H + D;
  const uint8_t* Source = Packet.L3;
  uint8_t* Blocks[MaxDataSlices + 2];
  for (uint32_t I = 0; I < Pieces; ++I)
  {
    uint8_t* At = Output + I * PieceLength;
    std::memset(At, 0, H);
    Piece.SliceIndex = I;
    WriteTunnelHeader(Piece, At);
    Blocks[I] = At + H;
    if (I + 1 < N)
      std::memcpy(Blocks[I], Source + I * D, D);
    else if (I + 1 == N)
    {
      // Only LastLength bytes are read, since the packet's data ends there.
      std::memcpy(Blocks[I], Source + I * D, Layout.LastLength);
      std::memset(Blocks[I] + Layout.LastLength, SliceFiller, D - Layout.LastLength);
    }
  }
  if (ParityCount == 1)
    XorBlocks(Blocks[N], Blocks, N, D);
  else if (ParityCount == 2)
  {
    // The coder gets the data slices first, then the two still unfilled pieces where P and Q go.
    for (uint32_t I = 0; I < N + 2; ++I)
      FCoder.SetBlock(int32_t(I), Blocks[I]);
    FCoder.SetBlockCount(int32_t(N + 2));
    FCoder.SetBlockSize(int32_t(D));
    FCoder.ComputePQ();
  }
  return true;
}

} // namespace corvalin
