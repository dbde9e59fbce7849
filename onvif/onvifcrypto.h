// Hashes and random bytes for the two login schemes, through the platform's
// CryptoAPI (advapi32, the AES provider for SHA-256).
//
// Every object uses the one provider context of the process: the first
// object acquires it, the last one to go releases it (acquiring loads the
// provider's DLL, so whatever lives longest, the ONVIF driver, keeps it for
// the read-outs and commands that come and go). Objects may be used on
// several threads at once.
#pragma once

#include "platform.h"

#include <string>

class COnvifCrypto
{
public:
    enum HASH { HASH_MD5, HASH_SHA1, HASH_SHA256 };

    COnvifCrypto();
    ~COnvifCrypto();
    COnvifCrypto(const COnvifCrypto&) = delete;
    COnvifCrypto& operator=(const COnvifCrypto&) = delete;

    // false when the provider could not be acquired for this object; every
    // call then fails.
    bool IsReady() const { return m_hProvider != 0; }
    // The provider context in use: the process's one.
    HCRYPTPROV Provider() const { return m_hProvider; }

    // The raw digest of sData into sDigest; false on failure.
    bool Hash(HASH eHash, const std::string& sData, std::string& sDigest);
    // The digest as lower-case hexadecimal text, empty on failure.
    std::string HashHex(HASH eHash, const std::string& sData);
    // nLength random bytes from the provider's generator.
    bool Random(void* pBuffer, DWORD nLength);

    static std::string ToHex(const std::string& sBytes);

private:
    HCRYPTPROV m_hProvider;
};
