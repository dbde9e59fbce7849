/*
 * Splits text such as "a=1&b=2" into pairs and answers look-ups by key. The wide Parse does the
 * splitting; the narrow one converts its text and hands it on. The look-ups only read the stored
 * pairs.
 */
#include "keyvalueparser.h"

#include "platform.h"

#include <cwchar>
#include <vector>

CKeyValueParser::CKeyValueParser() : m_chKeyValue(L'='), m_chPair(L'&') {}

CKeyValueParser::CKeyValueParser(const wchar_t* szText, wchar_t chKeyValue, wchar_t chPair)
    : m_chKeyValue(L'='), m_chPair(L'&')
{
    Parse(szText, chKeyValue, chPair);
}

CKeyValueParser::CKeyValueParser(const char* szText, wchar_t chKeyValue, wchar_t chPair)
    : m_chKeyValue(L'='), m_chPair(L'&')
{
    Parse(szText, chKeyValue, chPair);
}

CKeyValueParser::~CKeyValueParser() = default;

void CKeyValueParser::Parse(const wchar_t* szText, wchar_t chKeyValue, wchar_t chPair)
{
    m_pairs.clear();
    m_chKeyValue = chKeyValue;
    m_chPair = chPair;
    if (szText == nullptr || *szText == L'\0')
        return;

    wchar_t szPiece[kMaxPiece + 1];
    const wchar_t* p = szText;
    for (;;)
    {
        size_t n = 0;
        while (*p != L'\0' && *p != chPair && n < kMaxPiece)
            szPiece[n++] = *p++;
        szPiece[n] = L'\0';

        // Without this skip, an empty piece as in "a=1&&b=2" would end the parse below. The zero
        // test keeps p inside the text when chPair is itself zero.
        if (n == 0 && *p == chPair && *p != L'\0')
        {
            ++p;
            continue;
        }

        // A piece without chKeyValue ends the parse and keeps the pairs before it; a trailing
        // chPair ends here too, with n at 0.
        const wchar_t* pSep = wmemchr(szPiece, chKeyValue, n);
        if (pSep == nullptr)
            return;
        std::wstring strKey(szPiece, pSep - szPiece);
        // Only the first chKeyValue splits: "a=b=c" has n 5 and gives the value "b=c", length 3.
        std::wstring strValue(pSep + 1, szPiece + n - (pSep + 1));
        m_pairs.emplace(std::move(strKey), std::move(strValue));

        if (*p == L'\0')
            return;
        ++p;
    }
}

void CKeyValueParser::Parse(const char* szText, wchar_t chKeyValue, wchar_t chPair)
{
    if (szText == nullptr)
        return;
    // Length -1 makes the count include the terminator.
    int nChars = MultiByteToWideChar(CP_ACP, 0, szText, -1, nullptr, 0);
    if (nChars <= 0)
        return;
    std::vector<wchar_t> buffer(static_cast<size_t>(nChars) + 1, L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, szText, -1, buffer.data(), nChars) <= 0)
        return;
    buffer[nChars] = L'\0';
    Parse(buffer.data(), chKeyValue, chPair);
}

std::wstring CKeyValueParser::GetValue(const wchar_t* szKey) const
{
    auto pos = m_pairs.find(szKey ? szKey : L"");
    return pos == m_pairs.end() ? std::wstring() : pos->second;
}

// Tells a missing key from an empty value, which GetValue cannot; on 0 strValue is untouched.
int CKeyValueParser::Lookup(const wchar_t* szKey, std::wstring& strValue) const
{
    auto pos = m_pairs.find(szKey ? szKey : L"");
    if (pos == m_pairs.end())
        return 0;
    strValue = pos->second;
    return 1;
}
