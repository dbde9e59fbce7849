// CSecurity's check of the server's certificate chain against the SSL
// policy, and the traces of the chain and of a policy error.
#include "security_internal.h"

#include "trace.h"

#include <cstring>

namespace {

// Issuers traced above a certificate; a server can send certificates whose
// names form a cycle.
const int kMaxIssuerDepth = 16;

} // namespace

SECURITY_STATUS CSecurity::CheckServerCertificate(PCCERT_CONTEXT pServerCert, const wchar_t* szServerName,
                                                  unsigned dwCertFlags)
{
    if (!pServerCert || !szServerName || *szServerName == L'\0')
        return SEC_E_WRONG_PRINCIPAL;

    LPSTR rgszUsages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                          const_cast<LPSTR>(szOID_SGC_NETSCAPE)};

    CERT_CHAIN_PARA chainPara;
    std::memset(&chainPara, 0, sizeof(chainPara));
    chainPara.cbSize = sizeof(chainPara);
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = sizeof(rgszUsages) / sizeof(rgszUsages[0]);
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = rgszUsages;

    SECURITY_STATUS status = SEC_E_OK;
    PCCERT_CHAIN_CONTEXT pChainContext = nullptr;
    if (!CertGetCertificateChain(nullptr, pServerCert, nullptr, pServerCert->hCertStore, &chainPara, 0, nullptr,
                                 &pChainContext))
    {
        status = static_cast<SECURITY_STATUS>(GetLastError());
        NV_TRACE("Error 0x%x returned by CertGetCertificateChain!\n", static_cast<unsigned>(status));
        pChainContext = nullptr;
    }
    else
    {
        HTTPSPolicyCallbackData polHttps;
        std::memset(&polHttps, 0, sizeof(polHttps));
        polHttps.cbStruct = sizeof(polHttps);
        polHttps.dwAuthType = AUTHTYPE_SERVER;
        polHttps.fdwChecks = dwCertFlags;
        polHttps.pwszServerName = const_cast<WCHAR*>(szServerName);

        CERT_CHAIN_POLICY_PARA policyPara;
        std::memset(&policyPara, 0, sizeof(policyPara));
        policyPara.cbSize = sizeof(policyPara);
        policyPara.pvExtraPolicyPara = &polHttps;

        CERT_CHAIN_POLICY_STATUS policyStatus;
        std::memset(&policyStatus, 0, sizeof(policyStatus));
        policyStatus.cbSize = sizeof(policyStatus);

        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, pChainContext, &policyPara, &policyStatus))
        {
            status = static_cast<SECURITY_STATUS>(GetLastError());
            NV_TRACE("Error 0x%x returned by CertVerifyCertificateChainPolicy!\n", static_cast<unsigned>(status));
        }
        else if (policyStatus.dwError)
        {
            status = static_cast<SECURITY_STATUS>(policyStatus.dwError);
            LogPolicyError(policyStatus.dwError);
        }
    }

    if (pChainContext)
        CertFreeCertificateChain(pChainContext);
    return status;
}

