// Splits a text of key/value pairs ("a=1&b=2") into a map of wide strings.
//
// Keys and values are kept exactly as they stand: no trimming and no
// percent-, plus- or entity-decoding. The first occurrence of a key wins. A
// piece without a key/value separator ends the parse; the pairs before it
// stay. Pieces longer than kMaxPiece characters are cut there, and the rest
// of such a run is read as the next piece.
//
// No lock: an object is used by one thread at a time.
#pragma once

#include <map>
#include <string>

class CKeyValueParser
{
public:
    enum { kMaxPiece = 4095 };

    CKeyValueParser();
    CKeyValueParser(const wchar_t* szText, wchar_t chKeyValue, wchar_t chPair);
    CKeyValueParser(const char* szText, wchar_t chKeyValue, wchar_t chPair);
    ~CKeyValueParser();

    // Empties the map and fills it from the text; a null text only empties it.
    void Parse(const wchar_t* szText, wchar_t chKeyValue, wchar_t chPair);
    // The text converted with the system's default ANSI code page (CP_ACP).
    // A null text, or one that cannot be converted, leaves the map as it was.
    void Parse(const char* szText, wchar_t chKeyValue, wchar_t chPair);

    // The value of exactly this key (case-sensitive), or an empty string.
    // A null key stands for the empty key.
    std::wstring GetValue(const wchar_t* szKey) const;
    // 1 and strValue set when the key is present; 0 and strValue untouched.
    int Lookup(const wchar_t* szKey, std::wstring& strValue) const;

    const std::map<std::wstring, std::wstring>& Pairs() const { return m_pairs; }

private:
    std::map<std::wstring, std::wstring> m_pairs;
    wchar_t m_chKeyValue;
    wchar_t m_chPair;
};
