/*
 * Turns the header block of a 401 reply into one challenge that can be answered, and later turns
 * that challenge and a login into an Authorization value. ParseDigestChallenges gets the header
 * values from AuthenticateValues, walks each with a CChallengeReader and passes the parameters of
 * Digest schemes to ReadDigest, which fills the caller's struct only if it accepts them.
 * DigestAuthorization formats the answer around the hash that DigestResponse computes. Nothing is
 * kept between calls, so the caller stores the challenge and counts the requests made under its
 * nonce.
 */
#include "httpdigest.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Name and value pairs in the order they were sent. Names keep the server's spelling and
// duplicates are not merged, so a reader has to compare without case and decide which duplicate
// counts.
typedef std::vector<std::pair<std::string, std::string>> PARAMS;

struct _AUTH_CHALLENGE
{
    std::string sScheme;
    PARAMS params;
};

bool IsTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    // strchr also finds the terminating zero of its list, so '\0' has to be ruled out first or it
    // would pass as a token character.
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsOws(char c)
{
    return c == ' ' || c == '\t';
}

char Lower(char c)
{
    // ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes of UTF-8
    // sequences stay as they are.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool EqualNoCase(const std::string& a, const char* b)
{
    const size_t n = strlen(b);
    // Equal lengths are settled first, so the loop can index both texts with the same i.
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// A cursor over one header value (RFC 7235 section 4.1 challenges).
class CChallengeReader
{
public:
    // Keeps a reference, not a copy: the string must outlive the reader.
    explicit CChallengeReader(const std::string& sValue) : m_s(sValue), m_i(0) {}

    // The next challenge; false at the end or at text that is none.
    bool Next(_AUTH_CHALLENGE& challenge)
    {
        challenge = _AUTH_CHALLENGE();
        // Empty list elements and the blank left after the header's colon are passed over here, as
        // are commas between two challenges.
        while (m_i < m_s.size() && (IsOws(m_s[m_i]) || m_s[m_i] == ','))
            ++m_i;
        challenge.sScheme = Token();
        if (challenge.sScheme.empty())
            return false;
        for (;;) {
            SkipOws();
            while (m_i < m_s.size() && m_s[m_i] == ',') {
                ++m_i;
                SkipOws();
            }
            // Commas separate both parameters and challenges, so a name is read on trial and its
            // start remembered. In 'Basic realm="a", Digest realm="b"' the word Digest is followed
            // by a blank and 'r' instead of '=', so the cursor goes back to its 'D' and the next
            // call reads it as a scheme.
            const size_t nStart = m_i;
            const std::string sName = Token();
            if (sName.empty())
                break;
            SkipOws();
            if (m_i >= m_s.size() || m_s[m_i] != '=') {
                // A token without "=" starts the next challenge.
                m_i = nStart;
                break;
            }
            ++m_i;
            SkipOws();
            std::string sValue;
            if (m_i < m_s.size() && m_s[m_i] == '"') {
                if (!QuotedString(sValue)) {
                    // An unclosed quote leaves no way to tell where the next parameter starts. The
                    // challenge is dropped and the cursor put at the end, so further calls also
                    // return false.
                    m_i = m_s.size();
                    return false;
                }
            } else {
                sValue = Token();
            }
            challenge.params.emplace_back(sName, sValue);
        }
        return true;
    }

private:
    void SkipOws()
    {
        while (m_i < m_s.size() && IsOws(m_s[m_i]))
            ++m_i;
    }

    // The longest run of token characters from the cursor. It is empty, with the cursor unmoved,
    // when there is none, and Next relies on that to detect the end of its lists.
    std::string Token()
    {
        const size_t nStart = m_i;
        while (m_i < m_s.size() && IsTokenChar(m_s[m_i]))
            ++m_i;
        return m_s.substr(nStart, m_i - nStart);
    }

    // A quoted-string with its escapes removed; false when it never ends.
    bool QuotedString(std::string& sValue)
    {
        // The caller has seen the opening quote but not consumed it.
        ++m_i;
        while (m_i < m_s.size()) {
            char c = m_s[m_i++];
            if (c == '"')
                return true;
            if (c == '\\') {
                // A backslash as the last character has nothing to escape, so the string counts as
                // unterminated.
                if (m_i >= m_s.size())
                    return false;
                c = m_s[m_i++];
            }
            sValue += c;
        }
        return false;
    }

    const std::string& m_s;
    size_t m_i;
};

// The values of every WWW-Authenticate line, folded continuation lines
// joined to their line.
std::vector<std::string> AuthenticateValues(const char* szHeader)
{
    std::vector<std::string> lines;
    const char* p = szHeader ? szHeader : "";
    while (*p) {
        const char* pEnd = p;
        while (*pEnd && *pEnd != '\r' && *pEnd != '\n')
            ++pEnd;
        std::string sLine(p, pEnd);
        // A line that starts with a blank or tab continues the one before it. If it is the very
        // first line there is nothing to join, and it stands as a line of its own.
        if (!sLine.empty() && IsOws(sLine[0]) && !lines.empty())
            lines.back() += " " + sLine;
        else if (!sLine.empty())
            lines.push_back(sLine);
        p = pEnd;
        // CR LF is taken as one line end, and a lone CR or LF works as well. Blank lines yield
        // empty strings, which are not stored.
        if (*p == '\r')
            ++p;
        if (*p == '\n')
            ++p;
    }
    std::vector<std::string> values;
    const char kName[] = "WWW-Authenticate:";
    for (const std::string& sLine : lines) {
        // The array size counts the terminating zero, so the prefix is 17 characters, colon
        // included. The size test comes first to skip lines too short to hold it.
        if (sLine.size() < sizeof(kName) - 1 || !EqualNoCase(sLine.substr(0, sizeof(kName) - 1), kName))
            continue;
        values.push_back(sLine.substr(sizeof(kName) - 1));
    }
    return values;
}

// Texts that go back in a quoted-string: no control characters.
bool IsPlainText(const std::string& s)
{
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
    // fail the test against 0x20.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    return true;
}

// Collects into a local struct and copies it out only on success, so a rejected challenge leaves
// the caller's untouched. If a parameter is repeated, the last one wins; unknown names are
// ignored.
bool ReadDigest(const PARAMS& params, _DIGEST_CHALLENGE& challenge)
{
    _DIGEST_CHALLENGE c;
    bool bRealm = false, bNonce = false, bAuth = false;
    // A challenge that names no algorithm means MD5.
    std::string sAlgorithm = "MD5";
    for (const auto& param : params) {
        const std::string& sName = param.first;
        const std::string& sValue = param.second;
        if (EqualNoCase(sName, "realm")) {
            c.sRealm = sValue;
            bRealm = true;
        } else if (EqualNoCase(sName, "nonce")) {
            c.sNonce = sValue;
            bNonce = true;
        } else if (EqualNoCase(sName, "opaque")) {
            c.sOpaque = sValue;
            c.bOpaque = true;
        } else if (EqualNoCase(sName, "stale")) {
            c.bStale = EqualNoCase(sValue, "true");
        } else if (EqualNoCase(sName, "algorithm")) {
            sAlgorithm = sValue;
        } else if (EqualNoCase(sName, "qop")) {
            size_t nStart = 0;
            // Splits the list at commas and trims each item: "auth-int, auth" gives "auth-int" and
            // then "auth", which sets bAuth. With <= an empty value or a trailing comma gives one
            // empty item, after which nStart passes the size and the loop ends.
            while (nStart <= sValue.size()) {
                size_t nEnd = sValue.find(',', nStart);
                if (nEnd == std::string::npos)
                    nEnd = sValue.size();
                size_t a = nStart, b = nEnd;
                while (a < b && IsOws(sValue[a]))
                    ++a;
                while (b > a && IsOws(sValue[b - 1]))
                    --b;
                if (EqualNoCase(sValue.substr(a, b - a), "auth"))
                    bAuth = true;
                nStart = nEnd + 1;
            }
        }
    }
    static const struct
    {
        const char* szName;
        COnvifCrypto::HASH eHash;
        bool bSession;
    } kAlgorithms[] = {
        {"MD5", COnvifCrypto::HASH_MD5, false},
        {"MD5-sess", COnvifCrypto::HASH_MD5, true},
        {"SHA-256", COnvifCrypto::HASH_SHA256, false},
        {"SHA-256-sess", COnvifCrypto::HASH_SHA256, true},
    };
    bool bKnown = false;
    for (const auto& algorithm : kAlgorithms) {
        if (EqualNoCase(sAlgorithm, algorithm.szName)) {
            // The table's spelling replaces the server's, so "md5-SESS" goes back as "MD5-sess".
            c.sAlgorithm = algorithm.szName;
            c.eHash = algorithm.eHash;
            c.bSession = algorithm.bSession;
            bKnown = true;
        }
    }
    // An empty realm is accepted as long as it was given, but an empty nonce is not. A challenge
    // without a qop list containing "auth" is refused, because DigestResponse always hashes the
    // "auth" form.
    if (!bKnown || !bRealm || !bNonce || !bAuth || c.sNonce.empty())
        return false;
    if (!IsPlainText(c.sRealm) || !IsPlainText(c.sNonce) || !IsPlainText(c.sOpaque))
        return false;
    challenge = c;
    return true;
}

// The reverse of QuotedString: a"b becomes "a\"b" with its outer quotes. Control characters are
// not filtered here.
std::string Quoted(const std::string& s)
{
    std::string sOut = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            sOut += '\\';
        sOut += c;
    }
    return sOut + "\"";
}

} // namespace

