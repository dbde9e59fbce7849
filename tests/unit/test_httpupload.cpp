// Streaming to a callback and multipart upload against peers on loopback that
// tests/e2e/test_http_upload.py starts: PHP's CLI server parsing uploads,
// nginx serving large files and guarding an upload URL, and a scripted server
// that echoes the raw upload, answers late or sends bodies in timed parts.
// Each test reads its peers' ports and its file folder from the environment
// and fails without them. The driver checks what the scripted server received.
#include "platform.h"
#include "base64.h"
#include "httprequest.h"
#include "textutil.h"

#include "tracecapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Credentials that the driver gives nginx.
const char kUser[] = "admin";
// The colon inside the password checks that credentials are joined at the first colon alone: user
// "admin" and this password travel as "admin:s3cret:x", and the server must take everything behind
// the first colon as the password.
const char kPassword[] = "s3cret:x";

// Non-ASCII texts (the sources are compiled for code page 949): 이름, 값 and
// 사진 as wide text and as UTF-8.
const wchar_t kNameW[] = L"\xC774\xB984";
const char kNameUtf8[] = "\xEC\x9D\xB4\xEB\xA6\x84";
const wchar_t kValueW[] = L"\xAC12";
const char kValueUtf8[] = "\xEA\xB0\x92";
// The dot also ends the last hex escape. A hex digit written directly behind an escape, such as
// the "b" of "bin", would be read as part of it.
const wchar_t kPhotoW[] = L"\xC0AC\xC9C4.bin";
const char kPhotoUtf8[] = "\xEC\x82\xAC\xEC\xA7\x84.bin";

const UINT kProgress = CHTTPRequest::WM_UPLOAD_PROGRESS;
const UINT kComplete = CHTTPRequest::WM_UPLOAD_COMPLETE;

// An unset variable, and one that does not start with a number, both give 0, which NEED_PORT takes
// as "no peer".
unsigned short Port(const char* szName)
{
    const char* s = getenv(szName);
    return s ? static_cast<unsigned short>(atoi(s)) : 0;
}

// A macro and not a function, because GTEST_FAIL returns from the function it stands in and so has
// to stand in the test itself. It expands to a declaration and an if, so it needs a line of its
// own in a block.
#define NEED_PORT(var, name)                                  \
    const unsigned short var = Port(name);                    \
    if (!var)                                                 \
        GTEST_FAIL() << name << " not set: no peer";

// Opens the object's upload state and connection to the tests.
class CProbe : public CHTTPRequest
{
public:
    // Returns a reference into the object, so tests that keep it as B must not use it after the
    // object is gone.
    const std::string& Boundary() const { return m_sBoundary; }
    unsigned long long UploadTotal() const { return m_nUploadTotal; }
    size_t ItemCount() const { return m_vUploadItems.size(); }
    // Tells whether the object still holds a socket, not whether the peer is still there.
    bool Connected() const { return m_socket != INVALID_SOCKET; }
};

std::string Body(CHTTPRequest& r)
{
    // The length is passed along because the echoed bodies contain zero bytes; a string built from
    // the pointer alone would end at the first one.
    return std::string(r.GetBody(), r.GetBodyLength());
}

class Stopwatch
{
public:
    Stopwatch() : m_qwStart(GetTickCount64()) {}
    // The tick count moves in steps of some 10 to 16 ms, so the lower limits in the tests sit a
    // little below the nominal time, such as 0.9 for a time-out of 1000 ms.
    double Seconds() const { return (GetTickCount64() - m_qwStart) / 1000.0; }

private:
    ULONGLONG m_qwStart;
};

