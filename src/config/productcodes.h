// Product codes ("NN-AAAAA": a two-digit project number, a hyphen and a
// five-digit article number), the model list behind them and the families of
// models between which a configuration may move.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

// The product code of the model this build is made for, used while no serial
// file names another one.
extern const char DefaultProductCode[9];

// "XX-XXXXX" for a serial of 16 characters or fewer, else its first 8.
std::string ProductCodeFromSerial(const std::string& Serial);

// Model index of the code's article number; 0 for an unknown one.
uint8_t ModelIndexFromProductCode(const std::string& ProductCode);

// The model name table entry; the entry of index 0 for an index out of range.
std::string ModelNameOfIndex(uint8_t ModelIndex);

// Whether Code is one of the five companion-device codes; Annotation then
// receives its " (Lumenwick ... - region)" text.
bool IsCompanionProductCode(const std::string& Code, std::string* Annotation = nullptr);

// The model name of a product code with the annotations of its project number.
std::string AnnotatedModelName(const std::string& ProductCode);

// Whether a configuration made for Other may be used on a device whose own
// product code is Own.
bool AreProductCodesCompatible(const std::string& Other, const std::string& Own);

} // namespace corvalin
