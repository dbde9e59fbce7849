/*
 * Packs three input bytes at a time into a 24-bit value and emits it as four alphabet characters,
 * then pads the last partial group.
 */
#include "base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

size_t Base64EncodedLength(size_t nLength)
{
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    return (nLength + 2) / 3 * 4;
}

std::string Base64Encode(const void* pData, size_t nLength)
{
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    std::string sOut;
    sOut.reserve(Base64EncodedLength(nLength));
    size_t i = 0;
    for (; i + 3 <= nLength; i += 3) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        sOut += kAlphabet[v >> 18];
        sOut += kAlphabet[(v >> 12) & 63];
        sOut += kAlphabet[(v >> 6) & 63];
        sOut += kAlphabet[v & 63];
    }
    const size_t nRest = nLength - i;
    if (nRest) {
        // One byte left gives two characters and "==", two bytes give three and "=".
        const unsigned v = (p[i] << 16) | (nRest == 2 ? p[i + 1] << 8 : 0);
        sOut += kAlphabet[v >> 18];
        sOut += kAlphabet[(v >> 12) & 63];
        sOut += nRest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        sOut += '=';
    }
    return sOut;
}
