// The content area of an HTML configurator page, built after the session
// and read-right checks and after the posted values were applied: the
// object page (functions, properties, child objects, tools, each a link to
// its own page) or one editor for a property or a value object (string
// list, selection, validated string), each a small form posting back.
//
// Forms that change anything carry the session's form token and use POST;
// Cancel, Back and Ok-back are plain links, so no script is needed. A value
// the property refused comes back in its editor as typed.
#pragma once

#include "configeditors/htmlconfigpage.h"

#include <string>

namespace corvalin
{

class TPersistent;
class TStrings;
class TVirtualStringsSelection;
class TValidatedVirtualString;

class THTMLConfigContent
{
public:
  THTMLConfigContent(TWebConfigurator& Owner, TWebConfigurator::TPage& Page);
  std::string Build();

private:
  std::string ObjectPage();
  std::string Functions();
  std::string PropertyList();
  std::string Children();
  std::string Tools();
  std::string ScalarEditor(const std::string& TypeName, int32_t Kind);

  std::string TextEditor(int32_t Size);
  std::string BooleanEditor();
  std::string EnumerationEditor();
  std::string PasswordEditor();
  std::string MemoEditor();
  std::string CollectionItemSelector();
  std::string ListMemoEditor(TStrings& List);
  std::string StringListEditor(TStrings& List);
  std::string SelectionEditor(TVirtualStringsSelection& Selection);
  std::string ValidatedStringEditor(TValidatedVirtualString& Value);

  // The value shown in an editor: the refused typed text, else the stored one.
  std::string EditedValue();
  bool MayWriteProperty();
  void SaveWhenAutomatic();
  // "Ok" and a link "Cancel" to the parent's page.
  std::string OkCancel();
  // A link "Ok" to the parent's page.
  std::string OkBack();
  std::string ParentLink();
  std::string Table(const std::string& Heading, const std::string& Body);

  TWebConfigurator& FOwner;
  TConfigurator& FConfigurator;
  TWebConfigurator::TPage& FPage;
  std::string FPath;
  std::string FParent;
};

} // namespace corvalin
