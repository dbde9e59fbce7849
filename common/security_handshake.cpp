// CSecurity's handshake: credentials, the token exchange with the server, a
// client certificate when the server asks for one, and the trace of what was
// agreed.
#include "security_internal.h"

#include "trace.h"

#include <cstring>

namespace {

const unsigned kHandshakeBufferSize = 65536;

} // namespace

SECURITY_STATUS CSecurity::AcquireClientCredentials(const wchar_t* szSubject, CredHandle* phCreds)
{
    SECURITY_STATUS status = SEC_E_NO_CREDENTIALS;
    PCCERT_CONTEXT pCertContext = nullptr;

    if (!m_hMyCertStore)
    {
        m_hMyCertStore = CertOpenSystemStoreW(0, L"My");
        if (!m_hMyCertStore)
            return SEC_E_NO_CREDENTIALS;
    }

    if (szSubject)
    {
        pCertContext = CertFindCertificateInStore(m_hMyCertStore, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W,
                                                  szSubject, nullptr);
        if (!pCertContext)
            return SEC_E_NO_CREDENTIALS;
    }

    std::memset(&m_SchannelCred, 0, sizeof(m_SchannelCred));
    m_SchannelCred.dwVersion = SCHANNEL_CRED_VERSION;
    if (pCertContext)
    {
        m_SchannelCred.cCreds = 1;
        m_SchannelCred.paCred = &pCertContext;
    }
    m_SchannelCred.grbitEnabledProtocols = m_dwProtocol;
    if (m_aiKeyExch)
    {
        m_SchannelCred.cSupportedAlgs = 1;
        m_SchannelCred.palgSupportedAlgs = &m_aiKeyExch;
    }
    m_SchannelCred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;

    TimeStamp tsExpiry;
    status = m_pSSPI->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W),
                                                SECPKG_CRED_OUTBOUND, nullptr, &m_SchannelCred, nullptr, nullptr,
                                                phCreds, &tsExpiry);

    // The description must not keep a pointer to the local certificate.
    m_SchannelCred.cCreds = 0;
    m_SchannelCred.paCred = nullptr;
    if (pCertContext)
        CertFreeCertificateContext(pCertContext);
    return status;
}

SECURITY_STATUS CSecurity::PerformClientHandshake(SOCKET hSocket, CredHandle* phCreds, const wchar_t* szServerName,
                                                  CtxtHandle* phContext, SecBuffer* pExtraData)
{
    SecBuffer outBuffers[1];
    outBuffers[0].pvBuffer = nullptr;
    outBuffers[0].BufferType = SECBUFFER_TOKEN;
    outBuffers[0].cbBuffer = 0;
    SecBufferDesc outBuffer = {SECBUFFER_VERSION, 1, outBuffers};

    DWORD dwOutFlags = 0;
    TimeStamp tsExpiry;
    SECURITY_STATUS status = m_pSSPI->InitializeSecurityContextW(
        phCreds, nullptr, const_cast<SEC_WCHAR*>(szServerName), kRequestFlags, 0, SECURITY_NATIVE_DREP, nullptr, 0,
        phContext, &outBuffer, &dwOutFlags, &tsExpiry);
    if (status != SEC_I_CONTINUE_NEEDED)
        return status;

    if (outBuffers[0].cbBuffer != 0 && outBuffers[0].pvBuffer)
    {
        int nSent = SendAll(m_hSocket, outBuffers[0].pvBuffer, outBuffers[0].cbBuffer);
        m_pSSPI->FreeContextBuffer(outBuffers[0].pvBuffer);
        if (nSent == SOCKET_ERROR || nSent == 0)
        {
            m_pSSPI->DeleteSecurityContext(phContext);
            return SEC_E_INTERNAL_ERROR;
        }
    }

    return RunHandshakeLoop(hSocket, phCreds, phContext, 1, pExtraData);
}

