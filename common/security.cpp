#include "platform.h"
#include "security.h"

#include "buffer.h"
#include "textutil.h"
#include "trace.h"

#include <cstring>
#include <string>

namespace {

const DWORD kRequestFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                            ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
const unsigned kHandshakeBufferSize = 65536;
const int kMoreData = 234;
// Issuers traced above a certificate; a server can send certificates whose
// names form a cycle.
const int kMaxIssuerDepth = 16;
const unsigned char kContentTypeAlert = 21;
const unsigned kRecordHeaderSize = 5;

// Sends the whole block; partial sends are continued. The result is the last
// send's answer: SOCKET_ERROR or 0 on failure, the block length otherwise.
int SendAll(SOCKET hSocket, const void* pData, unsigned nLength)
{
    const char* p = static_cast<const char*>(pData);
    unsigned nSent = 0;
    while (nSent < nLength)
    {
        int n = send(hSocket, p + nSent, static_cast<int>(nLength - nSent), 0);
        if (n == SOCKET_ERROR || n == 0)
            return n;
        nSent += static_cast<unsigned>(n);
    }
    return static_cast<int>(nSent);
}

void EmptySecBuffer(SecBuffer& buffer)
{
    buffer.cbBuffer = 0;
    buffer.BufferType = SECBUFFER_EMPTY;
    buffer.pvBuffer = nullptr;
}

// The security provider, loaded once for the process and kept until the
// process ends: every load of the library sets all of its packages up again
// (under Wine it opens certificate stores and probes a helper program each
// time). It is never freed: FreeLibrary is unsafe while the loader unloads
// this module.
struct SProvider
{
    HMODULE hModule;
    PSecurityFunctionTableW pTable;
};
INIT_ONCE g_ProviderOnce = INIT_ONCE_STATIC_INIT;
SProvider g_Provider;

// Run through InitOnceExecuteOnce: on one thread while the others wait. A
// failed load leaves the once open, so a later Connect tries again.
BOOL CALLBACK LoadProvider(PINIT_ONCE, PVOID, PVOID*)
{
    OSVERSIONINFOW vi;
    std::memset(&vi, 0, sizeof(vi));
    vi.dwOSVersionInfoSize = sizeof(vi);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(&vi))
        return FALSE;
#pragma GCC diagnostic pop

    const wchar_t* szName;
    if (vi.dwPlatformId == VER_PLATFORM_WIN32_NT && vi.dwMajorVersion == 4)
        szName = L"Security.dll";
    else if (vi.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS || vi.dwPlatformId == VER_PLATFORM_WIN32_NT)
        szName = L"Secur32.dll";
    else
        return FALSE;

    // From the system directory only, never from the search path.
    wchar_t szPath[MAX_PATH];
    UINT nDir = GetSystemDirectoryW(szPath, MAX_PATH);
    if (nDir == 0 || nDir + 1 + wcslen(szName) >= MAX_PATH)
        return FALSE;
    std::wstring strPath(szPath, nDir);
    strPath += L'\\';
    strPath += szName;

    HMODULE hModule = LoadLibraryExW(strPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!hModule)
        return FALSE;
    INIT_SECURITY_INTERFACE_W pInit = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(GetProcAddress(hModule, SECURITY_ENTRYPOINT_ANSIW)));
    PSecurityFunctionTableW pTable = pInit ? pInit() : nullptr;
    if (!pTable)
    {
        FreeLibrary(hModule);
        return FALSE;
    }
    g_Provider.hModule = hModule;
    g_Provider.pTable = pTable;
    return TRUE;
}

} // namespace

CSecurity::CSecurity()
    : m_hSecurity(nullptr), m_pSSPI(nullptr), m_hMyCertStore(nullptr), m_aiKeyExch(0), m_dwProtocol(0),
      m_pRemoteCertContext(nullptr), m_bCredsAcquired(0), m_bContextValid(0), m_pRecordBuf(nullptr),
      m_cbRecordBuf(0), m_hSocket(INVALID_SOCKET), m_bConnected(0)
{
    std::memset(&m_SchannelCred, 0, sizeof(m_SchannelCred));
    SecInvalidateHandle(&m_hClientCreds);
    SecInvalidateHandle(&m_hContext);
    EmptySecBuffer(m_ExtraData);
}

CSecurity::~CSecurity()
{
    Disconnect();
}

int CSecurity::LoadProviderLibrary()
{
    if (m_hSecurity && m_pSSPI)
        return 1;
    if (!InitOnceExecuteOnce(&g_ProviderOnce, LoadProvider, nullptr, nullptr))
        return 0;
    m_hSecurity = g_Provider.hModule;
    m_pSSPI = g_Provider.pTable;
    return 1;
}

