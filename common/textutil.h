// Text helpers: printf-style formatting into strings, UTF-16 <-> UTF-8 and
// thread-ANSI conversion, splitting, replacing, HTML entity decoding and the
// cleaning of fixed-size record fields.
// No state and no locks: every function may run on any thread at once.
#pragma once

#include <set>
#include <string>
#include <vector>

// Formats with the platform's printf conventions (msvcrt: "%C" is a wide
// character in the narrow form, "%s" a wide string in the wide form, "%I64u").
// out receives exactly the formatted text; a format the runtime rejects
// leaves out empty.
void FormatString(std::string& out, const char* szFormat, ...) __attribute__((format(ms_printf, 2, 3)));
void FormatStringW(std::wstring& out, const wchar_t* szFormat, ...);

// UTF-16 <-> UTF-8. A null text gives an empty result; so does a failed conversion.
std::string WideToUtf8(const wchar_t* szText);
std::wstring Utf8ToWide(const char* szText);

// UTF-16 <-> the ANSI code page of the calling thread's locale (CP_THREAD_ACP).
// Characters the code page lacks become its default character. The string
// forms convert up to the first NUL. Null, empty or unconvertible texts give
// an empty result.
std::wstring AnsiToWide(const char* szText);
std::wstring AnsiToWide(const std::string& strText);
std::string WideToAnsi(const wchar_t* szText);
std::string WideToAnsi(const std::wstring& strText);

// Tokens between delimiters, in text order: empty tokens are kept, except a
// last one (so "a," gives one token and "" none). A null text gives nothing.
std::vector<std::string> SplitString(const char* szText, char chDelimiter);
std::vector<std::wstring> SplitString(const wchar_t* szText, wchar_t chDelimiter);
// The distinct tokens of the same split, in ascending order of character values.
std::set<std::string> SplitToSet(const char* szText, char chDelimiter);
std::set<std::wstring> SplitToSet(const wchar_t* szText, wchar_t chDelimiter);

// Replaces every occurrence of strWhat by strBy; each search resumes right
// behind the inserted text, so inserted text is never searched again.
// An empty strWhat changes nothing.
void ReplaceAll(std::string& strText, const std::string& strWhat, const std::string& strBy);
void ReplaceAll(std::wstring& strText, const std::wstring& strWhat, const std::wstring& strBy);

// Decodes &amp; &lt; &gt; &quot; and &nbsp; (to a blank), in that order, each
// over the result of the previous one: "&amp;lt;" therefore ends as "<".
// Other entities and numeric references stay as they are.
std::string DecodeEntities(const std::string& strText);
std::wstring DecodeEntities(const std::wstring& strText);

// Cuts a field at its last byte and at every byte outside '!' .. '|'.
void TrimField(char* pField, int nSize);
// Ends a record at its last byte and at every CR or LF.
void StripCRLF(char* pRecord, int nLength);