// SHA-1 over data that comes in pieces: Update takes them in order and Hex ends the sum. This lets
// a stream be compared with a known file without holding it in memory.
class CSha1
{
public:
    CSha1()
    {
        // The verify context needs no stored key container, which plain hashing has no use for. If
        // either call fails, m_hHash is 0: Update then does nothing and Hex returns "no hash", so
        // the comparison in the test fails with a readable text.
        if (!CryptAcquireContextW(&m_hProv, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
            !CryptCreateHash(m_hProv, CALG_SHA1, 0, 0, &m_hHash))
            m_hHash = 0;
    }
    // A copy would hold the same two handles and release them a second time. This also makes
    // CStream and the Case structs that contain it non-copyable, which is why the tests loop over
    // them by reference.
    CSha1(const CSha1&) = delete;
    CSha1& operator=(const CSha1&) = delete;
    ~CSha1()
    {
        // The hash belongs to the provider, so it is destroyed before the provider is released.
        if (m_hHash)
            CryptDestroyHash(m_hHash);
        if (m_hProv)
            CryptReleaseContext(m_hProv, 0);
    }
    void Update(const char* p, size_t n)
    {
        // Nothing is passed on for n = 0; the hash then stays that of the bytes before, and for an
        // empty string that of no data at all.
        if (m_hHash && n)
            CryptHashData(m_hHash, reinterpret_cast<const BYTE*>(p), static_cast<DWORD>(n), 0);
    }
    std::string Hex()
    {
        BYTE digest[20];
        DWORD n = sizeof digest;
        // Reading the value finishes the hash. No Update may follow on the same object, though Hex
        // itself can be called again.
        if (!m_hHash || !CryptGetHashParam(m_hHash, HP_HASHVAL, digest, &n, 0))
            return "no hash";
        std::string s;
        // Two digits and the terminating zero.
        char sz[3];
        for (DWORD i = 0; i < n; ++i) {
            snprintf(sz, sizeof sz, "%02x", digest[i]);
            s += sz;
        }
        return s;
    }

private:
    HCRYPTPROV m_hProv = 0;
    HCRYPTHASH m_hHash = 0;
};

// An empty string gives the SHA-1 of no bytes, which PhpAnswer needs for the empty file.
std::string Sha1(const std::string& s)
{
    CSha1 h;
    h.Update(s.data(), s.size());
    return h.Hex();
}

std::string Hex(const std::string& s)
{
    std::string sHex;
    char sz[3];
    // The loop variable is unsigned so that bytes from 0x80 up print as two digits. As a negative
    // char, 0xEC would be widened to ffffffec and cut to "ff" by the buffer.
    for (unsigned char c : s) {
        snprintf(sz, sizeof sz, "%02x", c);
        sHex += sz;
    }
    return sHex;
}

// Every byte value, over and over.
std::string Pattern(size_t n, unsigned nSeed = 0)
{
    std::string s(n, '\0');
    // 7 and 256 have no common factor, so any 256 bytes in a row contain each value once: seed 0
    // gives 0, 7, 14 and so on. That includes zeros, quotes, CR and LF. The seed shifts the
    // sequence, so that files of different seeds cannot be mixed up unnoticed.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + nSeed) & 0xFF);
    return s;
}

// Files in a folder of their own below the one the driver gives
// (NV_UPLOAD_DIR), removed again with the object.
class CTestFiles
{
public:
    // Without the variable m_sDir stays empty and Ok() is false, which NEED_FILES turns into a
    // failure. CreateDirectoryW makes just the last level, so the root must exist; a test folder
    // that is already there is used as it is.
    explicit CTestFiles(const wchar_t* szFolder)
    {
        const wchar_t* szRoot = _wgetenv(L"NV_UPLOAD_DIR");
        if (!szRoot)
            return;
        m_sDir = std::wstring(szRoot) + L"\\" + szFolder;
        CreateDirectoryW(m_sDir.c_str(), nullptr);
    }
    ~CTestFiles()
    {
        // Backwards, so that what was made inside a folder goes before the folder: small.bin, then
        // "dir one\sub", then "dir one". DeleteFileW fails on a folder, and RemoveDirectoryW then
        // takes it, provided it is empty by now.
        for (auto it = m_vPaths.rbegin(); it != m_vPaths.rend(); ++it)
            if (!DeleteFileW(it->c_str()))
                RemoveDirectoryW(it->c_str());
        RemoveDirectoryW(m_sDir.c_str());
    }
    bool Ok() const { return !m_sDir.empty(); }
    std::wstring Path(const std::wstring& sName) const { return m_sDir + L"\\" + sName; }
    // A parent must be made by a call of its own before its subfolder. The same order lets the
    // destructor, which walks the list backwards, remove both.
    std::wstring Folder(const std::wstring& sName)
    {
        const std::wstring sPath = Path(sName);
        CreateDirectoryW(sPath.c_str(), nullptr);
        m_vPaths.push_back(sPath);
        return sPath;
    }
    // Can be called again for the same name: the old content is replaced and the path stays in the
    // list once. Tests that loop over cases rely on this to start each case with a fresh file.
    std::wstring Write(const std::wstring& sName, const std::string& sData)
    {
        const std::wstring sPath = Path(sName);
        if (std::find(m_vPaths.begin(), m_vPaths.end(), sPath) == m_vPaths.end())
            m_vPaths.push_back(sPath);
        // Share mode 0 makes this fail while another handle has the file open for reading or
        // writing, so an upload of an earlier case must have let go of the file by now.
        const HANDLE h = CreateFileW(sPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, h) << "cannot write a test file";
        DWORD n = 0;
        if (!sData.empty())
            WriteFile(h, sData.data(), static_cast<DWORD>(sData.size()), &n, nullptr);
        CloseHandle(h);
        return sPath;
    }
    // A file of nSize bytes that takes no room on the disk.
    std::wstring Sparse(const std::wstring& sName, unsigned long long nSize)
    {
        const std::wstring sPath = Path(sName);
        m_vPaths.push_back(sPath);
        const HANDLE h = CreateFileW(sPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        LARGE_INTEGER li;
        li.QuadPart = static_cast<LONGLONG>(nSize);
        // The end of the file is moved without writing a byte. The 64-bit file pointer takes sizes
        // above 4 GiB, such as the 5 GiB used here.
        EXPECT_TRUE(SetFilePointerEx(h, li, nullptr, FILE_BEGIN) && SetEndOfFile(h));
        CloseHandle(h);
        return sPath;
    }

private:
    std::wstring m_sDir;
    std::vector<std::wstring> m_vPaths;
};

// Declares the object in the test's own scope, so the files last until the test ends. Tests use it
// before they create their HTTP object; that one is then destroyed first and holds no file open
// when the folder is cleared.
#define NEED_FILES(var, folder)                                           \
    CTestFiles var(folder);                                               \
    if (!var.Ok())                                                        \
        GTEST_FAIL() << "NV_UPLOAD_DIR not set: no folder for test files";

// Changes a file through a handle of its own while the upload has it open.
void Resize(const std::wstring& sPath, unsigned long long nSize)
{
    // The upload has the file open for reading at this moment. Without the share flags this open
    // would be refused, because it would deny the access that the other handle already has.
    const HANDLE h = CreateFileW(sPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    // Leaves this function only. The failure is recorded, and the caller goes on.
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    LARGE_INTEGER li;
    GetFileSizeEx(h, &li);
    // Growing appends bytes behind the old content, which stays as it was: 30000 to 50000 writes
    // 20000 times 'G'. Otherwise the end of the file is moved down, and a size of 0 empties it.
    if (static_cast<unsigned long long>(li.QuadPart) < nSize) {
        const std::string sMore(static_cast<size_t>(nSize - li.QuadPart), 'G');
        SetFilePointer(h, 0, nullptr, FILE_END);
        DWORD n = 0;
        WriteFile(h, sMore.data(), static_cast<DWORD>(sMore.size()), &n, nullptr);
    } else {
        li.QuadPart = static_cast<LONGLONG>(nSize);
        SetFilePointerEx(h, li, nullptr, FILE_BEGIN);
        SetEndOfFile(h);
    }
    CloseHandle(h);
}

// ---------------------------------------------------------------- the expected wire bytes

std::string FieldPart(const std::string& B, const std::string& sName, const std::string& sValue)
{
    // The line break behind the value belongs to the next boundary line and not to the value, so a
    // parser returns the value without it. The name goes in without escaping, which is enough
    // because AddUploadItem refuses quotes and line breaks.
    return "--" + B + "\r\nContent-Disposition: form-data; name=\"" + sName + "\"\r\n\r\n" + sValue + "\r\n";
}

// The same layout as a field with a file name added. The content type is the same for all files,
// whatever their extension, and the content goes in byte for byte.
std::string FilePart(const std::string& B, const std::string& sName, const std::string& sFileName,
                     const std::string& sContent)
{
    return "--" + B + "\r\nContent-Disposition: form-data; name=\"" + sName + "\"; filename=\"" + sFileName +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + sContent + "\r\n";
}

// The two dashes behind the boundary end the body. For an upload without items this is the whole
// body: 2 + 39 + 2 + 2 = 45 bytes.
std::string Footer(const std::string& B)
{
    return "--" + B + "--\r\n";
}

// The exact request head, compared as text: a header that the client adds, drops or moves must be
// changed here too. The nLength given is the size of the body alone, from the first boundary line
// to the end of the footer.
std::string UploadHead(const std::string& sUrl, const std::string& B, size_t nLength,
                       const std::string& sAuthorization = "")
{
    std::string s = "POST " + sUrl + " HTTP/1.1\r\nAccept: */*\r\nUser-Agent: YOX-HTTP Client\r\nHost: 127.0.0.1\r\n";
    // With an empty argument the line is left out altogether; otherwise it stands between Host and
    // Content-Type.
    if (!sAuthorization.empty())
        s += "Authorization: Basic " + sAuthorization + "\r\n";
    return s + "Content-Type: multipart/form-data; boundary=" + B + "\r\nContent-Length: " + std::to_string(nLength) +
           "\r\nConnection: Keep-Alive\r\n\r\n";
}

// ---------------------------------------------------------------- the progress window

struct CMessageLog
{
    struct Entry
    {
        UINT nMessage;
        WPARAM wParam;
        LPARAM lParam;
        int nStatus;   // the object's status code when the message came
        bool operator==(const Entry& o) const
        {
            return nMessage == o.nMessage && wParam == o.wParam && lParam == o.lParam && nStatus == o.nStatus;
        }
    };
    std::vector<Entry> entries;
    // When null, entries are logged with status -1. Tests that compare whole entries must set it
    // before the upload.
    CHTTPRequest* pHttp = nullptr;
    // Called from inside the window procedure after the entry is logged, so a test can act in the
    // middle of an upload, for instance change the file being sent.
    std::function<void(const Entry&)> onMessage;
};

// GoogleTest finds this function by its name and argument type and uses it to show entries in
// failure texts; without it they would appear as raw bytes.
void PrintTo(const CMessageLog::Entry& e, std::ostream* os)
{
    *os << (e.nMessage == kProgress ? "progress " : e.nMessage == kComplete ? "complete " : "other ") << e.wParam
        << " lParam " << e.lParam << " status " << e.nStatus;
}

LRESULT CALLBACK LogWindowProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    // Null for the messages that arrive while the window is being created, since the pointer is
    // stored afterwards. They must reach DefWindowProcW, whose answer to WM_NCCREATE lets the
    // creation go on.
    CMessageLog* pLog = reinterpret_cast<CMessageLog*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (pLog && (nMessage == kProgress || nMessage == kComplete)) {
        // The status is read at the moment the message comes, which is how a test can tell a
        // message sent before the reply (0) from one sent after it (200).
        const CMessageLog::Entry e{nMessage, wParam, lParam, pLog->pHttp ? pLog->pHttp->GetStatusCode() : -1};
        pLog->entries.push_back(e);
        if (pLog->onMessage)
            pLog->onMessage(e);
        return 0;
    }
    return DefWindowProcW(hWnd, nMessage, wParam, lParam);
}

// A message-only window of the thread that creates it.
class CMessageWindow
{
public:
    // Keeps the plain pointer, so the log must outlive the window; the tests declare the log
    // first. The tests run no message loop and still find the entries when the upload returns, so
    // the messages must be delivered during the call and not left in a queue.
    explicit CMessageWindow(CMessageLog* pLog)
    {
        // The class is registered once per process, at the first window. Initialization of a local
        // static is safe between threads, which matters because one test creates its window on a
        // second thread. If registration fails, the handle stays null.
        static const ATOM atom = [] {
            WNDCLASSW wc = {};
            wc.lpfnWndProc = &LogWindowProc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"NvUploadLog";
            return RegisterClassW(&wc);
        }();
        // A child of HWND_MESSAGE never appears on the screen and gets no broadcasts, so the log
        // is not disturbed by the desktop.
        m_hWnd = atom ? CreateWindowExW(0, L"NvUploadLog", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr)
                      : nullptr;
        if (m_hWnd)
            SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pLog));
    }
    ~CMessageWindow()
    {
        // DestroyWindow works only on the thread that created the window, so the object must be
        // destroyed where it was made.
        if (m_hWnd)
            DestroyWindow(m_hWnd);
    }
    HWND Get() const { return m_hWnd; }

private:
    HWND m_hWnd;
};