void CSecurity::LogPolicyError(DWORD dwError)
{
    const char* szName;
    switch (dwError)
    {
    case static_cast<DWORD>(CERT_E_EXPIRED): szName = "CERT_E_EXPIRED"; break;
    case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING): szName = "CERT_E_VALIDITYPERIODNESTING"; break;
    case static_cast<DWORD>(CERT_E_ROLE): szName = "CERT_E_ROLE"; break;
    case static_cast<DWORD>(CERT_E_PATHLENCONST): szName = "CERT_E_PATHLENCONST"; break;
    case static_cast<DWORD>(CERT_E_CRITICAL): szName = "CERT_E_CRITICAL"; break;
    case static_cast<DWORD>(CERT_E_PURPOSE): szName = "CERT_E_PURPOSE"; break;
    case static_cast<DWORD>(CERT_E_ISSUERCHAINING): szName = "CERT_E_ISSUERCHAINING"; break;
    case static_cast<DWORD>(CERT_E_MALFORMED): szName = "CERT_E_MALFORMED"; break;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): szName = "CERT_E_UNTRUSTEDROOT"; break;
    case static_cast<DWORD>(CERT_E_CHAINING): szName = "CERT_E_CHAINING"; break;
    case static_cast<DWORD>(TRUST_E_FAIL): szName = "TRUST_E_FAIL"; break;
    case static_cast<DWORD>(CERT_E_REVOKED): szName = "CERT_E_REVOKED"; break;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT): szName = "CERT_E_UNTRUSTEDTESTROOT"; break;
    case static_cast<DWORD>(CERT_E_REVOCATION_FAILURE): szName = "CERT_E_REVOCATION_FAILURE"; break;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): szName = "CERT_E_CN_NO_MATCH"; break;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): szName = "CERT_E_WRONG_USAGE"; break;
    default: szName = "(unknown)"; break;
    }
    NV_TRACE("Error 0x%x (%s) returned by CertVerifyCertificateChainPolicy!\n", static_cast<unsigned>(dwError), szName);
}

void CSecurity::LogCertificateChain(PCCERT_CONTEXT pServerCert, int bLocal)
{
    NV_TRACE("\n");
    if (!pServerCert)
        return;

    const DWORD dwStrType = CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG;
    wchar_t szName[1000];

    szName[0] = L'\0';
    if (!CertNameToStrW(pServerCert->dwCertEncodingType, &pServerCert->pCertInfo->Subject, dwStrType, szName, 1000))
        NV_TRACE("**** Error 0x%x building subject name\n", static_cast<unsigned>(GetLastError()));
    if (bLocal)
        NV_TRACEW(L"Client subject: %s\n", szName);
    else
        NV_TRACEW(L"Server subject: %s\n", szName);

    szName[0] = L'\0';
    if (!CertNameToStrW(pServerCert->dwCertEncodingType, &pServerCert->pCertInfo->Issuer, dwStrType, szName, 1000))
        NV_TRACE("**** Error 0x%x building issuer name\n", static_cast<unsigned>(GetLastError()));
    if (bLocal)
        NV_TRACEW(L"Client issuer: %s\n", szName);
    else
        NV_TRACEW(L"Server issuer: %s\n\n", szName);

    PCCERT_CONTEXT pCurrentCert = pServerCert;
    for (int nDepth = 0; nDepth < kMaxIssuerDepth; ++nDepth)
    {
        DWORD dwVerificationFlags = 0;
        PCCERT_CONTEXT pIssuerCert =
            CertGetIssuerCertificateFromStore(pServerCert->hCertStore, pCurrentCert, nullptr, &dwVerificationFlags);
        if (pCurrentCert != pServerCert)
            CertFreeCertificateContext(pCurrentCert);
        pCurrentCert = pIssuerCert;
        if (!pIssuerCert)
            break;

        szName[0] = L'\0';
        if (!CertNameToStrW(pIssuerCert->dwCertEncodingType, &pIssuerCert->pCertInfo->Subject, dwStrType, szName,
                            1000))
            NV_TRACE("**** Error 0x%x building subject name\n", static_cast<unsigned>(GetLastError()));
        NV_TRACEW(L"CA subject: %s\n", szName);

        szName[0] = L'\0';
        if (!CertNameToStrW(pIssuerCert->dwCertEncodingType, &pIssuerCert->pCertInfo->Issuer, dwStrType, szName,
                            1000))
            NV_TRACE("**** Error 0x%x building issuer name\n", static_cast<unsigned>(GetLastError()));
        NV_TRACEW(L"CA issuer: %s\n\n", szName);
    }
    if (pCurrentCert && pCurrentCert != pServerCert)
        CertFreeCertificateContext(pCurrentCert);
}
