// The host's side of the search object, for tests that hand it records
// directly: the last result text and its vendor bits.
#pragma once

#include "platform.h"

#include <string>

extern std::string g_sReceived;
extern unsigned g_nVendor;

// A ResultCallback that keeps what it is given in the two globals.
void __stdcall OnHostResult(unsigned nVendor, char* szXml, long);