int ParseDigestChallenges(const char* szHeader, _DIGEST_CHALLENGE& challenge)
{
    bool bAny = false;
    for (const std::string& sValue : AuthenticateValues(szHeader)) {
        CChallengeReader reader(sValue);
        _AUTH_CHALLENGE one;
        while (reader.Next(one)) {
            // Set for other schemes too, so a reply offering just Basic gives DIGEST_UNUSABLE
            // rather than DIGEST_NOT_OFFERED.
            bAny = true;
            if (EqualNoCase(one.sScheme, "Digest") && ReadDigest(one.params, challenge))
                return DIGEST_USABLE;
        }
    }
    return bAny ? DIGEST_UNUSABLE : DIGEST_NOT_OFFERED;
}

std::string DigestResponse(COnvifCrypto& crypto, const _DIGEST_CHALLENGE& challenge, const std::string& sUser,
                           const std::string& sPassword, const char* szMethod, const std::string& sUri,
                           const std::string& sCount, const std::string& sCnonce)
{
    const COnvifCrypto::HASH eHash = challenge.eHash;
    // The hashes are chained as hexadecimal text, not as raw bytes.
    std::string sHA1 = crypto.HashHex(eHash, sUser + ":" + challenge.sRealm + ":" + sPassword);
    // An empty text marks a failed hash. It must not be hashed again, or the failure would turn
    // into a plausible but wrong result.
    if (challenge.bSession && !sHA1.empty())
        sHA1 = crypto.HashHex(eHash, sHA1 + ":" + challenge.sNonce + ":" + sCnonce);
    const std::string sHA2 = crypto.HashHex(eHash, std::string(szMethod) + ":" + sUri);
    if (sHA1.empty() || sHA2.empty())
        return std::string();
    return crypto.HashHex(eHash, sHA1 + ":" + challenge.sNonce + ":" + sCount + ":" + sCnonce + ":auth:" + sHA2);
}

