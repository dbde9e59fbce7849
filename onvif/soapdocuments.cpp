#include "soapdocuments.h"

#include "xml.h"

#include <new>

CSoapDocuments::CSoapDocuments(DWORD dwHomeThread) : m_dwHomeThread(dwHomeThread)
{
}

CSoapDocuments::~CSoapDocuments()
{
    Clear();
}

void CSoapDocuments::Clear()
{
    std::vector<_THREAD> threads;
    {
        CScopedLock lock(m_lock);
        threads.swap(m_threads);
    }
    const DWORD dwThread = GetCurrentThreadId();
    for (_THREAD& entry : threads) {
        for (_DOCUMENT& document : entry.documents) {
            if (entry.dwThread != dwThread)
                document.pXml->KeepComInitialization();
            document.pXml.reset();
        }
    }
}

CSoapDocuments::_THREAD& CSoapDocuments::ThreadEntry()
{
    const DWORD dwThread = GetCurrentThreadId();
    for (_THREAD& entry : m_threads)
        if (entry.dwThread == dwThread)
            return entry;
    m_threads.push_back(_THREAD{dwThread, 0, {}});
    return m_threads.back();
}

CXML* CSoapDocuments::Lease()
{
    {
        CScopedLock lock(m_lock);
        for (_DOCUMENT& document : ThreadEntry().documents) {
            if (!document.bLeased) {
                document.bLeased = true;
                return document.pXml.get();
            }
        }
    }
    // Made outside the lock: the constructor may show its message box.
    std::unique_ptr<CXML> pXml(new CXML());
    CXML* pLeased = pXml.get();
    CScopedLock lock(m_lock);
    ThreadEntry().documents.push_back(_DOCUMENT{std::move(pXml), true});
    return pLeased;
}

void CSoapDocuments::GiveBack(CXML* pXml)
{
    // A kept document holds no reply: a large one would keep its memory.
    try {
        pXml->Clear();
    } catch (const _com_error&) {
    }
    CScopedLock lock(m_lock);
    for (_DOCUMENT& document : ThreadEntry().documents)
        if (document.pXml.get() == pXml)
            document.bLeased = false;
}

void CSoapDocuments::BeginUse()
{
    CScopedLock lock(m_lock);
    // Without memory for the entry the documents of this use live for one
    // operation each.
    try {
        ++ThreadEntry().nUses;
    } catch (const std::bad_alloc&) {
    }
}

void CSoapDocuments::EndUse()
{
    const DWORD dwThread = GetCurrentThreadId();
    std::vector<_DOCUMENT> released;
    {
        CScopedLock lock(m_lock);
        for (auto it = m_threads.begin(); it != m_threads.end(); ++it) {
            if (it->dwThread != dwThread)
                continue;
            // An entry that Lease made after BeginUse found no memory has no use.
            if (it->nUses > 0)
                --it->nUses;
            if (it->nUses == 0 && dwThread != m_dwHomeThread) {
                released.swap(it->documents);
                m_threads.erase(it);
            }
            break;
        }
    }
    // Destroyed on their own thread, outside the lock.
    released.clear();
}

CSoapDocuments::CUse::CUse(CSoapDocuments& pool) : m_pool(pool)
{
    m_pool.BeginUse();
}

CSoapDocuments::CUse::~CUse()
{
    m_pool.EndUse();
}

CSoapDocuments::CLease::~CLease()
{
    if (m_pDoc)
        m_pool.GiveBack(m_pDoc);
}

CXML& CSoapDocuments::CLease::Document()
{
    if (!m_pDoc)
        m_pDoc = m_pool.Lease();
    return *m_pDoc;
}