// The expected status is 0 because progress is reported before a reply was read. This fits an
// object that has not made a request yet.
CMessageLog::Entry Progress(int nPercent)
{
    return {kProgress, static_cast<WPARAM>(nPercent), 0, 0};
}

CMessageLog::Entry Complete(int nStatus)
{
    return {kComplete, 0, 0, nStatus};
}

// Keeps the order of the traces and drops lines without the ">>> " prefix, so other trace output
// does not disturb the comparison.
std::vector<std::string> PercentTraces(const CTraceCapture& traces)
{
    std::vector<std::string> out;
    for (const std::string& s : traces.Lines())
        if (s.compare(0, 4, ">>> ") == 0)
            out.push_back(s);
    return out;
}

// ---------------------------------------------------------------- upload items

TEST(UploadItems, FieldsFilesAndTheTotal)
{
    NEED_FILES(files, L"items");
    const std::wstring sA = files.Write(L"a.bin", Pattern(1000));
    const std::wstring sB = files.Write(L"b.bin", Pattern(24));
    const std::wstring sDir = files.Folder(L"folder");
    CProbe http;
    EXPECT_EQ(0u, http.UploadTotal());
    // A field is taken without looking at the disk, even when it names a file.
    EXPECT_EQ(1, http.AddUploadItem(L"a", L"Z:\\no\\such\\file", 1));
    // The total counts the bytes of files alone; fields and the multipart lines around the parts
    // add nothing to it.
    EXPECT_EQ(0u, http.UploadTotal());
    EXPECT_EQ(1, http.AddUploadItem(L"f", sA.c_str(), 0));
    EXPECT_EQ(1, http.AddUploadItem(L"g", sB.c_str(), 0));
    // 1000 + 24, the sizes of the two files.
    EXPECT_EQ(1024u, http.UploadTotal());
    // A file that cannot be opened adds nothing.
    EXPECT_EQ(0, http.AddUploadItem(L"m", files.Path(L"missing.bin").c_str(), 0));
    EXPECT_EQ(0, http.AddUploadItem(L"d", sDir.c_str(), 0));
    // One field and two files; the two refused items left no trace.
    EXPECT_EQ(3u, http.ItemCount());
    EXPECT_EQ(1024u, http.UploadTotal());
    // Sizes and the total are 64-bit.
    const unsigned long long nHuge = 5ull << 30;
    // 5 GiB is 5368709120. Held in 32 bits it would become 1073741824, so a truncated size or
    // total shows up in the next line.
    EXPECT_EQ(1, http.AddUploadItem(L"h", files.Sparse(L"huge.bin", nHuge).c_str(), 0));
    EXPECT_EQ(nHuge + 1024, http.UploadTotal());
    http.ClearUploadItems();
    EXPECT_EQ(0u, http.ItemCount());
    EXPECT_EQ(0u, http.UploadTotal());
}

TEST(UploadItems, QuotesAndLineBreaksAreRefusedInNamesOnly)
{
    NEED_FILES(files, L"refused");
    const std::wstring sFile = files.Write(L"ok.bin", "ok");
    const struct
    {
        const wchar_t* szName;
        const wchar_t* szValue;
        int bIsField;
        int nResult;
    } cases[] = {
        {L"a\"b", L"1", 1, 0},          {L"a\rb", L"1", 1, 0},      {L"a\nb", L"1", 1, 0},
        {L"f\"", sFile.c_str(), 0, 0},  {L"f\r\n", sFile.c_str(), 0, 0},
        {nullptr, L"1", 1, 0},          {L"a", nullptr, 1, 0},     {L"f", nullptr, 0, 0},
        // A field's value travels in the part's body: any byte will do.
        {L"a", L"x\"; name=\"y", 1, 1}, {L"a", L"line\r\n", 1, 1}, {L"a", L"\n", 1, 1}, {L"a", L"\r", 1, 1},
    };
    CProbe http;
    size_t nAdded = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(cases[i].nResult, http.AddUploadItem(cases[i].szName, cases[i].szValue, cases[i].bIsField))
            << "case " << i;
        nAdded += cases[i].nResult;
    }
    EXPECT_EQ(nAdded, http.ItemCount());
    EXPECT_EQ(0u, http.UploadTotal());
    EXPECT_EQ(1, http.AddUploadItem(L"f", sFile.c_str(), 0));
}

// ---------------------------------------------------------------- the upload on the wire

struct WireItem
{
    std::wstring sName;
    std::wstring sValue;         // a field's text, or the name of a test file
    bool bField;
    std::string sContent;        // the file's bytes
    std::string sWireName;       // the name on the wire (UTF-8)
    std::string sWireValue;      // a field's text or the file name on the wire (UTF-8)
};

TEST(UploadWire, BytesAsSent)
{
    NEED_PORT(nPort, "NV_UPLOAD_SCRIPT_PORT");
    NEED_PORT(nTlsPort, "NV_UPLOAD_SCRIPT_TLS_PORT");
    NEED_FILES(files, L"wire");
    files.Folder(L"dir one");
    files.Folder(L"dir one\\sub");
    const std::string sSmall = Pattern(3000, 1);
    const std::string sPieces = Pattern(25000, 2);
    const std::wstring sSmallPath = files.Write(L"dir one\\sub\\small.bin", sSmall);
    const std::wstring sPiecesPath = files.Write(L"pieces.bin", sPieces);
    const std::wstring sPhotoPath = files.Write(kPhotoW, sSmall);
    const std::wstring sEmptyPath = files.Write(L"empty.bin", "");
    std::wstring sSlashed = sSmallPath;
    std::replace(sSlashed.begin(), sSlashed.end(), L'\\', L'/');

    const struct
    {
        const char* szName;
        std::vector<WireItem> items;
        const char* szUser;
        const char* szPassword;
    } cases[] = {
        {"one field", {{L"a", L"1", true, "", "a", "1"}}, nullptr, nullptr},
        {"no items", {}, nullptr, nullptr},
        {"fields and files",
         {{L"a", L"1", true, "", "a", "1"},
          {kNameW, kValueW, true, "", kNameUtf8, kValueUtf8},
          {L"small", sSmallPath, false, sSmall, "small", "small.bin"},
          {L"pieces", sPiecesPath, false, sPieces, "pieces", "pieces.bin"},
          {L"photo", sPhotoPath, false, sSmall, "photo", kPhotoUtf8},
          {L"slashed", sSlashed, false, sSmall, "slashed", "small.bin"},
          {L"empty", sEmptyPath, false, "", "empty", "empty.bin"},
          {L"e", L"", true, "", "e", ""},
          {L"json", L"{\"k\": \"v\"}\r\nline two\nthree\rfour", true, "", "json",
           "{\"k\": \"v\"}\r\nline two\nthree\rfour"}},
         kUser, kPassword},
        {"empty credentials", {{L"a", L"1", true, "", "a", "1"}}, "", ""},
    };
    for (int bTls = 0; bTls <= 1; ++bTls) {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.szName << (bTls ? " over TLS" : ""));
            CProbe http;
            const std::string& B = http.Boundary();
            std::string sBody;
            for (const WireItem& item : c.items) {
                ASSERT_EQ(1, http.AddUploadItem(item.sName.c_str(), item.sValue.c_str(), item.bField));
                sBody += item.bField ? FieldPart(B, item.sWireName, item.sWireValue)
                                     : FilePart(B, item.sWireName, item.sWireValue, item.sContent);
            }
            sBody += Footer(B);
            const std::string sUrl = std::string("/echo/ok/") + c.szName;
            const std::wstring sUrlW(sUrl.begin(), sUrl.end());
            std::wstring sUser, sPassword;
            if (c.szUser) {
                sUser.assign(c.szUser, c.szUser + strlen(c.szUser));
                sPassword.assign(c.szPassword, c.szPassword + strlen(c.szPassword));
            }
            ASSERT_EQ(1, http.UploadMultipart(nullptr, L"127.0.0.1", sUrlW.c_str(), bTls ? nTlsPort : nPort,
                                              c.szUser ? sUser.c_str() : nullptr,
                                              c.szPassword ? sPassword.c_str() : nullptr, bTls));
            EXPECT_EQ(200, http.GetStatusCode());
            const std::string sAuth = c.szUser ? Base64Encode((std::string(c.szUser) + ":" + c.szPassword).data(),
                                                              strlen(c.szUser) + 1 + strlen(c.szPassword))
                                               : "";
            // The echo is the head and the Content-Length bytes that followed
            // it; the driver checks that nothing came behind them.
            EXPECT_EQ(UploadHead(sUrl, B, sBody.size(), sAuth) + sBody, Body(http));
            EXPECT_TRUE(http.Connected()) << "the connection stays open after an upload";
        }
    }
    // "--" and 24 dashes, the date and time of the object, and an "a".
    CProbe http;
    const std::string& B = http.Boundary();
    ASSERT_EQ(39u, B.size());
    EXPECT_EQ(std::string(24, '-'), B.substr(0, 24));
    EXPECT_EQ(std::string::npos, B.substr(24, 14).find_first_not_of("0123456789"));
    EXPECT_EQ('a', B[38]);
}