std::string DigestAuthorization(COnvifCrypto& crypto, const _DIGEST_CHALLENGE& challenge, const std::string& sUser,
                                const std::string& sPassword, const char* szMethod, const std::string& sUri,
                                unsigned nCount, const std::string& sCnonce)
{
    char szCount[16];
    // Eight hexadecimal digits: request 1 gives "00000001" and request 10 "0000000a". The same
    // text is hashed and sent as nc, since the server computes its own hash from what it receives.
    snprintf(szCount, sizeof(szCount), "%08x", nCount);
    const std::string sResponse =
        DigestResponse(crypto, challenge, sUser, sPassword, szMethod, sUri, szCount, sCnonce);
    if (sResponse.empty())
        return std::string();
    // The hash was made from the plain texts; the escapes of Quoted exist only in the header. The
    // algorithm, qop and nc values go out without quotes.
    std::string sValue = "Digest username=" + Quoted(sUser) + ", realm=" + Quoted(challenge.sRealm) +
                         ", nonce=" + Quoted(challenge.sNonce) + ", uri=" + Quoted(sUri) +
                         ", algorithm=" + challenge.sAlgorithm + ", response=" + Quoted(sResponse) +
                         ", qop=auth, nc=" + szCount + ", cnonce=" + Quoted(sCnonce);
    if (challenge.bOpaque)
        sValue += ", opaque=" + Quoted(challenge.sOpaque);
    return sValue;
}
