// Reading a whole file into memory, for the readers of small text files
// (the INI reader, the blacklist). No state; any thread.
#pragma once

#include <string>

// Appends the file's bytes to out; false when it cannot be opened or a read
// fails (out may then hold a part of it).
bool readWholeFile(const char* path, std::string* out);