void CSecurity::FreeProviderLibrary()
{
    // The process keeps the provider (LoadProvider); the object only lets go of it.
    m_hSecurity = nullptr;
    m_pSSPI = nullptr;
}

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

int CSecurity::Connect(SOCKET hSocket, const char* szHostName)
{
    if (hSocket == INVALID_SOCKET)
        return 0;
    if (!LoadProviderLibrary())
        return 0;

    if (!m_bCredsAcquired)
    {
        if (AcquireClientCredentials(nullptr, &m_hClientCreds) != SEC_E_OK)
        {
            Disconnect();
            return 0;
        }
        m_bCredsAcquired = 1;
    }

    std::wstring strServer = AnsiToWide(szHostName);
    m_hSocket = hSocket;

    SECURITY_STATUS status =
        PerformClientHandshake(m_hSocket, &m_hClientCreds, strServer.c_str(), &m_hContext, &m_ExtraData);
    NV_TRACE("PerformClientHandshake Status :%x\n", static_cast<unsigned>(status));
    if (status != SEC_E_OK)
        return 0;
    m_bContextValid = 1;

    status = m_pSSPI->QueryContextAttributesW(&m_hContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &m_pRemoteCertContext);
    if (status != SEC_E_OK)
        m_pRemoteCertContext = nullptr;
    if (m_pRemoteCertContext)
        LogCertificateChain(m_pRemoteCertContext, 0);

    status = CheckServerCertificate(m_pRemoteCertContext, strServer.c_str(), 0);
    if (status != SEC_E_OK)
        NV_TRACE("**** Error 0x%x authenticating server credentials!\n", static_cast<unsigned>(status));

    if (m_pRemoteCertContext)
    {
        CertFreeCertificateContext(m_pRemoteCertContext);
        m_pRemoteCertContext = nullptr;
    }

    LogConnectionInfo(&m_hContext);
    m_bConnected = 1;
    return 1;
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

void CSecurity::Disconnect()
{
    if (m_bConnected && m_bContextValid && m_pSSPI)
    {
        DWORD dwType = SCHANNEL_SHUTDOWN;
        SecBuffer outBuffers[1];
        outBuffers[0].pvBuffer = &dwType;
        outBuffers[0].BufferType = SECBUFFER_TOKEN;
        outBuffers[0].cbBuffer = sizeof(dwType);
        SecBufferDesc outBuffer = {SECBUFFER_VERSION, 1, outBuffers};

        SECURITY_STATUS status = m_pSSPI->ApplyControlToken(&m_hContext, &outBuffer);
        if (status != SEC_E_OK)
        {
            NV_TRACE("**** Error 0x%x returned by ApplyControlToken\n", static_cast<unsigned>(status));
        }
        else
        {
            outBuffers[0].pvBuffer = nullptr;
            outBuffers[0].BufferType = SECBUFFER_TOKEN;
            outBuffers[0].cbBuffer = 0;
            DWORD dwOutFlags = 0;
            TimeStamp tsExpiry;
            status = m_pSSPI->InitializeSecurityContextW(&m_hClientCreds, &m_hContext, nullptr, kRequestFlags, 0,
                                                         SECURITY_NATIVE_DREP, nullptr, 0, &m_hContext, &outBuffer,
                                                         &dwOutFlags, &tsExpiry);
            if (FAILED(status))
            {
                NV_TRACE("**** Error 0x%x returned by InitializeSecurityContext\n", static_cast<unsigned>(status));
            }
            else if (outBuffers[0].pvBuffer && outBuffers[0].cbBuffer != 0)
            {
                int cbData = SendAll(m_hSocket, outBuffers[0].pvBuffer, outBuffers[0].cbBuffer);
                if (cbData == SOCKET_ERROR || cbData == 0)
                {
                    NV_TRACE("**** Error %d sending close notify\n", WSAGetLastError());
                }
                else
                {
                    NV_TRACE("Sending Close Notify\n");
                    NV_TRACE("%d bytes of handshake data sent\n", cbData);
                }
            }
            if (outBuffers[0].pvBuffer)
                m_pSSPI->FreeContextBuffer(outBuffers[0].pvBuffer);
        }
    }

    if (m_pRemoteCertContext)
    {
        CertFreeCertificateContext(m_pRemoteCertContext);
        m_pRemoteCertContext = nullptr;
    }
    if (m_bContextValid)
    {
        if (m_pSSPI)
            m_pSSPI->DeleteSecurityContext(&m_hContext);
        SecInvalidateHandle(&m_hContext);
        m_bContextValid = 0;
    }
    if (m_bCredsAcquired)
    {
        if (m_pSSPI)
            m_pSSPI->FreeCredentialsHandle(&m_hClientCreds);
        SecInvalidateHandle(&m_hClientCreds);
        m_bCredsAcquired = 0;
    }
    if (m_pRecordBuf)
    {
        LocalFree(m_pRecordBuf);
        m_pRecordBuf = nullptr;
    }
    m_cbRecordBuf = 0;
    FreeExtraData();
    if (m_hMyCertStore)
    {
        CertCloseStore(m_hMyCertStore, 0);
        m_hMyCertStore = nullptr;
    }
    FreeProviderLibrary();
    m_bConnected = 0;
}

SECURITY_STATUS CSecurity::EncryptRecord(const char* pData, unsigned nLength, const SecPkgContext_StreamSizes& sizes,
                                         unsigned* pcbRecord)
{
    char* pMessage = m_pRecordBuf + sizes.cbHeader;
    std::memcpy(pMessage, pData, nLength);

    SecBuffer buffers[4];
    buffers[0].pvBuffer = m_pRecordBuf;
    buffers[0].cbBuffer = sizes.cbHeader;
    buffers[0].BufferType = SECBUFFER_STREAM_HEADER;
    buffers[1].pvBuffer = pMessage;
    buffers[1].cbBuffer = nLength;
    buffers[1].BufferType = SECBUFFER_DATA;
    buffers[2].pvBuffer = pMessage + nLength;
    buffers[2].cbBuffer = sizes.cbTrailer;
    buffers[2].BufferType = SECBUFFER_STREAM_TRAILER;
    buffers[3].pvBuffer = nullptr;
    buffers[3].cbBuffer = 0;
    buffers[3].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};

    SECURITY_STATUS status = m_pSSPI->EncryptMessage(&m_hContext, 0, &message, 0);
    if (FAILED(status))
    {
        NV_TRACE("**** Error 0x%x returned by EncryptMessage\n", static_cast<unsigned>(status));
        return status;
    }
    unsigned long long cbRecord = static_cast<unsigned long long>(buffers[0].cbBuffer) + buffers[1].cbBuffer +
                                  buffers[2].cbBuffer;
    if (cbRecord > m_cbRecordBuf)
        return SEC_E_INTERNAL_ERROR;
    *pcbRecord = static_cast<unsigned>(cbRecord);
    return SEC_E_OK;
}

