#include "onvifcrypto.h"

namespace {

// The process's provider context and the number of objects using it.
SRWLOCK g_lock = SRWLOCK_INIT;
unsigned g_nUsers = 0;
HCRYPTPROV g_hProvider = 0;

} // namespace

COnvifCrypto::COnvifCrypto() : m_hProvider(0)
{
    AcquireSRWLockExclusive(&g_lock);
    ++g_nUsers;
    // A failed acquisition is tried again by the next object.
    if (!g_hProvider && !CryptAcquireContextW(&g_hProvider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        g_hProvider = 0;
    m_hProvider = g_hProvider;
    ReleaseSRWLockExclusive(&g_lock);
}

COnvifCrypto::~COnvifCrypto()
{
    AcquireSRWLockExclusive(&g_lock);
    if (--g_nUsers == 0 && g_hProvider) {
        CryptReleaseContext(g_hProvider, 0);
        g_hProvider = 0;
    }
    ReleaseSRWLockExclusive(&g_lock);
}

bool COnvifCrypto::Hash(HASH eHash, const std::string& sData, std::string& sDigest)
{
    sDigest.clear();
    if (!m_hProvider)
        return false;
    const ALG_ID algId = eHash == HASH_MD5 ? CALG_MD5 : eHash == HASH_SHA1 ? CALG_SHA1 : CALG_SHA_256;
    HCRYPTHASH hHash = 0;
    if (!CryptCreateHash(m_hProvider, algId, 0, 0, &hHash))
        return false;
    bool bOk = CryptHashData(hHash, reinterpret_cast<const BYTE*>(sData.data()), static_cast<DWORD>(sData.size()), 0);
    BYTE abDigest[64];
    // Goes in as the buffer's capacity and comes back as the digest's length, for example 32 for
    // SHA-256.
    DWORD cbDigest = sizeof(abDigest);
    bOk = bOk && CryptGetHashParam(hHash, HP_HASHVAL, abDigest, &cbDigest, 0);
    // Released before the result is tested, so both outcomes free the handle.
    CryptDestroyHash(hHash);
    if (!bOk)
        return false;
    sDigest.assign(reinterpret_cast<const char*>(abDigest), cbDigest);
    return true;
}

std::string COnvifCrypto::HashHex(HASH eHash, const std::string& sData)
{
    std::string sDigest;
    return Hash(eHash, sData, sDigest) ? ToHex(sDigest) : std::string();
}

bool COnvifCrypto::Random(void* pBuffer, DWORD nLength)
{
    return m_hProvider && CryptGenRandom(m_hProvider, nLength, static_cast<BYTE*>(pBuffer));
}

std::string COnvifCrypto::ToHex(const std::string& sBytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string sHex;
    sHex.reserve(sBytes.size() * 2);
    // Unsigned, so that 0xAF indexes 10 and 15 ("af") and never a negative position.
    for (unsigned char c : sBytes) {
        sHex += kDigits[c >> 4];
        sHex += kDigits[c & 15];
    }
    return sHex;
}
