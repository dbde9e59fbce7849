// Cursor over a NUL-terminated 8-bit text owned by the caller, with tests at
// the cursor and reads into an owned token buffer; character tables used as
// stop sets and for ASCII case folding; Boyer-Moore-Horspool substring search.
#pragma once

// 256 entries each, indexed by the unsigned value of a byte.
extern const unsigned char g_CRLFTable[256];       // 1 at LF and CR
extern const unsigned char g_BlankTable[256];      // 1 at 0x09..0x0D and space
extern const unsigned char g_DigitTable[256];      // 1 at '0'..'9'
extern const unsigned char g_LowerCaseTable[256];  // 'A'..'Z' -> 'a'..'z', others unchanged

class CTextScanner
{
public:
    CTextScanner();
    CTextScanner(const char* szText);
    ~CTextScanner();
    CTextScanner(const CTextScanner&) = delete;
    CTextScanner& operator=(const CTextScanner&) = delete;

    // A null text leaves the cursor where it is.
    void SetText(const char* szText);

    // Moves past the next run of CR/LF characters; 1 when a character follows.
    int NextLine();
    // Case-insensitive (ASCII) test at the cursor; the cursor does not move.
    // 0 when fewer than n characters are left.
    int StartsWith(const char* szPrefix);
    int StartsWithN(const char* szPrefix, unsigned n);

    // Copies the next n characters into the token and moves past them; does
    // nothing when fewer than n characters are left.
    void Skip(unsigned n);
    // Token = the characters up to the first stop character (table entry
    // non-zero) or the end; the cursor stays on the stop character.
    void ReadUntilAnyOf(const unsigned char* pStopTable);
    void ReadUntil(char c);
    // Decimal digits at the cursor (no sign, no blanks), modulo 2^32.
    unsigned ReadUInt();
    // Digits with an optional fraction, in single precision.
    float ReadFloat();

    const char* GetToken();
    const char* GetPos();

    // Stores *pSource at nIndex of the token buffer, growing it first.
    void PutChar(unsigned nIndex, const char* pSource);

    // Counts the characters up to the first stop character or the end; with a
    // destination also copies them there with a NUL behind. Cursor unchanged.
    int CopyUntilAnyOf(char* pDest, const unsigned char* pStopTable);
    // Moves past the next c (or to the end); 1 when a character follows.
    int SkipPast(char c);

private:
    friend struct CTextScannerProbe;   // tests read the token capacity

    bool EnsureToken(unsigned nIndex);
    void EndToken(unsigned nLength);
    void AddChar(unsigned& nLength, const char* p);

    const char* m_pPos;
    char* m_pToken;
    unsigned m_nCapacity;
};

// Index of the first occurrence of the pattern in the first nTextLen bytes of
// the text, or -1. Pattern lengths from 2 up stop at a NUL under a window's
// last byte. No state: safe on any number of threads.
int BMHSearch(const char* pText, int nTextLen, const char* pPattern, unsigned nPatternLen);
// The same with ASCII letters folded on both sides.
int BMHSearchNoCase(const char* pText, int nTextLen, const char* pPattern, unsigned nPatternLen);
