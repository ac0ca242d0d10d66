/*
 * Keeps a tree with one node per path segment and walks it from the root, both to find values and
 * to store them. ForEachSegment alone decides how a path is split, so FindNode and CreatePath
 * agree on the nodes. Register first looks for the node, has CreatePath add what is missing if
 * allowed, and looks again. FNodes owns the nodes below the root, while the children's
 * dictionaries and name lists hold plain pointers to them.
 */
#include "httpserver/namespacesearcher.h"

namespace corvalin
{

namespace
{

// Calls Visit for each segment of Path: runs of the separator count as one,
// and a path that ends with the separator (or is made only of it) has an
// empty last segment. Stops early when Visit returns false.
template <typename TVisit>
void ForEachSegment(std::string_view Path, char Separator, TVisit&& Visit)
{
  // With "/" as separator, the path "/a//b/" gives "a", "b" and an empty segment, and "/" gives
  // one empty segment. A leading run is skipped, so "a/b" and "/a/b" reach the same nodes.
  size_t Position = 0;
  while (true)
  {
    while (Position < Path.size() && Path[Position] == Separator)
      ++Position;
    const size_t End = Path.find(Separator, Position);
    const size_t Stop = End == std::string_view::npos ? Path.size() : End;
    if (!Visit(Path.substr(Position, Stop - Position)))
      return;
    if (Stop >= Path.size())
      return;
    Position = Stop;
    // A separator run that reaches the end leaves one empty segment.
    size_t Next = Position;
    while (Next < Path.size() && Path[Next] == Separator)
      ++Next;
    if (Next == Path.size())
    {
      Visit(std::string_view());
      return;
    }
  }
}

} // namespace

TNamespaceSearcher::TNamespaceSearcher(char Separator)
    : FRoot(std::make_unique<TNode>(&FManagers, nullptr)), FSeparator(Separator)
{
  FManagers.SetName("namespace searcher");
}

TNamespaceSearcher::~TNamespaceSearcher()
{
  // A vector promises no order for destroying its elements, so Clear takes them down from the
  // last.
  Clear();
}

void TNamespaceSearcher::Clear()
{
  // Last first, so that children go before their parents.
  while (!FNodes.empty())
    FNodes.pop_back();
  // The root stays, so its pointers to the freed nodes must go.
  FRoot->Children.Clear();
  FRoot->ChildNames.clear();
}

bool TNamespaceSearcher::FindChild(const TNode& Node, std::string_view Segment, TNode*& Child)
{
  void* Found = nullptr;
  if (!Node.Children.TryGetValue(Segment, Found))
    return false;
  Child = static_cast<TNode*>(Found);
  return true;
}

TNamespaceSearcher::TNode* TNamespaceSearcher::FindNode(std::string_view Path, bool Longest) const
{
  TNode* Node = FRoot.get();
  if (Path.empty())
    return Node;
  bool Matched = true;
  ForEachSegment(Path, FSeparator,
                 [&](std::string_view Segment)
                 {
                   TNode* Child = nullptr;
                   if (!FindChild(*Node, Segment, Child))
                   {
                     Matched = false;
                     return false;
                   }
                   Node = Child;
                   return true;
                 });
  return Matched || Longest ? Node : nullptr;
}

const TNamespaceSearcher::TNode* TNamespaceSearcher::Find(std::string_view Path, bool Longest) const
{
  return FindNode(Path, Longest);
}

bool TNamespaceSearcher::Lookup(std::string_view Path, void*& Value, bool Longest) const
{
  const TNode* Node = FindNode(Path, Longest);
  if (Node == nullptr)
    return false;
  Value = Node->Value;
  return true;
}

bool TNamespaceSearcher::Register(std::string_view Path, void* Value, bool CreateMissing)
{
  // A path registered before keeps its node and gets the new value; an empty path sets the root's.
  TNode* Node = FindNode(Path, false);
  if (Node == nullptr && CreateMissing && CreatePath(Path))
    Node = FindNode(Path, false);
  if (Node == nullptr)
    return false;
  Node->Value = Value;
  return true;
}

bool TNamespaceSearcher::CreatePath(std::string_view Path)
{
  // Trimming only serves the length test; the nodes are built from Path as it came, blanks
  // included.
  std::string_view Trimmed = Path;
  while (!Trimmed.empty() && static_cast<unsigned char>(Trimmed.front()) <= 32)
    Trimmed.remove_prefix(1);
  while (!Trimmed.empty() && static_cast<unsigned char>(Trimmed.back()) <= 32)
    Trimmed.remove_suffix(1);
  if (Trimmed.size() < 2)
    return false;
  if (Path.size() == 2 && Path.front() == FSeparator)
    return false;
  TNode* Node = FRoot.get();
  ForEachSegment(Path, FSeparator,
                 [&](std::string_view Segment)
                 {
                   TNode* Child = nullptr;
                   // Nodes on the way are reused: after "/a/b", "/a/c" adds one node.
                   Node = FindChild(*Node, Segment, Child) ? Child : CreateNode(Node, Segment);
                   return true;
                 });
  return true;
}

TNamespaceSearcher::TNode* TNamespaceSearcher::CreateNode(TNode* Parent, std::string_view Segment)
{
  // Parents enter FNodes before their children, the order Clear relies on.
  FNodes.push_back(std::make_unique<TNode>(&FManagers, Parent));
  TNode* Node = FNodes.back().get();
  Parent->Children.Add(Segment, Node);
  Parent->ChildNames.emplace_back(std::string(Segment), Node);
  return Node;
}

} // namespace corvalin
