/*
 * Installs a test certificate in the ROOT store: the constructor clears out matching certificates
 * and adds the one from the file, and the destructor deletes it before closing the store.
 */
#include "trustedca.h"

#include <fstream>
#include <iterator>

CTrustedCa::CTrustedCa(const std::string& strDerFile, const wchar_t* szSubject)
    : m_hRoot(CertOpenSystemStoreW(0, L"ROOT"))
{
    if (m_hRoot == nullptr)
        return;
    PCCERT_CONTEXT p = nullptr;
    // Deleting frees the context, so each search restarts from the beginning. The subject matches
    // as a substring, so szSubject must be specific.
    while ((p = CertFindCertificateInStore(m_hRoot, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, szSubject,
                                           nullptr)) != nullptr)
        CertDeleteCertificateFromStore(p);

    std::ifstream f(strDerFile, std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A missing or empty file adds nothing, and Added stays false.
    if (!der.empty())
        CertAddEncodedCertificateToStore(m_hRoot, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &m_pCert);
}

CTrustedCa::~CTrustedCa()
{
    if (m_pCert)
        CertDeleteCertificateFromStore(m_pCert);
    if (m_hRoot)
        CertCloseStore(m_hRoot, 0);
}
