/*
 * Keeps the latest result's text and vendor bits in globals.
 */
#include "hostresult.h"

std::string g_sReceived;
unsigned g_nVendor = 0;

void __stdcall OnHostResult(unsigned nVendor, char* szXml, long)
{
    g_nVendor = nVendor;
    g_sReceived = szXml;
}
