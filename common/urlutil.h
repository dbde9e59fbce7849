// Splitting http, https and rtsp URLs into host, port, path and query, and
// host:port texts. No state and no lock.
#pragma once

#include <string>

// addr (passed empty) gets the host, bracketed IPv6 hosts without brackets;
// port the given port or the scheme's default (80, 443, 554); page the path
// up to "?"; query the text behind "?" (left unchanged when there is none).
// Returns 1 when addr and page are both non-empty; a null url returns 0 and
// leaves every output unchanged.
int SplitURL(const char* url, std::string& addr, unsigned short& port, std::string& page,
             std::string& query, int& ssl, int& ipv6);
// Converts with the thread's ANSI code page; addr, page and query are always
// replaced (query empty when the URL has none) unless url is null.
int SplitURLW(const wchar_t* url, std::wstring& addr, unsigned short& port, std::wstring& page,
              std::wstring& query, int& ssl, int& ipv6);

// "host:port", or "[host]:port" for a bracketed host; 1 with out set, or 0
// with out unchanged when SplitURL answers 0.
int FormatHostPort(const char* url, std::string& out);
int FormatHostPortW(const wchar_t* url, std::wstring& out);
