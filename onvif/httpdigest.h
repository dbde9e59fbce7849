// HTTP Digest access authentication (RFC 7616, RFC 2617) as a client: the
// challenges of a 401 reply and the Authorization value answering one.
// Only qop "auth" with MD5 or SHA-256 (and their "-sess" forms) is spoken.
#pragma once

#include "onvifcrypto.h"

#include <string>

struct _DIGEST_CHALLENGE
{
    std::string sAlgorithm;   // as it goes back: "MD5", "MD5-sess", "SHA-256", "SHA-256-sess"
    COnvifCrypto::HASH eHash = COnvifCrypto::HASH_MD5;
    bool bSession = false;    // a "-sess" algorithm
    std::string sRealm;
    std::string sNonce;
    std::string sOpaque;
    bool bOpaque = false;     // opaque was given (and goes back, even empty)
    bool bStale = false;
};

enum DIGEST_CHALLENGES
{
    DIGEST_USABLE = 0,        // challenge holds the first usable Digest challenge
    DIGEST_NOT_OFFERED = 1,   // no WWW-Authenticate challenge at all
    DIGEST_UNUSABLE = 2,      // challenges, but none that this client speaks
};

// Reads every WWW-Authenticate line of a reply's header block (folded lines
// joined, several challenges per line allowed) and takes the first Digest
// challenge, in the order the server gave them, that it can answer.
int ParseDigestChallenges(const char* szHeader, _DIGEST_CHALLENGE& challenge);

// The response value of RFC 7616 section 3.4.1 (lower-case hexadecimal),
// empty when hashing fails. Texts are the bytes that are hashed (UTF-8).
std::string DigestResponse(COnvifCrypto& crypto, const _DIGEST_CHALLENGE& challenge, const std::string& sUser,
                           const std::string& sPassword, const char* szMethod, const std::string& sUri,
                           const std::string& sCount, const std::string& sCnonce);

// The whole Authorization value ("Digest username=..., ...") for request
// nCount (1 for the first) under the challenge; empty when hashing fails.
std::string DigestAuthorization(COnvifCrypto& crypto, const _DIGEST_CHALLENGE& challenge, const std::string& sUser,
                                const std::string& sPassword, const char* szMethod, const std::string& sUri,
                                unsigned nCount, const std::string& sCnonce);