TEST(UploadWire, ProgressOfEachPieceAndOneCompletion)
{
    NEED_PORT(nPort, "NV_UPLOAD_SCRIPT_PORT");
    NEED_FILES(files, L"progress");
    const std::wstring s25000 = files.Write(L"f25000.bin", Pattern(25000));
    const std::wstring sEmpty = files.Write(L"empty.bin", "");
    const std::wstring sOnePiece = files.Write(L"f10239.bin", Pattern(10239));
    // The whole send buffer would take it in one piece; capacity less one makes two.
    const std::wstring sTwoPieces = files.Write(L"f10240.bin", Pattern(10240));
    for (int bWindow = 1; bWindow >= 0; --bWindow) {
        SCOPED_TRACE(bWindow ? "with a window" : "without a window");
        // A new object: the send buffer has its 10240 reserved bytes, so the
        // pieces are 10239, 10239 and 4522 bytes.
        CHTTPRequest http;
        CMessageLog log;
        log.pHttp = &http;
        CMessageWindow window(&log);
        ASSERT_NE(nullptr, window.Get());
        ASSERT_EQ(1, http.AddUploadItem(L"a", L"1", 1));
        ASSERT_EQ(1, http.AddUploadItem(L"f", s25000.c_str(), 0));
        ASSERT_EQ(1, http.AddUploadItem(L"e", sEmpty.c_str(), 0));
        ASSERT_EQ(1, http.AddUploadItem(L"g", sOnePiece.c_str(), 0));
        ASSERT_EQ(1, http.AddUploadItem(L"h", sTwoPieces.c_str(), 0));
        CTraceCapture traces;
        ASSERT_EQ(1, http.UploadMultipart(bWindow ? window.Get() : nullptr, L"127.0.0.1", L"/echo/ok/progress", nPort,
                                          nullptr, nullptr, 0));
        EXPECT_EQ(200, http.GetStatusCode());
        // Progress comes before the reply (status 0), the completion after it.
        if (bWindow) {
            EXPECT_EQ((std::vector<CMessageLog::Entry>{Progress(40), Progress(81), Progress(100), Progress(100),
                                                       Progress(100), Progress(99), Progress(100), Complete(200)}),
                      log.entries);
        } else {
            EXPECT_TRUE(log.entries.empty());
        }
        EXPECT_EQ((std::vector<std::string>{">>> 40\n", ">>> 81\n", ">>> 100\n", ">>> 100\n", ">>> 100\n", ">>> 99\n",
                                            ">>> 100\n"}),
                  PercentTraces(traces));
    }
}

