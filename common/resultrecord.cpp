/*
 * Builds bounded text records from a template, escaping string arguments for XML. The formatter
 * walks the template once and hands each piece to the append helpers, which take the current
 * length and answer the new one. They keep that length at cbOut - 1 or less, so there is room for
 * the NUL that the formatter writes at the end.
 */
#include "resultrecord.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Cuts the piece to the room left and writes no NUL. With cbOut 8, nPos 5 and n 4 there is room
// for 2 bytes, and the answer is 7.
size_t AppendRaw(char* szOut, size_t cbOut, size_t nPos, const char* p, size_t n)
{
    if (nPos + 1 >= cbOut)
        return nPos;
    size_t nRoom = cbOut - 1 - nPos;
    if (n > nRoom)
        n = nRoom;
    memcpy(szOut + nPos, p, n);
    return nPos + n;
}

} // namespace

// Writes no NUL, so a direct caller must terminate the text. A null szText adds nothing.
size_t AppendXmlEscaped(char* szOut, size_t cbOut, size_t nPos, const char* szText)
{
    if (szText == nullptr)
        return nPos;
    for (const char* p = szText; *p; ++p)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            continue;
        const char* szEntity = nullptr;
        switch (*p)
        {
        case '&': szEntity = "&amp;"; break;
        case '<': szEntity = "&lt;"; break;
        case '>': szEntity = "&gt;"; break;
        case '"': szEntity = "&quot;"; break;
        default: break;
        }
        if (szEntity)
        {
            // With cbOut 8 and nPos 3, "&amp;" would need 3 + 5 + 1 = 9 bytes, so the text ends at
            // 3.
            size_t n = strlen(szEntity);
            // An entity is written whole or not at all.
            if (nPos + n + 1 > cbOut)
                return nPos;
            nPos = AppendRaw(szOut, cbOut, nPos, szEntity, n);
        }
        else
        {
            nPos = AppendRaw(szOut, cbOut, nPos, p, 1);
        }
    }
    return nPos;
}

size_t FormatResultRecord(char* szOut, size_t cbOut, const char* szTemplate, ...)
{
    if (szOut == nullptr || cbOut == 0)
        return 0;
    va_list args;
    va_start(args, szTemplate);
    size_t nPos = 0;
    // Another letter after '%' is copied literally and takes no argument.
    for (const char* p = szTemplate; *p; ++p)
    {
        if (p[0] == '%' && p[1] == 's')
        {
            nPos = AppendXmlEscaped(szOut, cbOut, nPos, va_arg(args, const char*));
            ++p;
        }
        else if (p[0] == '%' && p[1] == 'd')
        {
            // The longest int, -2147483648, takes 11 characters and the NUL.
            char szNumber[16];
            int n = snprintf(szNumber, sizeof(szNumber), "%d", va_arg(args, int));
            nPos = AppendRaw(szOut, cbOut, nPos, szNumber, n > 0 ? static_cast<size_t>(n) : 0);
            ++p;
        }
        else if (p[0] == '%' && p[1] == '%')
        {
            nPos = AppendRaw(szOut, cbOut, nPos, "%", 1);
            ++p;
        }
        else
        {
            nPos = AppendRaw(szOut, cbOut, nPos, p, 1);
        }
    }
    va_end(args);
    szOut[nPos] = '\0';
    return nPos;
}
