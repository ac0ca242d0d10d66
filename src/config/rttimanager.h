// The view of the configuration tree that every user interface and the
// configuration file see: for one bound object, its listed properties in
// declaration order, its child objects (collection items as OBJECT__n first,
// then class-typed properties), lookup of children and properties by name,
// caption or position ("ITEMS[n]"), dotted path resolution, and reading and
// setting values as text. A view of the root holds a view of every child,
// so one bound view covers the whole tree. Not thread-safe: used under the
// configurator's lock; re-bound after the tree's structure changed.
//
// Bodies: rttimanager.cpp; the XML reading and writing in rttixml.cpp.
#pragma once

#include "config/propertytable.h"
#include "config/stringlist.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TStringBuilder;
class TXML;

class TRTTIManager
{
public:
  TRTTIManager() = default;
  TRTTIManager(const TRTTIManager&) = delete;
  TRTTIManager& operator=(const TRTTIManager&) = delete;
  ~TRTTIManager();

  TPersistent* GetRTTIObject() const { return FObject; }
  // Rebuilds the view from scratch. Binding an object sets the owner of
  // every configurable child object to the object holding it.
  void SetRTTIObject(TPersistent* Object);
  // The element name in the XML text and the last path component. A name
  // set before binding is kept; otherwise the class name without its "T".
  const std::string& GetTagName() const { return FTagName; }
  void SetTagName(const std::string& Name) { FTagName = Name; }
  // Class name of the bound object, "nil" when none.
  const std::string& GetTagClassType() const { return FTagClassType; }

  // Names, captions, item names and "ITEMS[n]", in any letter case.
  TRTTIManager* FindChild(std::string_view Name);
  // Names and captions in any letter case; none for a child that is
  // configurable (it is reached as a child only).
  const TPropertyInfo* FindPropInfo(std::string_view Name);
  // The view of the object the path names and, when its last component is
  // a property (or a string list or virtual string), that component as
  // written in Rest. None when it does not resolve.
  TRTTIManager* ResolvePath(std::string_view Path, std::string& Rest);

  bool HasProperty(std::string_view Name) { return FindPropInfo(Name) != nullptr; }
  bool HasGetter(std::string_view Name);
  bool HasSetter(std::string_view Name);
  int32_t GetPropertyCount() const { return static_cast<int32_t>(FPropertyNames.size()); }
  std::string GetPropertyName(int32_t Index) const;
  int32_t GetChildCount() const { return static_cast<int32_t>(FChildren.size()); }
  std::string GetChildName(int32_t Index) const;
  TRTTIManager* GetChild(int32_t Index) const;
  // The declared name of the property that Name (name or caption) finds.
  std::string GetCanonicalName(std::string_view Name);
  std::string GetPropertyTypeName(std::string_view Name);
  // The kind number; 15 when no property is found.
  int32_t GetPropertyKind(std::string_view Name);
  std::unique_ptr<TStringList> GetEnumValues(std::string_view Name);
  // The object a class-typed property holds.
  TPersistent* GetChildObject(std::string_view Name);

  std::string GetPropertyText(std::string_view Name);
  // The same for a property FindPropInfo gave for this object's class.
  std::string GetPropertyText(const TPropertyInfo& Info);
  // Refusals are logged (at Warning for integers, enumerations and sets);
  // a secret property's value never appears in a log line.
  void SetPropertyText(std::string_view Name, const std::string& Value);

  // Drops the views of the child objects (items and class-typed
  // properties) and keeps the object's own properties, so no path through
  // this view reaches an object below it until it is bound again: for a
  // batch of changes whose setters free objects below, bound once at its
  // end. Cheap when nothing is left to drop.
  void ReleaseChildren();

  // ObjectPath of the bound object (when configurable) and of everything
  // below it.
  void AssignPaths(const std::string& Path);

  // The configuration XML of the bound object and everything below it
  // (rttixml.cpp): the element named TagName at Depth, stored properties in
  // declaration order, stored collection items numbered densely.
  std::string ObjectsToXML(int32_t Depth);
  void WriteXML(TStringBuilder& Builder, int32_t Depth);
  // Sets every property that has an element in Node (by its upper-case
  // name) through its setter; collection items are created only in an
  // empty collection. Bad values are logged and skipped.
  void ApplyXML(const TXML& Node);
  // The post-load hook of every object not loaded yet, each object before
  // its children.
  void RunLoadedHooks();
  std::string GetXML() { return ObjectsToXML(0); }
  // Text holds the object's own elements without an enclosing element;
  // applied, then the post-load pass.
  void SetXML(const std::string& Text);

private:
  struct TNamedProperty
  {
    std::string Name;
    const TPropertyInfo* Info;
  };
  struct TNamedChild
  {
    std::string Name;
    std::unique_ptr<TRTTIManager> View;
  };

  void Clear();
  TRTTIManager& AddChild(const std::string& Name, TPersistent* Object);
  void BindItems();
  void BindProperties();
  void RefillChildCaptions();
  void RefillPropertyCaptions();
  void SetByKind(const TPropertyInfo& Info, std::string& Value);
  bool IsStored(std::string_view Name) const;
  // The child view named exactly Name, tried first at position Hint.
  TRTTIManager* ChildNamed(std::string_view Name, size_t Hint) const;
  void WriteContent(TStringBuilder& Builder, int32_t Depth);
  // ApplyXML without its catch: a failing child is reported by the loop of
  // its parent, which goes on with the next entry.
  void ApplyElement(const TXML& Node);
  void ApplyEntries(const TXML& Node);
  void ApplyLines(const TXML& Node);

  TPersistent* FObject = nullptr;
  std::string FTagName;
  std::string FTagClassType = "nil";
  std::vector<TNamedProperty> FPropertyNames;
  std::unordered_map<std::string, const TPropertyInfo*> FProperties;
  std::unordered_map<std::string, const TPropertyInfo*> FPropertyCaptions;
  std::vector<TNamedChild> FChildren;
  std::unordered_map<std::string, TRTTIManager*> FChildIndex;
  std::unordered_map<std::string, TRTTIManager*> FChildCaptions;
};

} // namespace corvalin