SECURITY_STATUS CSecurity::Encrypt(const char* pData, unsigned nLength, CBuffer* pOutput)
{
    if (!m_bContextValid || !m_pSSPI)
        return SEC_E_INVALID_HANDLE;
    if (nLength == 0)
    {
        // Nothing to protect: no record (some providers refuse an empty one).
        pOutput->Set(nullptr, 0);
        return SEC_E_OK;
    }

    SecPkgContext_StreamSizes sizes;
    SECURITY_STATUS status = m_pSSPI->QueryContextAttributesW(&m_hContext, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (status != SEC_E_OK)
    {
        NV_TRACE("**** Error 0x%x reading SECPKG_ATTR_STREAM_SIZES\n", static_cast<unsigned>(status));
        return status;
    }
    NV_TRACE("\nHeader: %d, Trailer: %d, MaxMessage: %d\n", static_cast<int>(sizes.cbHeader),
             static_cast<int>(sizes.cbTrailer), static_cast<int>(sizes.cbMaximumMessage));
    if (sizes.cbMaximumMessage == 0)
        return SEC_E_INTERNAL_ERROR;

    unsigned long long cbNeed = static_cast<unsigned long long>(sizes.cbHeader) + sizes.cbMaximumMessage +
                                sizes.cbTrailer;
    if (cbNeed > 0xFFFFFFFFull)
        return SEC_E_INTERNAL_ERROR;
    if (!m_pRecordBuf || m_cbRecordBuf < cbNeed)
    {
        char* pBlock = static_cast<char*>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(cbNeed)));
        if (!pBlock)
        {
            NV_TRACE("**** Out of memory (2)\n");
            return SEC_E_INTERNAL_ERROR;
        }
        if (m_pRecordBuf)
            LocalFree(m_pRecordBuf);
        m_pRecordBuf = pBlock;
        m_cbRecordBuf = static_cast<unsigned>(cbNeed);
    }

    unsigned cbRecord = 0;
    if (nLength <= sizes.cbMaximumMessage)
    {
        status = EncryptRecord(pData, nLength, sizes, &cbRecord);
        if (status != SEC_E_OK)
            return status;
        pOutput->Set(m_pRecordBuf, cbRecord);
        if (!pOutput->Data() || pOutput->Size() != cbRecord)
        {
            NV_TRACE("**** Out of memory (2)\n");
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        return SEC_E_OK;
    }

    // Longer than one record can carry: a run of records, built aside so
    // that a failure leaves the output as it was.
    unsigned long long cbRecords = nLength + (static_cast<unsigned long long>(nLength) / sizes.cbMaximumMessage + 1) *
                                                 (sizes.cbHeader + sizes.cbTrailer);
    if (cbRecords > 0xFFFF0000ull)
        return SEC_E_INSUFFICIENT_MEMORY;
    CBuffer records(static_cast<unsigned>(cbRecords));
    unsigned nDone = 0;
    while (nDone < nLength)
    {
        unsigned nChunk = nLength - nDone;
        if (nChunk > sizes.cbMaximumMessage)
            nChunk = sizes.cbMaximumMessage;
        status = EncryptRecord(pData + nDone, nChunk, sizes, &cbRecord);
        if (status != SEC_E_OK)
            return status;
        unsigned nBefore = records.Size();
        records.Append(m_pRecordBuf, cbRecord);
        if (!records.Data() || records.Size() != nBefore + cbRecord)
        {
            NV_TRACE("**** Out of memory (2)\n");
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        nDone += nChunk;
    }
    pOutput->Set(records.Data(), records.Size());
    if (!pOutput->Data() || pOutput->Size() != records.Size())
    {
        NV_TRACE("**** Out of memory (2)\n");
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    return SEC_E_OK;
}

bool CSecurity::AppendExtraData(const char* pData, unsigned nLength)
{
    if (nLength == 0)
        return true;
    unsigned long long cbNew = static_cast<unsigned long long>(m_ExtraData.cbBuffer) + nLength;
    if (cbNew > 0xFFFFFFFFull)
        return false;
    char* pBlock = static_cast<char*>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(cbNew)));
    if (!pBlock)
        return false;
    if (m_ExtraData.cbBuffer)
        std::memcpy(pBlock, m_ExtraData.pvBuffer, m_ExtraData.cbBuffer);
    std::memcpy(pBlock + m_ExtraData.cbBuffer, pData, nLength);
    if (m_ExtraData.pvBuffer)
        LocalFree(m_ExtraData.pvBuffer);
    m_ExtraData.pvBuffer = pBlock;
    m_ExtraData.cbBuffer = static_cast<unsigned long>(cbNew);
    m_ExtraData.BufferType = SECBUFFER_TOKEN;
    return true;
}

