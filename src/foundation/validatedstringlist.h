// String lists that silently drop every line failing a check: the DNS and
// NTP server lists and the routes pushed to VPN clients.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// The line list both validated lists share; a line enters only when
// AcceptsLine says so, whichever way it comes in.
class TFilteredStringList
{
public:
  virtual ~TFilteredStringList() = default;

  // The index of the new line, -1 when it was dropped.
  int32_t Add(const std::string& Line);
  // False when the line was dropped or the index is out of range.
  bool Insert(int32_t Index, const std::string& Line);
  // Replaces the list by the lines of Text (LF, CR LF or CR ends), keeping
  // only those that pass.
  void SetText(std::string_view Text);
  // Every line followed by LF.
  std::string Text() const;
  void Delete(int32_t Index);
  void Clear() { FLines.clear(); }

  int32_t Count() const { return static_cast<int32_t>(FLines.size()); }
  const std::string& Strings(int32_t Index) const { return FLines.at(static_cast<size_t>(Index)); }
  const std::vector<std::string>& Lines() const { return FLines; }

protected:
  virtual bool AcceptsLine(const std::string& Line) const = 0;

private:
  std::vector<std::string> FLines;
};

// Mode 0: IP addresses; 1: host names; 2: either; any other: nothing.
class TValidatedStringList : public TFilteredStringList
{
public:
  explicit TValidatedStringList(uint8_t Mode) : FMode(Mode) {}
  uint8_t Mode() const { return FMode; }

protected:
  bool AcceptsLine(const std::string& Line) const override;

private:
  uint8_t FMode;
};

// A line enters when a fresh TCIDR with AllowHostAddress takes it and its
// Address is neither the network nor the last address. Without host
// addresses that means IPv4 networks other than 0.0.0.0/0.
class TValidatedCIDRStringList : public TFilteredStringList
{
public:
  explicit TValidatedCIDRStringList(bool AllowHostAddress) : FAllowHostAddress(AllowHostAddress) {}
  bool AllowHostAddress() const { return FAllowHostAddress; }

protected:
  bool AcceptsLine(const std::string& Line) const override;

private:
  bool FAllowHostAddress;
};

} // namespace corvalin
