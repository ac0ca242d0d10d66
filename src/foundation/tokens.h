// Trimming and token cutting for request lines, command lines and value texts.
// A blank is a space or a tab, nothing else. Positions are 1-based.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

std::string TrimLeftBlanks(const std::string& Text);
std::string TrimRightBlanks(const std::string& Text);
std::string TrimBlanks(const std::string& Text);

// Removes the first character; nothing for empty text.
void DeleteFirstChar(std::string& Text);

// Token := the text before the first Delimiter; Text keeps what follows it
// (the delimiter is dropped). Without a delimiter Token is the whole text and
// Text becomes empty. With ' ' as delimiter Text is first trimmed of blanks at
// both ends, so a loop over words separated by several spaces gets no empty
// tokens.
void FetchToken(std::string& Text, std::string& Token, char Delimiter);

// FetchToken with ' ' but without the trimming.
void FetchWord(std::string& Text, std::string& Word);
// FetchWord with the word in upper case (ASCII letters only).
void FetchWordUpper(std::string& Text, std::string& Word);

// The rest of Text from Position on; the whole text for positions below 1.
std::string CopyFrom(const std::string& Text, int64_t Position);
// Cuts Text off before Position, so DeleteFrom(T, P) followed by CopyFrom(T, P)
// of the original gives the original back.
void DeleteFrom(std::string& Text, int64_t Position);

// When Separator occurs: Head := the text before its first occurrence, Text
// keeps what follows it. Otherwise Head := Text and Text stays unchanged.
void SplitAt(std::string& Head, std::string& Text, char Separator);

// The lines of Text, split at LF with a CR before the LF dropped; a last
// line without LF counts, a text that ends in LF has no empty last line.
std::vector<std::string> SplitTextLines(const std::string& Text);

} // namespace corvalin