TEST(UploadWire, FilesThatChangeFailTheUpload)
{
    NEED_PORT(nPort, "NV_UPLOAD_SCRIPT_PORT");
    NEED_FILES(files, L"changes");
    const std::string sContent = Pattern(30000, 3);
    const struct
    {
        // The name is also the end of the URL. Its first word is the outcome: "none" for no
        // request at all, "fail" for one that is cut short, "ok" for a complete one.
        const char* szName;
        int nResult;
        // Before the upload (when), or at its first progress message.
        bool bBefore;
        long long nNewSize;   // -1: deleted
    } cases[] = {
        // Refused before a connection is made.
        {"none/grown-before", 0, true, 30001},
        {"none/shrunk-before", 0, true, 29999},
        {"none/deleted-before", 0, true, -1},
        // Cut short while it is sent: the device never gets a whole body.
        {"fail/shrunk-while-sent", 0, false, 15000},
        {"fail/emptied-while-sent", 0, false, 0},
        // Grown while it is sent: the bytes counted when it was added go out, no more.
        {"ok/grown-while-sent", 1, false, 50000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // Written anew for each case, because the case before it left the file resized or deleted.
        const std::wstring sPath = files.Write(L"changing.bin", sContent);
        CProbe http;
        CMessageLog log;
        CMessageWindow window(&log);
        ASSERT_EQ(1, http.AddUploadItem(L"f", sPath.c_str(), 0));
        // Keeps the change to the first message; more messages follow for the later pieces and the
        // completion.
        bool bChanged = false;
        // ASSERT_TRUE returns from the lambda alone. If the deletion fails, bChanged stays false
        // and the check behind the upload fails as well. The deletion can succeed only if adding
        // the item left no handle open that forbids it.
        auto change = [&] {
            if (c.nNewSize < 0)
                ASSERT_TRUE(DeleteFileW(sPath.c_str()));
            else
                Resize(sPath, static_cast<unsigned long long>(c.nNewSize));
            bChanged = true;
        };
        if (c.bBefore)
            change();
        else
            log.onMessage = [&](const CMessageLog::Entry&) {
                // At the first message 10239 of the 30000 bytes have been read. After a cut to
                // 15000 just 4761 more can follow, and after a cut to 0 none, so the announced
                // Content-Length cannot be met.
                if (!bChanged)
                    change();
            };
        const std::string sUrl = std::string("/echo/") + c.szName;
        EXPECT_EQ(c.nResult, http.UploadMultipart(window.Get(), L"127.0.0.1", std::wstring(sUrl.begin(), sUrl.end()).c_str(),
                                                  nPort, nullptr, nullptr, 0));
        EXPECT_TRUE(bChanged);
        // After a partial body the connection cannot carry another request, since the peer would
        // take the next head as missing body bytes. In the cases refused up front there was no
        // connection to begin with.
        EXPECT_EQ(c.nResult == 1, http.Connected()) << "a failed upload closes its connection";
        if (c.nResult) {
            const std::string& B = http.Boundary();
            // Compares with the original 30000 bytes: the part must end there although the file
            // holds 50000 by now, or the body would be longer than announced.
            const std::string sBody = FilePart(B, "f", "changing.bin", sContent) + Footer(B);
            EXPECT_EQ(UploadHead(sUrl, B, sBody.size()) + sBody, Body(http));
        }
    }
}

TEST(UploadWire, TheBoundaryLineInsideAPartFailsTheUpload)
{
    NEED_PORT(nPort, "NV_UPLOAD_SCRIPT_PORT");
    NEED_FILES(files, L"boundary");
    const struct
    {
        const char* szName;
        int nResult;
        bool bField;
        std::function<std::string(const std::string&)> content;   // from the boundary
    } cases[] = {
        // A parser cuts the part at LF, "--" and the boundary.
        {"fail/across-two-pieces", 0, false,
         [](const std::string& B) { return std::string(10230, 'x') + "\n--" + B + "\r\nmore"; }},
        {"fail/closing-line-inside", 0, false,
         [](const std::string& B) { return "abc\r\n--" + B + "--\r\n" + Pattern(20000); }},
        {"fail/at-the-start", 0, false, [](const std::string& B) { return "--" + B + "\r\nrest"; }},
        {"fail/in-the-last-piece", 0, false,
         [](const std::string& B) { return Pattern(20478) + "\n--" + B; }},
        {"none/field-value", 0, true, [](const std::string& B) { return "--" + B; }},
        // ...or at a bare CR.
        {"fail/after-a-bare-CR", 0, false, [](const std::string& B) { return Pattern(5000) + "\r--" + B + "\rmore"; }},
        {"none/field-after-a-bare-CR", 0, true, [](const std::string& B) { return "x\r--" + B; }},
        {"none/field-after-CR-LF", 0, true, [](const std::string& B) { return "line\r\n--" + B + "--\r\n"; }},
        // Near misses go through.
        {"ok/no-line-break-before", 1, false, [](const std::string& B) { return "x--" + B + "\r\n"; }},
        {"ok/one-dash", 1, false, [](const std::string& B) { return "\n-" + B + "\r\n"; }},
        {"ok/shorter", 1, false, [](const std::string& B) { return "\r\n--" + B.substr(0, B.size() - 1); }},
        {"ok/field-like-a-boundary", 1, true, [](const std::string& B) { return "x--" + B; }},
        {"ok/field-with-line-ends", 1, true, [](const std::string& B) { return "a\r\n-" + B + "\r--\n\"q\""; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // The boundary is fixed at construction, to the second.
        CProbe http;
        const std::string& B = http.Boundary();
        const std::string sContent = c.content(B);
        std::wstring sValue;
        if (c.bField)
            sValue.assign(sContent.begin(), sContent.end());
        else
            sValue = files.Write(L"part.bin", sContent);
        ASSERT_EQ(1, http.AddUploadItem(L"p", sValue.c_str(), c.bField));
        const std::string sUrl = std::string("/echo/") + c.szName;
        EXPECT_EQ(c.nResult, http.UploadMultipart(nullptr, L"127.0.0.1", std::wstring(sUrl.begin(), sUrl.end()).c_str(),
                                                  nPort, nullptr, nullptr, 0));
        if (c.nResult) {
            const std::string sBody =
                (c.bField ? FieldPart(B, "p", sContent) : FilePart(B, "p", "part.bin", sContent)) + Footer(B);
            EXPECT_EQ(UploadHead(sUrl, B, sBody.size()) + sBody, Body(http));
        }
    }
}

// ---------------------------------------------------------------- real parsers

// A field value that a part header could not carry.
const wchar_t kJsonW[] = L"{\"k\": \"v\"}\r\nline two\nthree\rfour";
const char kJson[] = "{\"k\": \"v\"}\r\nline two\nthree\rfour";

// What index.php answers for the items of AddPhpItems.
std::string PhpAnswer(const std::string& B, size_t nLength, const std::string& sBytes, const std::string& sSmall)
{
    return "type multipart/form-data; boundary=" + B + "\nlength " + std::to_string(nLength) + "\npost " + Hex("a") +
           " " + Hex("1") + "\npost " + Hex(kNameUtf8) + " " + Hex(kValueUtf8) + "\npost " + Hex("json") + " " +
           Hex(kJson) + "\nfile " + Hex("bytes") + " " +
           Hex("bytes.bin") + " " + std::to_string(sBytes.size()) + " 0 " + Sha1(sBytes) + "\nfile " + Hex(kNameUtf8) +
           " " + Hex(kPhotoUtf8) + " " + std::to_string(sSmall.size()) + " 0 " + Sha1(sSmall) + "\nfile " +
           Hex("empty") + " " + Hex("empty.bin") + " 0 0 " + Sha1("") + "\n";
}

size_t AddPhpItems(CProbe& http, CTestFiles& files, const std::string& sBytes, const std::string& sSmall)
{
    const std::wstring sBytesPath = files.Write(L"bytes.bin", sBytes);
    const std::wstring sPhotoPath = files.Write(kPhotoW, sSmall);
    const std::wstring sEmptyPath = files.Write(L"empty.bin", "");
    EXPECT_EQ(1, http.AddUploadItem(L"a", L"1", 1));
    EXPECT_EQ(1, http.AddUploadItem(kNameW, kValueW, 1));
    EXPECT_EQ(1, http.AddUploadItem(L"json", kJsonW, 1));
    EXPECT_EQ(1, http.AddUploadItem(L"bytes", sBytesPath.c_str(), 0));
    EXPECT_EQ(1, http.AddUploadItem(kNameW, sPhotoPath.c_str(), 0));
    EXPECT_EQ(1, http.AddUploadItem(L"empty", sEmptyPath.c_str(), 0));
    const std::string& B = http.Boundary();
    return (FieldPart(B, "a", "1") + FieldPart(B, kNameUtf8, kValueUtf8) + FieldPart(B, "json", kJson) +
            FilePart(B, "bytes", "bytes.bin", sBytes) +
            FilePart(B, kNameUtf8, kPhotoUtf8, sSmall) + FilePart(B, "empty", "empty.bin", "") + Footer(B))
        .size();
}

// What the node peer answers, from busboy's parse, for the items of AddPhpItems.
std::string BusboyAnswer(const std::string& sBytes, const std::string& sSmall)
{
    return "field " + Hex("a") + " " + Hex("1") + "\nfield " + Hex(kNameUtf8) + " " + Hex(kValueUtf8) + "\nfield " +
           Hex("json") + " " + Hex(kJson) + "\nfile " + Hex("bytes") + " " + Hex("bytes.bin") + " " +
           std::to_string(sBytes.size()) + " " + Sha1(sBytes) + "\nfile " + Hex(kNameUtf8) + " " + Hex(kPhotoUtf8) +
           " " + std::to_string(sSmall.size()) + " " + Sha1(sSmall) + "\nfile " + Hex("empty") + " " +
           Hex("empty.bin") + " 0 " + Sha1("") + "\n";
}

TEST(UploadPeers, RealParsersTakeFieldsAndFiles)
{
    NEED_PORT(nPhp, "NV_UPLOAD_PHP_PORT");
    NEED_PORT(nNode, "NV_UPLOAD_NODE_PORT");
    NEED_FILES(files, L"parsers");
    // Every byte value, over ten pieces.
    const std::string sBytes = Pattern(100000, 5);
    const std::string sSmall = Pattern(3000, 6);
    const struct
    {
        const char* szName;
        unsigned short nPort;
        const wchar_t* szUrl;
        bool bPhp;   // PHP's answer, else busboy's
    } peers[] = {
        {"PHP", nPhp, L"/index.php", true},
        // 100 Continue before the body is read, or together with the reply.
        {"busboy, interim reply before the body is read", nNode, L"/upload", false},
        {"busboy, interim reply with the answer", nNode, L"/upload-together", false},
    };
    for (auto& p : peers) {
        SCOPED_TRACE(p.szName);
        CProbe http;
        CMessageLog log;
        log.pHttp = &http;
        CMessageWindow window(&log);
        const size_t nLength = AddPhpItems(http, files, sBytes, sSmall);
        Stopwatch sw;
        ASSERT_EQ(1, http.UploadMultipart(window.Get(), L"127.0.0.1", p.szUrl, p.nPort, nullptr, nullptr, 0));
        EXPECT_LT(sw.Seconds(), 10);
        EXPECT_EQ(200, http.GetStatusCode());
        EXPECT_EQ(p.bPhp ? PhpAnswer(http.Boundary(), nLength, sBytes, sSmall) : BusboyAnswer(sBytes, sSmall),
                  Body(http));
        EXPECT_EQ(0, strncmp(http.GetHeader(), "HTTP/1.1 200 OK\r\n", 17)) << http.GetHeader();
        ASSERT_FALSE(log.entries.empty());
        EXPECT_EQ(Complete(200), log.entries.back());
        EXPECT_EQ(13u, log.entries.size());   // ten pieces, the small and the empty file, the completion
    }
}

TEST(UploadPeers, AnEarlyRefusalStopsTheUpload)
{
    NEED_PORT(nNginx, "NV_UPLOAD_NGINX_PORT");
    NEED_PORT(nNginxTls, "NV_UPLOAD_NGINX_TLS_PORT");
    NEED_PORT(nApache, "NV_UPLOAD_APACHE_PORT");
    NEED_PORT(nLighttpd, "NV_UPLOAD_LIGHTTPD_PORT");
    NEED_FILES(files, L"early");
    // Each answers 413 from the head of a body above its limit: nginx closes
    // a second later, Apache and lighttpd read on. The upload stops as soon
    // as the answer is there, reads it and fails.
    const unsigned long long nSize = 1ull << 30;
    const std::wstring sPath = files.Sparse(L"big.bin", nSize);
    const struct
    {
        const char* szName;
        unsigned short nPort;
        const wchar_t* szUrl;
        int bTls;
    } peers[] = {
        {"nginx", nNginx, L"/upload-small", 0},
        {"nginx over TLS", nNginxTls, L"/upload-small", 1},
        {"Apache", nApache, L"/index.html", 0},
        {"lighttpd", nLighttpd, L"/index.html", 0},
    };
    for (auto& p : peers) {
        SCOPED_TRACE(p.szName);
        CProbe http;
        CMessageLog log;
        log.pHttp = &http;
        CMessageWindow window(&log);
        ASSERT_EQ(1, http.AddUploadItem(L"big", sPath.c_str(), 0));
        Stopwatch sw;
        EXPECT_EQ(0, http.UploadMultipart(window.Get(), L"127.0.0.1", p.szUrl, p.nPort, nullptr, nullptr, p.bTls));
        EXPECT_LT(sw.Seconds(), 5);
        EXPECT_EQ(413, http.GetStatusCode());
        EXPECT_NE(std::string::npos, Body(http).find("413")) << Body(http);
        EXPECT_FALSE(http.Connected()) << "a body cut short leaves the connection closed";
        for (const CMessageLog::Entry& e : log.entries)
            EXPECT_EQ(kProgress, e.nMessage) << "no completion for a failed upload";
        // A few MiB in flight at most, not the whole GiB.
        EXPECT_LT(log.entries.size(), 1000u);
    }
}

TEST(UploadPeers, NginxAsksForCredentialsOnTheUploadUrl)
{
    NEED_PORT(nPlain, "NV_UPLOAD_NGINX_PORT");
    NEED_PORT(nTls, "NV_UPLOAD_NGINX_TLS_PORT");
    NEED_FILES(files, L"nginx");
    const std::string sBytes = Pattern(100000, 7);
    const std::string sSmall = Pattern(3000, 8);
    const struct
    {
        const wchar_t* szUser;
        const wchar_t* szPassword;
        int nStatus;
    } cases[] = {
        {L"admin", L"s3cret:x", 200},
        {L"admin", L"wrong", 401},
        {nullptr, nullptr, 401},
    };
    // A refusal comes from the head, while a large body still goes out: it
    // stops the upload.
    const std::wstring sLarge = files.Sparse(L"large.bin", 64ull << 20);
    for (int bTls = 0; bTls <= 1; ++bTls) {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.nStatus << (bTls ? " over TLS" : ""));
            CProbe http;
            size_t nLength = 0;
            if (c.nStatus == 200)
                nLength = AddPhpItems(http, files, sBytes, sSmall);
            else
                ASSERT_EQ(1, http.AddUploadItem(L"large", sLarge.c_str(), 0));
            CTraceCapture traces;
            EXPECT_EQ(c.nStatus == 200 ? 1 : 0, http.UploadMultipart(nullptr, L"127.0.0.1", L"/upload",
                                                                     bTls ? nTls : nPlain, c.szUser, c.szPassword, bTls));
            EXPECT_EQ(c.nStatus, http.GetStatusCode());
            if (c.nStatus == 200) {
                EXPECT_EQ(PhpAnswer(http.Boundary(), nLength, sBytes, sSmall), Body(http));
            }
            for (const std::string& line : traces.Lines()) {
                EXPECT_EQ(std::string::npos, line.find(kPassword)) << line;
                EXPECT_EQ(std::string::npos, line.find(Base64Encode("admin:s3cret:x", 14))) << line;
            }
        }
    }
}

// ---------------------------------------------------------------- time-outs

TEST(UploadTiming, LateReplyAndTheTimeOutAfterIt)
{
    NEED_PORT(nPort, "NV_UPLOAD_SCRIPT_PORT");
    CProbe http;
    CMessageLog log;
    log.pHttp = &http;
    CMessageWindow window(&log);
    // A request sets the object's time-out to 1000 ms.
    ASSERT_EQ(1, http.Request("127.0.0.1", "/echo/ok/timeout", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 1000));
    ASSERT_EQ(1, http.AddUploadItem(L"a", L"1", 1));
    // The reply comes after 3.5 seconds, beyond three time-outs: the upload
    // waits up to 60 for it.
    Stopwatch sw;
    ASSERT_EQ(1, http.UploadMultipart(window.Get(), L"127.0.0.1", L"/late/3.5", nPort, nullptr, nullptr, 0));
    EXPECT_GE(sw.Seconds(), 3.4);
    EXPECT_EQ(200, http.GetStatusCode());
    EXPECT_EQ("late", Body(http));
    // A field brings no progress messages, so the completion is the only entry.
    EXPECT_EQ((std::vector<CMessageLog::Entry>{Complete(200)}), log.entries);
    // Afterwards the object's own 1000 ms apply again.
    Stopwatch sw2;
    // The last argument is 0, which leaves the time-out set by the first request in force. The
    // peer never answers, so the call ends after about one second; the upper limit of 2.5 shows
    // that the long wait of the upload is over.
    EXPECT_EQ(0, http.Request("127.0.0.1", "/silent", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 0));
    EXPECT_GE(sw2.Seconds(), 0.9);
    EXPECT_LT(sw2.Seconds(), 2.5);
}

TEST(UploadTiming, AWindowThatDoesNotPumpHoldsTheUploadOnlyOnce)
{
    NEED_PORT(nPort, "NV_UPLOAD_SCRIPT_PORT");
    NEED_FILES(files, L"stuck");
    const std::wstring sPath = files.Write(L"f.bin", Pattern(25000));
    // The window's thread handles messages until it is released, and takes
    // 1.5 s for the first one.
    HWND hWnd = nullptr;
    const HANDLE hReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CMessageLog log;
    log.onMessage = [&log](const CMessageLog::Entry&) {
        if (log.entries.size() == 1)
            Sleep(1500);
    };
    std::thread owner([&] {
        CMessageWindow window(&log);
        hWnd = window.Get();
        SetEvent(hReady);
        while (MsgWaitForMultipleObjects(1, &hRelease, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
        }
    });
    WaitForSingleObject(hReady, INFINITE);
    CHTTPRequest http;
    ASSERT_EQ(1, http.Request("127.0.0.1", "/echo/ok/timeout", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 1000));
    ASSERT_EQ(1, http.AddUploadItem(L"f", sPath.c_str(), 0));
    Stopwatch sw;
    const int nResult = http.UploadMultipart(hWnd, L"127.0.0.1", L"/echo/ok/stuck-window", nPort, nullptr, nullptr, 0);
    const double dSeconds = sw.Seconds();
    SetEvent(hRelease);
    owner.join();
    CloseHandle(hReady);
    CloseHandle(hRelease);
    EXPECT_EQ(1, nResult);
    EXPECT_EQ(200, http.GetStatusCode());
    // The first message waits the time-out of 1000 ms and the window gets no
    // more progress; the completion is tried all the same, and arrives once
    // the window is done with the first.
    EXPECT_GE(dSeconds, 1.4);
    EXPECT_LT(dSeconds, 3.5);
    std::vector<std::pair<UINT, WPARAM>> got;
    for (const CMessageLog::Entry& e : log.entries)
        got.emplace_back(e.nMessage, e.wParam);
    EXPECT_EQ((std::vector<std::pair<UINT, WPARAM>>{{kProgress, 40}, {kComplete, 0}}), got);
}

TEST(UploadWire, AFailedSendAnswersZeroWithTheEarlyReply)
{
    NEED_PORT(nPort, "NV_UPLOAD_SCRIPT_PORT");
    NEED_PORT(nTlsPort, "NV_UPLOAD_SCRIPT_TLS_PORT");
    NEED_FILES(files, L"answered");
    // The peer answers 200 after 6 % of 64 MiB and closes soon after: the
    // reply is there for the getters, but the upload failed.
    const unsigned long long nSize = 64ull << 20;
    const std::wstring sPath = files.Sparse(L"64mib.bin", nSize);
    const std::wstring sUrl = L"/answer-at/" + std::to_wstring(nSize * 6 / 100);
    for (int bTls = 0; bTls <= 1; ++bTls) {
        SCOPED_TRACE(bTls ? "over TLS" : "plain");
        CProbe http;
        CMessageLog log;
        log.pHttp = &http;
        CMessageWindow window(&log);
        ASSERT_EQ(1, http.AddUploadItem(L"f", sPath.c_str(), 0));
        EXPECT_EQ(0, http.UploadMultipart(window.Get(), L"127.0.0.1", sUrl.c_str(), bTls ? nTlsPort : nPort, nullptr,
                                          nullptr, bTls));
        EXPECT_EQ(200, http.GetStatusCode());
        EXPECT_EQ("early", Body(http));
        EXPECT_FALSE(http.Connected());
        ASSERT_FALSE(log.entries.empty());
        EXPECT_EQ(kProgress, log.entries.back().nMessage) << "no completion for a failed upload";
        EXPECT_LT(log.entries.back().wParam, 100u);
    }
}

TEST(UploadTiming, SizesBeyond32BitsAreAnnouncedWhole)
{
    NEED_PORT(nPort, "NV_UPLOAD_SCRIPT_PORT");
    NEED_FILES(files, L"huge");
    CProbe http;
    // The file alone is 5368709120 bytes, so a length cut to 32 bits would be announced as a
    // little over 1 GiB.
    ASSERT_EQ(1, http.AddUploadItem(L"huge", files.Sparse(L"huge.bin", 5ull << 30).c_str(), 0));
    // The peer reads the head and closes: the upload fails, and the driver
    // checks the Content-Length it saw.
    EXPECT_EQ(0, http.UploadMultipart(nullptr, L"127.0.0.1", L"/head-close", nPort, nullptr, nullptr, 0));
    EXPECT_FALSE(http.Connected());
}

// ---------------------------------------------------------------- streaming to a callback

struct CStream
{
    std::vector<std::string> pieces;   // kept when bKeep
    // Turned off for large bodies, where keeping the pieces would hold the entire file in memory;
    // count and hash are updated either way.
    bool bKeep = true;
    unsigned long long nBytes = 0;
    size_t nCalls = 0;
    unsigned nLargest = 0;
    CSha1 sha1;
};

// Takes no lock, because each CStream belongs to a single request and is read by the test after
// that request has returned.
void __stdcall OnPiece(_HTTP_RECV_DATA* p)
{
    CStream* s = static_cast<CStream*>(p->pUserParam);
    ++s->nCalls;
    s->nBytes += p->nLength;
    s->nLargest = std::max(s->nLargest, p->nLength);
    s->sha1.Update(p->pData, p->nLength);
    // Copies the bytes, so the pieces stay valid whatever happens to the buffer after the callback
    // returns.
    if (s->bKeep)
        s->pieces.emplace_back(p->pData, p->nLength);
}

TEST(Stream, LargeFilesFromNginxArriveWhole)
{
    NEED_PORT(nPlain, "NV_UPLOAD_NGINX_PORT");
    NEED_PORT(nTls, "NV_UPLOAD_NGINX_TLS_PORT");
    const char* szSize = getenv("NV_UPLOAD_BIG_SIZE");
    const char* szSha1 = getenv("NV_UPLOAD_BIG_SHA1");
    ASSERT_TRUE(szSize && szSha1) << "NV_UPLOAD_BIG_SIZE and NV_UPLOAD_BIG_SHA1 not set";
    const unsigned long long nSize = strtoull(szSize, nullptr, 10);
    // Beyond the limit of a collected body.
    ASSERT_GT(nSize, CHTTPRequest::kMaxBody);
    // The first three members are the input; the initializers leave the others zero or empty for
    // the threads to fill in. The array does not move, so the references held by the threads stay
    // valid until they are joined.
    struct Case
    {
        const char* szUrl;
        int bTls;
        bool bChunked;
        int nResult;
        int nStatus;
        std::string sHeader;
        unsigned nContentLength;
        unsigned nBodyLength;
        CStream stream;
    } cases[] = {
        {"/files/big.bin", 0, false},
        {"/files/big.bin", 1, false},
        {"/chunked/big.bin", 0, true},
        {"/chunked/big.bin", 1, true},
    };
    // One object per thread, all at once.
    std::vector<std::thread> threads;
    for (Case& c : cases)
        threads.emplace_back([&c, nPlain, nTls] {
            // The body exceeds what the client is willing to collect, so just its size and hash
            // are kept.
            c.stream.bKeep = false;
            CHTTPRequest http;
            // The threads store results only; the checks run after the join on the test's own
            // thread, where SCOPED_TRACE names the case.
            c.nResult = http.RequestToCallback("127.0.0.1", c.szUrl, &OnPiece, c.bTls ? nTls : nPlain, 0, &c.stream,
                                               nullptr, nullptr, c.bTls, 7000);
            c.nStatus = http.GetStatusCode();
            c.sHeader = http.GetHeader();
            c.nContentLength = http.GetContentLength();
            c.nBodyLength = http.GetBodyLength();
        });
    for (std::thread& t : threads)
        t.join();
    for (Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.szUrl << (c.bTls ? " over TLS" : ""));
        EXPECT_EQ(1, c.nResult);
        EXPECT_EQ(200, c.nStatus);
        EXPECT_EQ(0u, c.nBodyLength) << "the body buffer stays empty";
        EXPECT_EQ(nSize, c.stream.nBytes);
        EXPECT_EQ(szSha1, c.stream.sha1.Hex());
        // More than one call shows that the body was handed over as it came and not gathered
        // first.
        EXPECT_GT(c.stream.nCalls, 1u);
        if (c.bChunked) {
            EXPECT_NE(std::string::npos, c.sHeader.find("Transfer-Encoding: chunked"));
        } else {
            // The content length is an unsigned int, so this holds for files below 4 GiB; the
            // driver's size has to lie between kMaxBody and that.
            EXPECT_EQ(nSize, c.nContentLength);
            if (!c.bTls) {
                // Once per receive of at most the receive buffer.
                EXPECT_LE(c.stream.nLargest, CHTTPRequest::kReadSize + 32u);
            }
        }
    }
}

TEST(Stream, CredentialsAndTheWideForm)
{
    NEED_PORT(nPlain, "NV_UPLOAD_NGINX_PORT");
    const char* szSha1 = getenv("NV_UPLOAD_SMALL_SHA1");   // of /auth/small.bin, 100000 bytes
    ASSERT_NE(nullptr, szSha1);
    {
        CHTTPRequest http;
        CStream s;
        s.bKeep = false;
        ASSERT_EQ(1, http.RequestToCallbackW(L"127.0.0.1", L"/auth/small.bin", &OnPiece, nPlain, 0, &s, L"admin",
                                             L"s3cret:x", 0, 7000));
        EXPECT_EQ(200, http.GetStatusCode());
        EXPECT_EQ(100000u, s.nBytes);
        EXPECT_EQ(szSha1, s.sha1.Hex());
    }
    // The cast is needed for the compiler to deduce one element type for the list; a bare nullptr
    // has a type of its own. The null entry stands for a request without credentials.
    for (const wchar_t* szPassword : {L"wrong", static_cast<const wchar_t*>(nullptr)}) {
        CHTTPRequest http;
        CStream s;
        ASSERT_EQ(1, http.RequestToCallbackW(L"127.0.0.1", L"/auth/small.bin", &OnPiece, nPlain, 0, &s,
                                             szPassword ? L"admin" : nullptr, szPassword, 0, 7000));
        EXPECT_EQ(401, http.GetStatusCode());
        EXPECT_EQ(0u, http.GetBodyLength());
        // The error page went to the callback.
        std::string sPage;
        // The page is joined before the search, as "401" could be split between two pieces.
        for (const std::string& p : s.pieces)
            sPage += p;
        EXPECT_NE(std::string::npos, sPage.find("401"));
    }
}

TEST(Stream, BodiesInTimedParts)
{
    NEED_PORT(nPort, "NV_UPLOAD_SCRIPT_PORT");
    struct Case
    {
        const char* szStream;
        int bHeadersOnly;
        unsigned nTimeout;
        int nExpected;
        std::vector<std::string> expected;
        double dMin, dMax;
        bool bJoined;   // only the pieces' concatenation is checked
        int nResult;
        double dSeconds;
        int nStatus;
        std::string sHeader;
        CStream stream;
    } cases[] = {
        // Content-Length 100 as 60 bytes, a pause, and 40.
        {"two-parts", 0, 5000, 1, {std::string(60, 'a'), std::string(40, 'b')}, 0.25, 2},
        // Headers only: the body never comes, and is not waited for.
        {"head-only", 1, 5000, 1, {}, 0, 1},
        // Once per chunk, whatever the receives.
        {"chunks", 0, 5000, 1, {"first", "abc", "second"}, 0.35, 2},
        // Neither a length nor "close": until the peer closes.
        {"until-close", 0, 5000, 1, {"first", "second", "third"}, 0.85, 2.5},
        // A stream that keeps moving outlives the deadline of three time-outs...
        {"slow-long", 0, 1000, 1, {"0123456789012345678901234567890123456789"}, 3.5, 8, true},
        // ...one that stops ends after one time-out.
        {"stall", 0, 1000, 0, {"0123456789"}, 0.9, 2.5},
        // A chunk beyond the body limit goes on in pieces as it comes: its
        // start, then the stall.
        {"huge-chunk", 0, 1000, 0, {"abc"}, 0.9, 2.5},
        // The length ends the body, and chunk data end with CR LF.
        {"length-extra", 0, 5000, 1, {"0123456789"}, 0, 1.5},
        {"length-list", 0, 5000, 1, {"hello world"}, 0, 1.5, true},
        {"chunk-no-crlf", 0, 5000, 0, {}, 0, 1.5},
        {"chunk-crlf-one-wrong", 0, 5000, 0, {}, 0, 1.5},
        // A chunk size beyond 63 bits fails at once: nothing behind it is data.
        {"chunked-huge", 0, 5000, 0, {}, 0, 1.5},
        // Neither a length nor chunked, and "close" not said: until the close.
        {"neither", 0, 5000, 1, {"bodymore"}, 0.1, 2, true},
        // The status comes from the status line; interim replies in pieces.
        {"status-line-only", 0, 5000, 1, {"ok"}, 0, 1.5, true},
        {"interim-split", 0, 5000, 1, {"ok"}, 0.05, 1.5, true},
        // Endless interim replies end within the deadline.
        {"endless-interim", 0, 1000, 0, {}, 0, 4.5},
    };
    std::vector<std::thread> threads;
    for (Case& c : cases)
        threads.emplace_back([&c, nPort] {
            CHTTPRequest http;
            const std::string sUrl = std::string("/stream/") + c.szStream;
            Stopwatch sw;
            c.nResult = http.RequestToCallback("127.0.0.1", sUrl.c_str(), &OnPiece, nPort, c.bHeadersOnly, &c.stream,
                                               nullptr, nullptr, 0, c.nTimeout);
            c.dSeconds = sw.Seconds();
            c.nStatus = http.GetStatusCode();
            c.sHeader = http.GetHeader();
        });
    for (std::thread& t : threads)
        t.join();
    for (Case& c : cases) {
        SCOPED_TRACE(c.szStream);
        EXPECT_EQ(c.nExpected, c.nResult);
        EXPECT_GE(c.dSeconds, c.dMin);
        EXPECT_LT(c.dSeconds, c.dMax);
        if (c.bJoined) {
            std::string sAll;
            for (const std::string& p : c.stream.pieces)
                sAll += p;
            ASSERT_EQ(1u, c.expected.size());
            EXPECT_EQ(c.expected[0], sAll);
        } else {
            EXPECT_EQ(c.expected, c.stream.pieces);
        }
        if (c.nResult) {
            EXPECT_EQ(200, c.nStatus);
        }
        if (c.bHeadersOnly) {
            EXPECT_NE(std::string::npos, c.sHeader.find("X-Part: head"));
        }
    }
}

} // namespace

