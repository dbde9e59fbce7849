// Windows headers in the one order that works with mingw-w64.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>
#include <rpc.h>
#include <objbase.h>