SECURITY_STATUS CSecurity::RunHandshakeLoop(SOCKET hSocket, CredHandle* phCreds, CtxtHandle* phContext,
                                            int bReadFirst, SecBuffer* pExtraData)
{
    char* pIoBuffer = static_cast<char*>(LocalAlloc(LMEM_FIXED, kHandshakeBufferSize));
    if (!pIoBuffer)
        return SEC_E_INTERNAL_ERROR;
    unsigned cbIoBuffer = 0;
    int bDoRead = bReadFirst;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;

    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           status == SEC_I_INCOMPLETE_CREDENTIALS)
    {
        if (cbIoBuffer == 0 || status == SEC_E_INCOMPLETE_MESSAGE)
        {
            if (bDoRead)
            {
                int cbData = recv(hSocket, pIoBuffer + cbIoBuffer, static_cast<int>(kHandshakeBufferSize - cbIoBuffer), 0);
                if (cbData == SOCKET_ERROR)
                {
                    NV_TRACE("**** Error %d reading data from server\n", WSAGetLastError());
                    status = SEC_E_INTERNAL_ERROR;
                    break;
                }
                if (cbData == 0)
                {
                    NV_TRACE("**** Server unexpectedly disconnected\n");
                    status = SEC_E_INTERNAL_ERROR;
                    break;
                }
                NV_TRACE("%d bytes of handshake data received\n", cbData);
                cbIoBuffer += static_cast<unsigned>(cbData);
            }
            else
            {
                bDoRead = 1;
            }
        }

        SecBuffer inBuffers[2];
        inBuffers[0].pvBuffer = pIoBuffer;
        inBuffers[0].cbBuffer = cbIoBuffer;
        inBuffers[0].BufferType = SECBUFFER_TOKEN;
        inBuffers[1].pvBuffer = nullptr;
        inBuffers[1].cbBuffer = 0;
        inBuffers[1].BufferType = SECBUFFER_EMPTY;
        SecBufferDesc inBuffer = {SECBUFFER_VERSION, 2, inBuffers};

        SecBuffer outBuffers[1];
        outBuffers[0].pvBuffer = nullptr;
        outBuffers[0].BufferType = SECBUFFER_TOKEN;
        outBuffers[0].cbBuffer = 0;
        SecBufferDesc outBuffer = {SECBUFFER_VERSION, 1, outBuffers};

        DWORD dwOutFlags = 0;
        TimeStamp tsExpiry;
        status = m_pSSPI->InitializeSecurityContextW(phCreds, phContext, nullptr, kRequestFlags, 0,
                                                     SECURITY_NATIVE_DREP, &inBuffer, 0, nullptr, &outBuffer,
                                                     &dwOutFlags, &tsExpiry);

        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
            (FAILED(status) && (dwOutFlags & ISC_RET_EXTENDED_ERROR)))
        {
            if (outBuffers[0].cbBuffer != 0 && outBuffers[0].pvBuffer)
            {
                int cbData = SendAll(hSocket, outBuffers[0].pvBuffer, outBuffers[0].cbBuffer);
                if (cbData == SOCKET_ERROR || cbData == 0)
                {
                    NV_TRACE("**** Error %d sending data to server (2)\n", WSAGetLastError());
                    m_pSSPI->FreeContextBuffer(outBuffers[0].pvBuffer);
                    status = SEC_E_INTERNAL_ERROR;
                    break;
                }
                NV_TRACE("%d bytes of handshake data sent\n", cbData);
                m_pSSPI->FreeContextBuffer(outBuffers[0].pvBuffer);
                outBuffers[0].pvBuffer = nullptr;
            }
        }
        else if (outBuffers[0].pvBuffer)
        {
            m_pSSPI->FreeContextBuffer(outBuffers[0].pvBuffer);
        }

        if (status == SEC_E_INCOMPLETE_MESSAGE)
            continue;

        // Bytes behind the part the provider used, at the end of the buffered run.
        unsigned cbExtra = 0;
        if (inBuffers[1].BufferType == SECBUFFER_EXTRA)
            cbExtra = inBuffers[1].cbBuffer <= cbIoBuffer ? inBuffers[1].cbBuffer : cbIoBuffer;

        if (status == SEC_E_OK)
        {
            NV_TRACE("Handshake was successful\n");
            if (cbExtra)
            {
                void* pBlock = LocalAlloc(LMEM_FIXED, cbExtra);
                if (!pBlock)
                {
                    NV_TRACE("**** Out of memory (2)\n");
                    status = SEC_E_INTERNAL_ERROR;
                    break;
                }
                std::memcpy(pBlock, pIoBuffer + (cbIoBuffer - cbExtra), cbExtra);
                pExtraData->pvBuffer = pBlock;
                pExtraData->cbBuffer = cbExtra;
                pExtraData->BufferType = SECBUFFER_TOKEN;
                NV_TRACE("%d bytes of app data was bundled with handshake data\n", cbExtra);
            }
            else
            {
                EmptySecBuffer(*pExtraData);
            }
            break;
        }

        if (FAILED(status))
        {
            NV_TRACE("**** Error 0x%x returned by InitializeSecurityContext (2)\n", static_cast<unsigned>(status));
            break;
        }

        if (status == SEC_I_INCOMPLETE_CREDENTIALS)
        {
            SelectClientCertificate(phCreds, phContext);
            bDoRead = 0;
            status = SEC_I_CONTINUE_NEEDED;
            continue;
        }

        if (cbExtra)
        {
            std::memmove(pIoBuffer, pIoBuffer + (cbIoBuffer - cbExtra), cbExtra);
            cbIoBuffer = cbExtra;
        }
        else
        {
            cbIoBuffer = 0;
        }
    }

    if (FAILED(status))
        m_pSSPI->DeleteSecurityContext(phContext);
    LocalFree(pIoBuffer);
    return status;
}

