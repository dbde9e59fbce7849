// Result records: short XML texts formatted from a family's template.
#pragma once

#include <cstddef>

// Formats szTemplate into szOut (at most cbOut bytes with the NUL). A "%s"
// takes a const char* and writes it XML-escaped (& < > " become entities)
// without the control bytes that XML forbids (below 0x20 but TAB, LF and CR);
// every other byte is written as it is. "%d" takes an int; "%%" writes '%'.
// The output is cut at cbOut - 1 bytes. Answers the length written.
size_t FormatResultRecord(char* szOut, size_t cbOut, const char* szTemplate, ...);

// Appends szText to szOut at nPos with the same escaping, within cbOut.
size_t AppendXmlEscaped(char* szOut, size_t cbOut, size_t nPos, const char* szText);
