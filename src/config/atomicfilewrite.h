// Replacing a file so that a reader sees either the old or the complete new
// content, also across a power cut: a fresh temporary file (mode 0600, never
// a link that someone planted), synced, renamed over the target, and the
// directory synced so that the rename itself is durable.
#pragma once

#include <string>

namespace corvalin
{

// Writes Data to TempName (a leftover file of that name is removed first) and
// renames it to FileName. False with the reason in Error when any step
// failed; the target is then unchanged and the temporary file removed.
bool WriteFileAtomically(const std::string& FileName, const std::string& TempName, const std::string& Data,
                         std::string& Error);

// Writes FileName in place (created with mode 0600 when missing, truncated
// otherwise, never through a link) and syncs it.
bool WriteFileInPlace(const std::string& FileName, const std::string& Data, std::string& Error);

// The whole file; a link is followed. Throws std::system_error when it cannot
// be opened or read.
std::string ReadWholeFile(const std::string& FileName);
// The rest of an open file; FileName only names it in the error.
std::string ReadWholeDescriptor(int Fd, const std::string& FileName);

// The directory part of a path including its final "/", "./" when there is none.
std::string DirectoryOfPath(const std::string& FileName);

} // namespace corvalin