void CSecurity::SelectClientCertificate(CredHandle* phCreds, CtxtHandle* phContext)
{
    SecPkgContext_IssuerListInfoEx issuerList;
    std::memset(&issuerList, 0, sizeof(issuerList));
    SECURITY_STATUS status = m_pSSPI->QueryContextAttributesW(phContext, SECPKG_ATTR_ISSUER_LIST_EX, &issuerList);
    if (status != SEC_E_OK)
    {
        NV_TRACE("Error 0x%x querying issuer list info\n", static_cast<unsigned>(status));
        return;
    }

    CERT_CHAIN_FIND_BY_ISSUER_PARA findPara;
    std::memset(&findPara, 0, sizeof(findPara));
    findPara.cbSize = sizeof(findPara);
    findPara.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
    findPara.dwKeySpec = 0;
    findPara.cIssuer = issuerList.cIssuers;
    findPara.rgIssuer = issuerList.aIssuers;

    PCCERT_CHAIN_CONTEXT pChainContext = nullptr;
    for (;;)
    {
        pChainContext = m_hMyCertStore ? CertFindChainInStore(m_hMyCertStore, X509_ASN_ENCODING, 0,
                                                              CERT_CHAIN_FIND_BY_ISSUER, &findPara, pChainContext)
                                       : nullptr;
        if (!pChainContext)
        {
            NV_TRACE("Error 0x%x finding cert chain\n", static_cast<unsigned>(GetLastError()));
            break;
        }
        NV_TRACE("\ncertificate chain found\n");

        PCCERT_CONTEXT pCertContext = pChainContext->rgpChain[0]->rgpElement[0]->pCertContext;
        m_SchannelCred.dwVersion = SCHANNEL_CRED_VERSION;
        m_SchannelCred.cCreds = 1;
        m_SchannelCred.paCred = &pCertContext;

        CredHandle hCreds;
        TimeStamp tsExpiry;
        status = m_pSSPI->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W),
                                                    SECPKG_CRED_OUTBOUND, nullptr, &m_SchannelCred, nullptr,
                                                    nullptr, &hCreds, &tsExpiry);
        m_SchannelCred.cCreds = 0;
        m_SchannelCred.paCred = nullptr;
        if (status != SEC_E_OK)
        {
            NV_TRACE("**** Error 0x%x returned by AcquireCredentialsHandle\n", static_cast<unsigned>(status));
            continue;
        }
        NV_TRACE("\nnew schannel credential created\n");
        m_pSSPI->FreeCredentialsHandle(phCreds);
        *phCreds = hCreds;
        CertFreeCertificateChain(pChainContext);
        break;
    }

    if (issuerList.aIssuers)
        m_pSSPI->FreeContextBuffer(issuerList.aIssuers);
}

void CSecurity::LogConnectionInfo(CtxtHandle* phContext)
{
    SecPkgContext_ConnectionInfo info;
    SECURITY_STATUS status = m_pSSPI->QueryContextAttributesW(phContext, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (status != SEC_E_OK)
    {
        NV_TRACE("Error 0x%x querying connection info\n", static_cast<unsigned>(status));
        return;
    }
    NV_TRACE("\n");

    switch (info.dwProtocol)
    {
    case SP_PROT_PCT1_CLIENT: NV_TRACE("Protocol: PCT\n"); break;
    case SP_PROT_SSL2_CLIENT: NV_TRACE("Protocol: SSL2\n"); break;
    case SP_PROT_SSL3_CLIENT: NV_TRACE("Protocol: SSL3\n"); break;
    case SP_PROT_TLS1_CLIENT: NV_TRACE("Protocol: TLS1\n"); break;
    default: NV_TRACE("Protocol: 0x%x\n", static_cast<unsigned>(info.dwProtocol)); break;
    }

    switch (info.aiCipher)
    {
    case CALG_RC4: NV_TRACE("Cipher: RC4\n"); break;
    case CALG_3DES: NV_TRACE("Cipher: Triple DES\n"); break;
    case CALG_RC2: NV_TRACE("Cipher: RC2\n"); break;
    case CALG_DES:
    case CALG_CYLINK_MEK: NV_TRACE("Cipher: DES\n"); break;
    case CALG_SKIPJACK: NV_TRACE("Cipher: Skipjack\n"); break;
    default: NV_TRACE("Cipher: 0x%x\n", static_cast<unsigned>(info.aiCipher)); break;
    }
    NV_TRACE("Cipher strength: %d\n", static_cast<int>(info.dwCipherStrength));

    switch (info.aiHash)
    {
    case CALG_MD5: NV_TRACE("Hash: MD5\n"); break;
    case CALG_SHA: NV_TRACE("Hash: SHA\n"); break;
    default: NV_TRACE("Hash: 0x%x\n", static_cast<unsigned>(info.aiHash)); break;
    }
    NV_TRACE("Hash strength: %d\n", static_cast<int>(info.dwHashStrength));

    switch (info.aiExch)
    {
    case CALG_RSA_SIGN:
    case CALG_RSA_KEYX: NV_TRACE("Key exchange: RSA\n"); break;
    case CALG_KEA_KEYX: NV_TRACE("Key exchange: KEA\n"); break;
    case CALG_DH_EPHEM: NV_TRACE("Key exchange: DH Ephemeral\n"); break;
    default: NV_TRACE("Key exchange: 0x%x\n", static_cast<unsigned>(info.aiExch)); break;
    }
    NV_TRACE("Key exchange strength: %d\n", static_cast<int>(info.dwExchStrength));
}