void CSecurity::DropExtraData(unsigned nCount)
{
    if (nCount >= m_ExtraData.cbBuffer)
    {
        FreeExtraData();
        return;
    }
    char* p = static_cast<char*>(m_ExtraData.pvBuffer);
    std::memmove(p, p + nCount, m_ExtraData.cbBuffer - nCount);
    m_ExtraData.cbBuffer -= nCount;
}

void CSecurity::FreeExtraData()
{
    if (m_ExtraData.pvBuffer)
        LocalFree(m_ExtraData.pvBuffer);
    EmptySecBuffer(m_ExtraData);
}

SECURITY_STATUS CSecurity::DecryptRecord(char* pData, unsigned nLength, CBuffer* pOutput, unsigned* pnUsed,
                                         bool* pbRenegotiate)
{
    *pnUsed = 0;
    *pbRenegotiate = false;
    // Some providers read a whole record header even when fewer bytes are given.
    if (nLength < kRecordHeaderSize)
        return SEC_E_INCOMPLETE_MESSAGE;
    const unsigned char chContentType = static_cast<unsigned char>(pData[0]);

    SecBuffer buffers[4];
    buffers[0].pvBuffer = pData;
    buffers[0].cbBuffer = nLength;
    buffers[0].BufferType = SECBUFFER_DATA;
    for (int i = 1; i < 4; ++i)
    {
        buffers[i].pvBuffer = nullptr;
        buffers[i].cbBuffer = 0;
        buffers[i].BufferType = SECBUFFER_EMPTY;
    }
    SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};

    SECURITY_STATUS status = m_pSSPI->DecryptMessage(&m_hContext, &message, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE)
        return status;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED)
    {
        NV_TRACE("**** Error 0x%x returned by DecryptMessage\n", static_cast<unsigned>(status));
        return status;
    }

    SecBuffer* pDataBuffer = nullptr;
    SecBuffer* pExtraBuffer = nullptr;
    for (int i = 1; i < 4; ++i)
    {
        if (!pDataBuffer && buffers[i].BufferType == SECBUFFER_DATA)
        {
            pDataBuffer = &buffers[i];
            NV_TRACE("Buffers[%d].BufferType = SECBUFFER_DATA\n", i);
        }
        if (!pExtraBuffer && buffers[i].BufferType == SECBUFFER_EXTRA)
        {
            pExtraBuffer = &buffers[i];
            NV_TRACE("Buffers[%d].BufferType = SECBUFFER_EXTRA\n", i);
        }
    }

    unsigned cbExtra = pExtraBuffer ? pExtraBuffer->cbBuffer : 0;
    if (cbExtra >= nLength)
    {
        // The provider used nothing: treating this as progress would loop.
        NV_TRACE("**** Error 0x%x returned by DecryptMessage\n", static_cast<unsigned>(SEC_E_INTERNAL_ERROR));
        return SEC_E_INTERNAL_ERROR;
    }
    *pnUsed = nLength - cbExtra;

    if (status == SEC_I_CONTEXT_EXPIRED)
        return status;

    unsigned cbData = pDataBuffer && pDataBuffer->pvBuffer ? pDataBuffer->cbBuffer : 0;
    if (cbData)
    {
        unsigned nBefore = pOutput->Size();
        pOutput->Append(pDataBuffer->pvBuffer, cbData);
        if (!pOutput->Data() || pOutput->Size() != nBefore + cbData)
        {
            NV_TRACE("**** Out of memory (2)\n");
            return SEC_E_INSUFFICIENT_MEMORY;
        }
    }
    else if (status == SEC_E_OK && chContentType == kContentTypeAlert)
    {
        // An alert record without data is the peer's close-notify for providers
        // that answer it with SEC_E_OK instead of SEC_I_CONTEXT_EXPIRED.
        return SEC_I_CONTEXT_EXPIRED;
    }

    *pbRenegotiate = status == SEC_I_RENEGOTIATE;
    return SEC_E_OK;
}

