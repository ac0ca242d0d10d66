// The small tag parser of the configuration XML. It knows only what the
// writer produces: nested elements, no declarations or comments, and
// attributes only as part of a start tag's text; an empty element written as
// one tag ("<A/>") is read as an element with no text. Each parsed node
// keeps its inner text and its child elements by start-tag text (exactly as
// written, attributes included; the first element of a text wins). Entities
// are left as they are: the reader unescapes values itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TStrings;

class TXML
{
public:
  TXML() = default;
  TXML(const TXML&) = delete;
  TXML& operator=(const TXML&) = delete;
  ~TXML();

  // Frees every child node.
  void Clear();
  // The text to parse; drops the children parsed from the previous one.
  void SetText(std::string Text);
  // The element's inner text, or the whole document for a root node.
  std::string_view GetText() const { return FText; }
  // The start-tag text of the element; empty for a root node.
  const std::string& GetTagName() const { return FTagName; }

  // Rebuilds the child nodes from the text. A "<" without its ">" ends the
  // parse; the elements completed before it are kept. True when every
  // element was closed and no tag was left unfinished.
  bool Parse();

  // A chain of start-tag texts separated by "."; none when a link is missing.
  TXML* FindNode(std::string_view Path) const;
  // Appends the text of each child in document order; false without children.
  bool GetChildTexts(TStrings& List) const;
  // How many of OBJECT__0, OBJECT__1 ... are present without a gap.
  int32_t CountItems() const;

  // The children in document order.
  int32_t GetNodeCount() const { return static_cast<int32_t>(FChildren.size()); }
  TXML* GetNode(int32_t Index) const;

private:
  void AddChild(std::string_view TagName, std::string_view Text);

  std::string FOwnText;
  // Children view their parent's text, which outlives them.
  std::string_view FText;
  int32_t FLevel = 0;
  std::string FTagName;
  std::vector<std::unique_ptr<TXML>> FChildren;
  std::unordered_map<std::string_view, TXML*> FNodes; // keys view the child's tag name
};

// Whether Text is a whole configuration: a complete document holding the
// element RootTag, or nothing but blanks (no configuration at all). A text
// cut short or missing an end tag would load as an empty tree.
bool ParsesAsConfiguration(std::string_view Text, std::string_view RootTag = "CONFIGURATION");

} // namespace corvalin
