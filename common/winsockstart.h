// Windows Sockets start-up shared by the library's objects.
//
// Each object that needs Windows Sockets calls StartWinsock when it is made
// and EndWinsock when it goes; only the first start reaches WSAStartup and
// only the last end WSACleanup, one thread at a time. Pairs of WSAStartup and
// WSACleanup made on several threads at once can bring Wine's start-up count
// to zero while sockets are open, and its WSACleanup then closes every socket
// of the process.
#pragma once

#include "platform.h"

// Starts Windows Sockets 2.2 for one more user and copies its start-up data
// into *pData; the result of WSAStartup is not reported.
void StartWinsock(WSADATA* pData);
// Ends one user's start; the last user's end cleans up.
void EndWinsock();