int CSecurity::Decrypt(char* pData, unsigned nLength, CBuffer* pOutput, unsigned* pnConsumed)
{
    unsigned nConsumed = 0;
    if (pnConsumed)
        *pnConsumed = 0;
    if (!m_bContextValid || !m_pSSPI || !pOutput)
        return SEC_E_INVALID_HANDLE;

    // Bytes held from a handshake come first; the caller's bytes then join them.
    bool bFromCaller = m_ExtraData.cbBuffer == 0;
    if (!bFromCaller)
    {
        if (!AppendExtraData(pData, nLength))
        {
            NV_TRACE("**** Out of memory (2)\n");
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        nConsumed = nLength;
    }

    int nResult = 0;
    for (;;)
    {
        char* p;
        unsigned n;
        if (bFromCaller)
        {
            p = pData + nConsumed;
            n = nLength - nConsumed;
        }
        else
        {
            p = static_cast<char*>(m_ExtraData.pvBuffer);
            n = m_ExtraData.cbBuffer;
        }
        if (n == 0)
            break;

        unsigned nUsed = 0;
        bool bRenegotiate = false;
        SECURITY_STATUS status = DecryptRecord(p, n, pOutput, &nUsed, &bRenegotiate);
        if (status == SEC_E_INCOMPLETE_MESSAGE)
        {
            nResult = kMoreData;
            break;
        }
        if (bFromCaller)
            nConsumed += nUsed;
        else
            DropExtraData(nUsed);
        if (status != SEC_E_OK)
        {
            nResult = status;
            break;
        }

        // A renegotiation request with records behind it is not acted on.
        if (bRenegotiate && nUsed == n)
        {
            NV_TRACE("Server requested renegotiate!\n");
            SecBuffer extra;
            EmptySecBuffer(extra);
            status = RunHandshakeLoop(m_hSocket, &m_hClientCreds, &m_hContext, 0, &extra);
            if (status != SEC_E_OK)
            {
                // The loop has deleted the context.
                SecInvalidateHandle(&m_hContext);
                m_bContextValid = 0;
                nResult = status;
                break;
            }
            if (extra.cbBuffer)
            {
                // Records that came behind the new handshake.
                FreeExtraData();
                m_ExtraData = extra;
                bFromCaller = false;
            }
        }
    }

    if (pnConsumed)
        *pnConsumed = nConsumed;
    return nResult;
}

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
