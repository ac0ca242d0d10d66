/*
 * Maps product codes to models and decides which models may exchange configurations. The article
 * number behind the hyphen selects a model index through Articles, and the index selects a name in
 * ModelNames. The two leading digits, the project number, only add annotations to that name.
 * Compatibility works on whole codes, which are brought to a common "PP-" form where needed and
 * then looked up in the family lists.
 */
#include "config/productcodes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace corvalin
{

const char DefaultProductCode[9] = "01-10020";

namespace
{

// The position in this table is the model index used in Articles, so entries must not be reordered
// or inserted without changing the indices there. Entry 0 doubles as the name for everything
// unknown.
constexpr std::array<std::string_view, 39> ModelNames = {
    "Unknown model",        "Corvalin Router",        "Corvalin Router S100", "Corvalin Router S110",
    "Corvalin Router S120", "Corvalin Router S200",   "Corvalin Router S210", "Corvalin Router S220",
    "Corvalin Router M300", "Corvalin Router M310",   "Corvalin Router M320", "Corvalin Router M400",
    "Corvalin Router M410", "Corvalin Router M420",   "Corvalin Router L500", "Corvalin Router L510",
    "Corvalin Router L520", "Corvalin Router L600",   "Corvalin Router L610", "Corvalin Router X700",
    "Corvalin Router X710", "Corvalin Router X720",   "Corvalin Rack R800",   "Corvalin Rack R810",
    "Corvalin Rack R820",   "Corvalin Rack R830",     "Corvalin Rack R840",   "Corvalin Virtual V1",
    "Corvalin Virtual V2",  "Corvalin Hub H100",      "Corvalin Hub H200",    "Corvalin Hub H300",
    "Corvalin Hub H400",    "Corvalin Hub H500",      "Corvalin Hub Virtual", "Corvalin Mobile P1",
    "Corvalin Mobile P2",   "Corvalin Lumenwick LTE", "Corvalin Lumenwick R"};

struct TArticle
{
  std::string_view Number;
  uint8_t ModelIndex;
};

// Article numbers 10010, 10020, ... name the models 2 to 38 in order.
constexpr std::array<TArticle, 37> Articles = {{
    {"10010", 2},  {"10020", 3},  {"10030", 4},  {"10040", 5},  {"10050", 6},  {"10060", 7},  {"10070", 8},
    {"10080", 9},  {"10090", 10}, {"10100", 11}, {"10110", 12}, {"10120", 13}, {"10130", 14}, {"10140", 15},
    {"10150", 16}, {"10160", 17}, {"10170", 18}, {"10180", 19}, {"10190", 20}, {"10200", 21}, {"10210", 22},
    {"10220", 23}, {"10230", 24}, {"10240", 25}, {"10250", 26}, {"10260", 27}, {"10270", 28}, {"10280", 29},
    {"10290", 30}, {"10300", 31}, {"10310", 32}, {"10320", 33}, {"10330", 34}, {"10340", 35}, {"10350", 36},
    {"10360", 37}, {"10370", 38},
}};

// Code is compared as a whole, project number included; Annotation starts with a blank because it
// is appended directly to a model name.
struct TCompanion
{
  std::string_view Code;
  std::string_view Annotation;
};

// The region is carried by the project number, so that every companion code
// keeps the article number of its model and shows that model's name.
constexpr std::array<TCompanion, 5> Companions = {{
    {"51-10360", " (Lumenwick LTE - EU)"},
    {"52-10360", " (Lumenwick LTE - US)"},
    {"53-10360", " (Lumenwick LTE - APAC)"},
    {"56-10370", " (Lumenwick R - EU)"},
    {"57-10370", " (Lumenwick R - US)"},
}};

// Each family lists its members in the "01-" and in the "PP-" form.
const std::array<std::vector<std::string_view>, 5>& Families()
{
  // Built at the first call and shared from then on. The views point to string literals, so they
  // stay valid for the whole run.
  static const std::array<std::vector<std::string_view>, 5> Table = {{
      {"01-10010", "01-10020", "01-10030", "01-10040", "01-10050", "01-10060", "PP-10010", "PP-10020",
       "PP-10030", "PP-10040", "PP-10050", "PP-10060"},
      {"01-10070", "01-10080", "01-10090", "01-10100", "01-10110", "01-10120", "01-10130", "PP-10070",
       "PP-10080", "PP-10090", "PP-10100", "PP-10110", "PP-10120", "PP-10130"},
      {"01-10360", "01-10370", "PP-10360", "PP-10370"},
      {"01-10140", "01-10150", "01-10160", "01-10170", "01-10180", "PP-10140", "PP-10150", "PP-10160",
       "PP-10170", "PP-10180"},
      {"01-10280", "01-10290", "01-10300", "01-10310", "01-10320", "01-10330", "PP-10280", "PP-10290",
       "PP-10300", "PP-10310", "PP-10320", "PP-10330"},
  }};
  return Table;
}

// 0 means that the code does not start with two digits, as in "PP-10010". It lies outside the
// ranges AnnotatedModelName tests, so such a code gets no project annotation.
int ProjectNumber(const std::string& Code)
{
  if (Code.size() < 2 || !std::isdigit(static_cast<unsigned char>(Code[0])) ||
      !std::isdigit(static_cast<unsigned char>(Code[1])))
    return 0;
  return (Code[0] - '0') * 10 + (Code[1] - '0');
}

bool StartsWithAny(const std::string& Code, std::string_view Firsts)
{
  return !Code.empty() && Firsts.find(Code[0]) != std::string_view::npos;
}

// "51-10360" becomes "PP-10360": the project number is dropped and the article number kept.
std::string ProjectForm(const std::string& Code)
{
  return "PP-" + (Code.size() > 3 ? Code.substr(3) : std::string());
}

} // namespace

std::string ProductCodeFromSerial(const std::string& Serial)
{
  if (Serial.size() <= 16)
    return "XX-XXXXX";
  return Serial.substr(0, 8);
}

uint8_t ModelIndexFromProductCode(const std::string& ProductCode)
{
  // substr throws when it starts behind the end, so shorter codes leave here. A code of exactly
  // three characters gives an empty article, which matches no entry.
  if (ProductCode.size() < 3)
    return 0;
  const std::string_view Article = std::string_view(ProductCode).substr(3);
  for (const TArticle& Entry : Articles)
    if (Entry.Number == Article)
      return Entry.ModelIndex;
  return 0;
}

std::string ModelNameOfIndex(uint8_t ModelIndex)
{
  return std::string(ModelNames[ModelIndex < ModelNames.size() ? ModelIndex : 0]);
}

bool IsCompanionProductCode(const std::string& Code, std::string* Annotation)
{
  for (const TCompanion& Entry : Companions)
    if (Entry.Code == Code)
    {
      if (Annotation)
        *Annotation = std::string(Entry.Annotation);
      return true;
    }
  return false;
}

std::string AnnotatedModelName(const std::string& ProductCode)
{
  std::string Name = ModelNameOfIndex(ModelIndexFromProductCode(ProductCode));
  const int N = ProjectNumber(ProductCode);
  // Project 55 falls through both ranges and shows the bare model name. "51-10360" gives "Corvalin
  // Lumenwick LTE (Lumenwick LTE - EU) (64 Bit)"; "60-10020", which is no companion code, gives
  // "Corvalin Router S110 (PROJECT #60) (64 Bit)".
  if (N >= 50 && N <= 69 && N != 55)
  {
    std::string Annotation;
    if (IsCompanionProductCode(ProductCode, &Annotation))
      Name += Annotation;
    else
      Name += " (PROJECT #" + std::to_string(N) + ")";
  }
  else if (N >= 70 && N <= 89)
    Name += " (CUSTOM FIRMWARE PROJECT #" + std::to_string(N) + ")";
  return Name + " (64 Bit)";
}

bool AreProductCodesCompatible(const std::string& Other, const std::string& Own)
{
  // Has to come first: it is the only way for a code starting with 7 or 8 to be accepted, namely
  // by the identical code.
  if (Other == Own)
    return true;
  if (StartsWithAny(Other, "78") || StartsWithAny(Own, "78"))
    return false;
  std::string O = Own;
  std::string X = Other;
  // A device with a project code is looked up in its "PP-" form. Since the families list both
  // forms, it still accepts the standard "01-" configurations of its family.
  if (StartsWithAny(O, "56"))
    O = ProjectForm(O);
  if (StartsWithAny(X, "56"))
  {
    // Between two different project codes nothing may move, even for the same article: "51-10360"
    // is refused on "52-10360". On "01-10370" it becomes "PP-10360", shares a family with the
    // device's code and is accepted.
    if (O.rfind("PP-", 0) == 0)
      return false;
    X = ProjectForm(X);
  }
  // Both codes must be in the same family. Articles listed in none, such as 10190, are therefore
  // compatible with the identical code only.
  for (const auto& Family : Families())
  {
    const bool HasOwn = std::find(Family.begin(), Family.end(), O) != Family.end();
    const bool HasOther = std::find(Family.begin(), Family.end(), X) != Family.end();
    if (HasOwn && HasOther)
      return true;
  }
  return false;
}

} // namespace corvalin