// ---------------------------------------------------------------- benchmark (scripts/bench-upload.sh)

namespace {

// Counts and does nothing else, so the benchmark measures the client and not a hash or a copy. The
// user parameter must point to an unsigned long long.
void __stdcall Discard(_HTTP_RECV_DATA* p)
{
    *static_cast<unsigned long long*>(p->pUserParam) += p->nLength;
}

double Millis(const LARGE_INTEGER& t0, const LARGE_INTEGER& t1)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    // The difference is taken in whole ticks before the conversion, which keeps it exact. At
    // 10000000 ticks a second, 25000 ticks are 2.5 ms.
    return static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000 / f.QuadPart;
}

// Takes the times by value because it sorts them. There must be at least one, since the median,
// front and back are read without a check.
void Report(const char* szName, unsigned long long nBytes, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    // With three runs this is the middle one; with an even number it is the upper of the two in
    // the middle, so index 2 of four.
    const double dMedian = times[times.size() / 2];
    // 104857600 bytes with a median of 500 ms give 100 MiB in 0.5 s, so 200 MiB/s.
    printf("BENCH %-14s %llu bytes: median %.0f ms, %.1f MiB/s (min %.0f, max %.0f, %u runs)\n", szName, nBytes,
           dMedian, nBytes / 1048576.0 / (dMedian / 1000), times.front(), times.back(),
           static_cast<unsigned>(times.size()));
}

} // namespace

