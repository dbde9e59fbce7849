// What the Windows host programs (the sample host and the test hosts) share so
// that a failing run says why: their output leaves line by line, so that what
// was printed before a failure is kept, and an unhandled exception is reported
// on stderr (code, address, module) before the process ends.
#pragma once

// Installs the unhandled-exception report; the first call of main.
void StartHostReport();

// printf to stdout, written and flushed as a whole (the CRT's line buffering
// is full buffering, and an unbuffered stream gets each character alone).
int HostPrintf(const char* szFormat, ...) __attribute__((format(gnu_printf, 1, 2)));

// A text to stdout, written and flushed as a whole.
void HostPuts(const char* szText);
