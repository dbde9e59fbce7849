// CSecurity's life: the provider library, Connect's steps in order, and
// Disconnect's close-notify and release.
#include "security_internal.h"

#include "textutil.h"
#include "trace.h"

#include <cstring>
#include <string>

namespace {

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

// The handles start out invalid and the flags at 0, so Disconnect can run on an object that never
// connected: each release there is guarded by its own flag or pointer.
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

// On a live connection this still sends a close notify, so the socket has to stay open until the
// object is gone. The socket itself is not closed here.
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

// Takes a socket that is already connected and answers 1 once the handshake is complete, else 0.
// The socket should be blocking, because the handshake loop takes any SOCKET_ERROR from recv as
// final. It remains the caller's to close.
int CSecurity::Connect(SOCKET hSocket, const char* szHostName)
{
    if (hSocket == INVALID_SOCKET)
        return 0;
    if (!LoadProviderLibrary())
        return 0;

    // A credential is kept after a failed handshake and used again by the next Connect; Disconnect
    // frees it.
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
    // Stored before the handshake because PerformClientHandshake sends its first token through the
    // member, and Decrypt and Disconnect use it later.
    m_hSocket = hSocket;

    SECURITY_STATUS status =
        PerformClientHandshake(m_hSocket, &m_hClientCreds, strServer.c_str(), &m_hContext, &m_ExtraData);
    NV_TRACE("PerformClientHandshake Status :%x\n", static_cast<unsigned>(status));
    // m_bContextValid is still 0 here, so Disconnect will not delete a context that the failed
    // handshake has already deleted.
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

    // The certificate is needed only during Connect. Clearing the pointer keeps Disconnect from
    // freeing it a second time.
    if (m_pRemoteCertContext)
    {
        CertFreeCertificateContext(m_pRemoteCertContext);
        m_pRemoteCertContext = nullptr;
    }

    LogConnectionInfo(&m_hContext);
    m_bConnected = 1;
    return 1;
}

// Ends the session and returns the object to its state before Connect. It may be called at any
// stage and more than once, as every release is guarded and clears what it released. The order
// counts: the close notify needs context, credential and socket, and the library goes last because
// the releases before it call through its table.
void CSecurity::Disconnect()
{
    // A context lost in a failed renegotiation has m_bContextValid at 0, so no close notify is
    // attempted for it.
    if (m_bConnected && m_bContextValid && m_pSSPI)
    {
        DWORD dwType = SCHANNEL_SHUTDOWN;
        SecBuffer outBuffers[1];
        outBuffers[0].pvBuffer = &dwType;
        outBuffers[0].BufferType = SECBUFFER_TOKEN;
        outBuffers[0].cbBuffer = sizeof(dwType);
        SecBufferDesc outBuffer = {SECBUFFER_VERSION, 1, outBuffers};

        // ApplyControlToken only marks the context for shutdown. The InitializeSecurityContext
        // call after it produces the close notify bytes that are sent. Failures on this path are
        // traced, and the releases below still run.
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