// GoogleTest skips tests with the DISABLED_ prefix unless it is told to run them too, so a normal
// run does not spend time here.
TEST(Bench, DISABLED_StreamAndUpload)
{
    NEED_PORT(nPlain, "NV_UPLOAD_NGINX_PORT");
    NEED_PORT(nTls, "NV_UPLOAD_NGINX_TLS_PORT");
    NEED_PORT(nPhp, "NV_UPLOAD_PHP_PORT");
    const char* szFile = getenv("NV_UPLOAD_BENCH_FILE");   // Windows path of the file nginx serves as /files/bench.bin
    ASSERT_NE(nullptr, szFile);
    // Three runs unless the variable says otherwise; the number must be at least 1 for Report to
    // have a time to show.
    const int nRuns = getenv("NV_UPLOAD_BENCH_RUNS") ? atoi(getenv("NV_UPLOAD_BENCH_RUNS")) : 3;
    // Each byte becomes one wide character, so the path has to be ASCII.
    const std::wstring sFile(szFile, szFile + strlen(szFile));
    for (int bTls = 0; bTls <= 1; ++bTls) {
        std::vector<double> times;
        unsigned long long nBytes = 0;
        for (int i = 0; i < nRuns; ++i) {
            // A new object for each run, so each time includes setting up the connection, and the
            // TLS handshake where there is one.
            CHTTPRequest http;
            // Discard adds to this count, so without the reset the runs would pile up and the
            // reported rate would be too high.
            nBytes = 0;
            LARGE_INTEGER t0, t1;
            QueryPerformanceCounter(&t0);
            ASSERT_EQ(1, http.RequestToCallback("127.0.0.1", "/files/bench.bin", &Discard, bTls ? nTls : nPlain, 0,
                                                &nBytes, nullptr, nullptr, bTls, 30000));
            QueryPerformanceCounter(&t1);
            ASSERT_EQ(200, http.GetStatusCode());
            times.push_back(Millis(t0, t1));
        }
        Report(bTls ? "stream tls" : "stream plain", nBytes, times);
    }
    std::vector<double> times;
    unsigned long long nBytes = 0;
    for (int i = 0; i < nRuns; ++i) {
        CHTTPRequest http;
        // The item is added before the clock starts; the time covers the upload and the reply
        // only.
        ASSERT_EQ(1, http.AddUploadItem(L"file", sFile.c_str(), 0));
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        ASSERT_EQ(1, http.UploadMultipart(nullptr, L"127.0.0.1", L"/index.php", nPhp, nullptr, nullptr, 0));
        QueryPerformanceCounter(&t1);
        ASSERT_EQ(200, http.GetStatusCode());
        // The answer has a line starting with "file " for a parsed file, so a 200 for an upload in
        // which PHP found no file does not count as a run.
        ASSERT_NE(nullptr, strstr(http.GetBody(), "file "));
        LARGE_INTEGER li;
        const HANDLE h = CreateFileW(sFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        GetFileSizeEx(h, &li);
        CloseHandle(h);
        // The size of the file without the multipart lines around it, read outside the measured
        // time.
        nBytes = static_cast<unsigned long long>(li.QuadPart);
        times.push_back(Millis(t0, t1));
    }
    Report("upload plain", nBytes, times);
}

// Uploads that the peer answers before the end of the body:
// NV_UPLOAD_BENCH_EARLY holds "name|port|url|file" cases separated by ";".
TEST(Bench, DISABLED_EarlyReplies)
{
    const char* szCases = getenv("NV_UPLOAD_BENCH_EARLY");
    ASSERT_NE(nullptr, szCases);
    const int nRuns = getenv("NV_UPLOAD_BENCH_RUNS") ? atoi(getenv("NV_UPLOAD_BENCH_RUNS")) : 3;
    std::vector<std::vector<std::string>> cases;
    for (const std::string& sCase : SplitString(szCases, ';')) {
        cases.push_back(SplitString(sCase.c_str(), '|'));
        ASSERT_EQ(4u, cases.back().size()) << sCase;
    }
    for (const std::vector<std::string>& c : cases) {
        const std::wstring sUrl(c[2].begin(), c[2].end());
        const std::wstring sFile(c[3].begin(), c[3].end());
        std::vector<double> times;
        int nResult = -1, nStatus = -1;
        unsigned long long nSent = 0;
        for (int i = 0; i < nRuns; ++i) {
            CHTTPRequest http;
            ASSERT_EQ(1, http.AddUploadItem(L"file", sFile.c_str(), 0));
            CTraceCapture traces;
            LARGE_INTEGER t0, t1;
            QueryPerformanceCounter(&t0);
            nResult = http.UploadMultipart(nullptr, L"127.0.0.1", sUrl.c_str(), static_cast<unsigned short>(atoi(c[1].c_str())),
                                           nullptr, nullptr, 0);
            QueryPerformanceCounter(&t1);
            nStatus = http.GetStatusCode();
            // Each piece of the file sent leaves one percent trace.
            nSent = PercentTraces(traces).size() * 10239ull;
            times.push_back(Millis(t0, t1));
        }
        std::sort(times.begin(), times.end());
        printf("BENCH early %-24s result %d status %d, about %llu file bytes sent: median %.2f ms (min %.2f, max %.2f, "
               "%d runs)\n",
               c[0].c_str(), nResult, nStatus, nSent, times[times.size() / 2], times.front(), times.back(), nRuns);
    }
}
