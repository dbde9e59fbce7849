// A test CA in the current user's root store for the life of the object.
#pragma once

#include "platform.h"

#include <string>

class CTrustedCa
{
public:
    // Adds the DER certificate in strDerFile, after removing copies of the CA
    // named szSubject that a killed earlier run left behind.
    CTrustedCa(const std::string& strDerFile, const wchar_t* szSubject);
    ~CTrustedCa();
    CTrustedCa(const CTrustedCa&) = delete;
    CTrustedCa& operator=(const CTrustedCa&) = delete;

    bool Added() const { return m_pCert != nullptr; }

private:
    HCERTSTORE m_hRoot = nullptr;
    PCCERT_CONTEXT m_pCert = nullptr;
};
