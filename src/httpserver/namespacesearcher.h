// Maps slash-separated paths to objects and finds, for a request path, the
// object registered at its longest matching prefix, comparing whole
// segments. A virtual host's module table keeps one for the modules that
// claim a namespace. Filled while its owner is set up, only read afterwards:
// readers take no lock.
#pragma once

#include "foundation/dictionarymemorycachemanagers.h"
#include "foundation/hashdictionaries.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalin
{

class TNamespaceSearcher
{
public:
  // One node per path segment; Value is what was registered there (nullptr
  // for a node that only leads on).
  struct TNode
  {
    explicit TNode(TDictionaryMemoryCacheManagers* Managers, TNode* AParent)
        : Children(Managers), Parent(AParent)
    {
    }

    TAnsiStringDictionary Children;
    // The children's segment texts in the order they were added.
    std::vector<std::pair<std::string, TNode*>> ChildNames;
    TNode* Parent;
    void* Value = nullptr;
  };

  explicit TNamespaceSearcher(char Separator = '/');
  ~TNamespaceSearcher();
  TNamespaceSearcher(const TNamespaceSearcher&) = delete;
  TNamespaceSearcher& operator=(const TNamespaceSearcher&) = delete;

  // Every node but the root goes; the root keeps its value.
  void Clear();

  // The node of Path. Without Longest, nullptr unless every segment matched;
  // with it, the deepest node reached (the root when the first segment
  // already fails). An empty path is the root.
  const TNode* Find(std::string_view Path, bool Longest) const;

  // True when Find found a node; Value is then its value (perhaps nullptr)
  // and otherwise left alone.
  bool Lookup(std::string_view Path, void*& Value, bool Longest) const;

  // Stores Value at Path's node, creating the missing nodes when
  // CreateMissing allows (see CreatePath). True when the node exists.
  bool Register(std::string_view Path, void* Value, bool CreateMissing);

  char Separator() const { return FSeparator; }
  // Nodes besides the root.
  size_t NodeCount() const { return FNodes.size(); }

private:
  TNode* FindNode(std::string_view Path, bool Longest) const;
  // Refuses paths with fewer than two characters once blanks and controls
  // are trimmed, and two-character paths that start with the separator.
  bool CreatePath(std::string_view Path);
  TNode* CreateNode(TNode* Parent, std::string_view Segment);
  static bool FindChild(const TNode& Node, std::string_view Segment, TNode*& Child);

  // Declared first: the nodes' dictionaries give their blocks back to it.
  TDictionaryMemoryCacheManagers FManagers;
  std::vector<std::unique_ptr<TNode>> FNodes;
  std::unique_ptr<TNode> FRoot;
  char FSeparator;
};

} // namespace corvalin
