/*
 * Cuts a URL from left to right with one scanner: scheme, bracketed host, port, host, path, query.
 * The wide functions convert to ANSI, call the narrow ones and convert the results back, so the
 * parsing rules exist once, in SplitURL.
 */
#include "platform.h"
#include "urlutil.h"
#include "textscanner.h"
#include "textutil.h"
#include "trace.h"

#include <cstring>

int SplitURL(const char* url, std::string& addr, unsigned short& port, std::string& page,
             std::string& query, int& ssl, int& ipv6)
{
    if (!url)
        return 0;

    CTextScanner parser(url);
    bool bRtsp = false;
    if (parser.StartsWith("http://")) {
        ssl = 0;
        parser.Skip(7);
    } else if (parser.StartsWith("https://")) {
        ssl = 1;
        parser.Skip(8);
    } else {
        ssl = 0;
    }
    if (parser.StartsWith("rtsp://")) {
        bRtsp = true;
        parser.Skip(7);
    }

    if (*parser.GetPos() == '[') {
        parser.Skip(1);
        parser.ReadUntil(']');
        addr = parser.GetToken();
        if (*parser.GetPos())
            parser.Skip(1);
        ipv6 = 1;
    } else {
        ipv6 = 0;
    }

    port = bRtsp ? 554 : (ssl ? 443 : 80);

    // A ":" anywhere in the rest starts the port.
    if (strchr(parser.GetPos(), ':')) {
        parser.ReadUntil(':');
        NV_TRACE("ipv4: %s\n", parser.GetToken());
        if (addr.empty())
            addr = parser.GetToken();
        parser.Skip(1);
        port = static_cast<unsigned short>(parser.ReadUInt() & 0xFFFF);
    }

    parser.ReadUntil('/');
    if (addr.empty())
        addr = parser.GetToken();

    parser.ReadUntil('?');
    page = parser.GetToken();

    if (*parser.GetPos() == '?') {
        parser.Skip(1);
        query = parser.GetPos();
    }

    return !addr.empty() && !page.empty() ? 1 : 0;
}

int SplitURLW(const wchar_t* url, std::wstring& addr, unsigned short& port, std::wstring& page,
              std::wstring& query, int& ssl, int& ipv6)
{
    if (!url)
        return 0;
    const std::string sAddr = WideToAnsi(url);
    std::string sHost, sPage, sQuery;
    // The fresh local strings meet SplitURL's need for an empty addr, whatever the caller's
    // strings hold.
    const int nResult = SplitURL(sAddr.c_str(), sHost, port, sPage, sQuery, ssl, ipv6);
    addr = AnsiToWide(sHost);
    page = AnsiToWide(sPage);
    query = AnsiToWide(sQuery);
    return nResult;
}

int FormatHostPort(const char* url, std::string& out)
{
    std::string sHost, sPage, sQuery;
    unsigned short nPort = 0;
    int nSsl = 0, nIpv6 = 0;
    if (!SplitURL(url, sHost, nPort, sPage, sQuery, nSsl, nIpv6))
        return 0;
    if (nIpv6)
        FormatString(out, "[%s]:%d", sHost.c_str(), static_cast<int>(nPort));
    else
        FormatString(out, "%s:%d", sHost.c_str(), static_cast<int>(nPort));
    return 1;
}

int FormatHostPortW(const wchar_t* url, std::wstring& out)
{
    const std::string sAddr = WideToAnsi(url);
    std::string sRet;
    const int nResult = FormatHostPort(sAddr.c_str(), sRet);
    if (nResult)
        out = AnsiToWide(sRet);
    return nResult;
}
