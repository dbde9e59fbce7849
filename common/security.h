// TLS client channel over a connected TCP socket, through SSPI and the
// Schannel provider: handshake, record encryption and decryption,
// close-notify, and a traced check of the server's certificate chain.
//
// One object serves one connection at a time on one thread. The caller owns
// the socket; this class never closes it.
//
// Sources: security.cpp (provider, Connect, Disconnect), security_handshake.cpp
// (credentials and the handshake), security_records.cpp (Encrypt, Decrypt)
// and security_certcheck.cpp (the chain check and its traces).
//
// Use:
//   Connect(socket, host)      1: handshake done, Encrypt/Decrypt usable.
//                              0: failed; close the socket (the object keeps
//                              what it acquired until Disconnect).
//   Encrypt(data, n, &out)     0: out holds the records for the n bytes, to
//                              be sent whole (out.Data(), out.Size()).
//                              A message longer than the connection's maximum
//                              message size becomes several records.
//   Decrypt(p, n, &out, &used) decrypts the complete records at the start of
//                              the n received bytes and appends their data to
//                              out, each record once:
//       0            every byte was used (used == n).
//       234          the bytes end inside a record. The first `used` bytes
//                    were consumed (decrypted in place: they are no longer
//                    ciphertext and must not be passed again); the rest is the
//                    start of the incomplete record. Keep only the rest, receive
//                    more behind it and call again with rest + new bytes.
//                    With a receive CBuffer whose read offset is 0:
//                        memmove(buf.Data(), buf.Data() + used, buf.Size() - used);
//                        buf.SetSize(buf.Size() - used);
//                    `used` may be 0 (nothing complete yet) or n (bytes held
//                    inside the object).
//       0x00090317   the server closed the TLS channel (close-notify); data of
//                    the records in front of it has been appended.
//       other        failure (SSPI status); the connection is unusable.
//   Disconnect()               close-notify when connected, then releases
//                              everything; callable in any state.
//
// The include path puts this file in front of the system header of the same
// name, which platform.h asks for: the SSPI declarations that header gives
// are therefore included here.
#pragma once

#include "platform.h"

#include <sspi.h>
#ifdef SECURITY_WIN32
#include <secext.h>
#endif
#include <schannel.h>

class CBuffer;

class CSecurity
{
public:
    CSecurity();
    virtual ~CSecurity();
    CSecurity(const CSecurity&) = delete;
    CSecurity& operator=(const CSecurity&) = delete;

    int Connect(SOCKET hSocket, const char* szHostName);
    void Disconnect();

    SECURITY_STATUS Encrypt(const char* pData, unsigned nLength, CBuffer* pOutput);
    int Decrypt(char* pData, unsigned nLength, CBuffer* pOutput, unsigned* pnConsumed);

    // 0 when the chain satisfies the SSL policy for the server name.
    SECURITY_STATUS CheckServerCertificate(PCCERT_CONTEXT pServerCert, const wchar_t* szServerName,
                                           unsigned dwCertFlags);
    void LogCertificateChain(PCCERT_CONTEXT pServerCert, int bLocal);
    void LogPolicyError(DWORD dwError);

    // Steps of Connect. The provider library is loaded once per process and
    // kept; LoadProviderLibrary fetches it (loading it on first use, from any
    // thread) and FreeProviderLibrary only clears the object's copy.
    int LoadProviderLibrary();
    void FreeProviderLibrary();
    SECURITY_STATUS AcquireClientCredentials(const wchar_t* szSubject, CredHandle* phCreds);
    SECURITY_STATUS PerformClientHandshake(SOCKET hSocket, CredHandle* phCreds, const wchar_t* szServerName,
                                           CtxtHandle* phContext, SecBuffer* pExtraData);
    SECURITY_STATUS RunHandshakeLoop(SOCKET hSocket, CredHandle* phCreds, CtxtHandle* phContext, int bReadFirst,
                                     SecBuffer* pExtraData);
    void SelectClientCertificate(CredHandle* phCreds, CtxtHandle* phContext);
    void LogConnectionInfo(CtxtHandle* phContext);

private:
    SECURITY_STATUS EncryptRecord(const char* pData, unsigned nLength, const SecPkgContext_StreamSizes& sizes,
                                  unsigned* pcbRecord);
    SECURITY_STATUS DecryptRecord(char* pData, unsigned nLength, CBuffer* pOutput, unsigned* pnUsed,
                                  bool* pbRenegotiate);
    bool AppendExtraData(const char* pData, unsigned nLength);
    void DropExtraData(unsigned nCount);
    void FreeExtraData();

    HMODULE m_hSecurity;
    PSecurityFunctionTableW m_pSSPI;
    HCERTSTORE m_hMyCertStore;
    SCHANNEL_CRED m_SchannelCred;
    ALG_ID m_aiKeyExch;
    DWORD m_dwProtocol;
    CredHandle m_hClientCreds;
    CtxtHandle m_hContext;
    // Stream bytes that a handshake received behind its last message; the
    // next Decrypt takes them before the caller's bytes.
    SecBuffer m_ExtraData;
    PCCERT_CONTEXT m_pRemoteCertContext;
    int m_bCredsAcquired;
    int m_bContextValid;
    char* m_pRecordBuf;
    unsigned m_cbRecordBuf;
    SOCKET m_hSocket;
    int m_bConnected;
};
