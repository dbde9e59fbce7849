// The XML documents that ONVIF replies are parsed into, kept per owner (the
// ONVIF driver) and thread, so that an operation does not make a document
// of its own each time.
//
// An operation leases a document for its reply. A leased document goes to
// no one else until it comes back: an operation that runs inside another
// (the clock request of a token login) parses into a document of its own.
// Documents come back to the pool of their thread and are used again.
//
// A document enters COM on the thread that makes it, and only that thread
// can leave it again. The pool therefore keeps the documents of its home
// thread, whose COM its owner holds anyway, until Clear; on any other thread
// it keeps them while a CUse of that thread lasts and lets them go when the
// last one ends, so that such a thread's COM is as it was once the library
// returns.
#pragma once

#include "lock.h"
#include "platform.h"

#include <memory>
#include <vector>

class CXML;

class CSoapDocuments
{
public:
    // dwHomeThread: the thread whose documents are kept until Clear; 0 for
    // none.
    explicit CSoapDocuments(DWORD dwHomeThread);
    ~CSoapDocuments();
    CSoapDocuments(const CSoapDocuments&) = delete;
    CSoapDocuments& operator=(const CSoapDocuments&) = delete;

    // Lets every document go. Those of the calling thread are destroyed as
    // usual; those of another thread (the home thread, when the owner is
    // destroyed elsewhere) are released without leaving that thread's COM,
    // which only that thread could do. No lease or use may be open.
    void Clear();

    // The span in which the calling thread keeps its documents.
    class CUse
    {
    public:
        explicit CUse(CSoapDocuments& pool);
        ~CUse();
        CUse(const CUse&) = delete;
        CUse& operator=(const CUse&) = delete;

    private:
        CSoapDocuments& m_pool;
    };

    // One document of the calling thread's, for the lease's life. Take it
    // within a CUse of this thread; nodes of it must go before the lease.
    class CLease
    {
    public:
        explicit CLease(CSoapDocuments& pool) : m_pool(pool), m_pDoc(nullptr) {}
        ~CLease();
        CLease(const CLease&) = delete;
        CLease& operator=(const CLease&) = delete;

        // The leased document, leased at the first call. Raises
        // std::bad_alloc.
        CXML& Document();

    private:
        CSoapDocuments& m_pool;
        CXML* m_pDoc;
    };

private:
    struct _DOCUMENT
    {
        std::unique_ptr<CXML> pXml;
        bool bLeased;
    };
    struct _THREAD
    {
        DWORD dwThread;
        unsigned nUses;
        std::vector<_DOCUMENT> documents;
    };

    // The calling thread's entry, made when missing; under m_lock.
    _THREAD& ThreadEntry();
    CXML* Lease();
    void GiveBack(CXML* pXml);
    void BeginUse();
    void EndUse();

    const DWORD m_dwHomeThread;
    CCritSec m_lock;
    std::vector<_THREAD> m_threads;
};
