/*
 * Loads model list XML files from the test data folder into a catalogue and compares its lookups
 * and public maps with values written out by hand. One helper states what an unknown name must
 * answer, and the helper for an empty catalogue calls it in turn. Tests build their own catalogues
 * and share just the constant path of the main list. A load has to succeed before its lookups mean
 * anything, so successful loads are asserted first. The last pair of tests runs a copy of the
 * program in a child process, which reports through its exit code.
 */
#include "platform.h"
#include "modeldefine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef VLModelDefineUtilV2 Catalogue;

// Turns the '/'-separated folder given by the build into a path on drive Z, where Wine by default
// shows the Unix root. A folder "/src/data" with L"ModelList.xml" gives
// L"Z:\src\data\ModelList.xml".
std::wstring DataPath(const wchar_t* szRelative)
{
    std::wstring strPath = L"Z:";
    // Each byte becomes one wide character, so the folder is taken to be plain ASCII.
    for (const char* p = NV_TEST_DATA_DIR; *p; ++p)
        strPath += (*p == '/') ? L'\\' : static_cast<wchar_t>(*p);
    return strPath + L"\\" + szRelative;
}

const std::wstring kModelList = DataPath(L"ModelList.xml");

// Gives the answer of each lookup for a name that is not a key. Some of these also occur for known
// models: VX-1 has an empty type name and 0 channels. A known model may even have id 0, as VE-0
// does, so "not found" has to be -1.
void ExpectNotKnown(const Catalogue& catalogue, const std::wstring& strName)
{
    SCOPED_TRACE(testing::Message() << "model \"" << strName << "\"");
    EXPECT_EQ(-1, catalogue.GetModelID(strName));
    EXPECT_EQ(FALSE, catalogue.IsExistModel(strName));
    EXPECT_EQ(L"", catalogue.GetModelName(strName));
    EXPECT_EQ(L"", catalogue.GetModelTypeName(strName));
    EXPECT_EQ(L"", catalogue.GetCameraType(strName));
    EXPECT_EQ(0, catalogue.GetChannelCount(strName));
    EXPECT_TRUE(catalogue.GetModelInfo(strName.c_str()) == NULL);
}

// Used for a fresh, a failed and a cleared catalogue. The customer name and the ONVIF value are
// left out on purpose of the contract: Clear keeps them, so callers check them separately.
void ExpectEmpty(const Catalogue& catalogue)
{
    EXPECT_EQ(FALSE, catalogue.IsLoaded());
    EXPECT_TRUE(catalogue.m_mapModelType.empty());
    EXPECT_TRUE(catalogue.m_mapCameraType.empty());
    EXPECT_TRUE(catalogue.m_mapModelInfo.empty());
    EXPECT_TRUE(catalogue.m_mapModelInfoById.empty());
    // The first two names are models of the main list and would be found if Clear left something
    // behind. The empty name is a possible key too, taken by a camera without "Model".
    for (const wchar_t* szName : {L"VH-2100", L"VS-400", L""})
        ExpectNotKnown(catalogue, szName);
}

// Keeps the order of the list, so that one comparison covers the numbers, their count and their
// order.
std::vector<int> ChannelNumbers(const Catalogue::_MODEL_TYPE& type)
{
    std::vector<int> numbers;
    for (const Catalogue::_CHANNEL_INFO& channel : type.listChannel)
        numbers.push_back(channel.nChannel);
    return numbers;
}

// The URL is compared twice because strUrlText and strUrl must both hold the text of the file
// after a load, while the narrow strUrlA stays empty.
void ExpectStream(const Catalogue::_STREAM_INFO& stream, int nStream, const wchar_t* szType,
                  const wchar_t* szCodec, const wchar_t* szName, const wchar_t* szUrl)
{
    EXPECT_EQ(nStream, stream.nStream);
    EXPECT_EQ(szType, stream.strType);
    EXPECT_EQ(szCodec, stream.strCodec);
    EXPECT_EQ(szName, stream.strName);
    EXPECT_EQ(szUrl, stream.strUrlText);
    EXPECT_EQ(szUrl, stream.strUrl);
    EXPECT_EQ("", stream.strUrlA);
}

} // namespace

TEST(Catalogue, MissingOrBrokenFilesLeaveItEmpty)
{
    Catalogue fresh;
    ExpectEmpty(fresh);
    EXPECT_EQ(0, fresh.m_nOnvifEnable);
    EXPECT_EQ(L"", fresh.m_strCustomerName);
    EXPECT_EQ(L"", fresh.m_strFilePath);

    const std::wstring paths[] = {
        DataPath(L"modellist\\no-such-file.xml"),
        DataPath(L"modellist\\not-xml.xml"),
        DataPath(L"modellist\\truncated.xml"),
        DataPath(L"modellist"), // a folder
        L"",
    };
    for (const std::wstring& strPath : paths) {
        SCOPED_TRACE(testing::Message() << "path " << strPath);
        // A new catalogue for each path: once a load has succeeded, later ones answer TRUE without
        // reading, which would hide the result of the paths after it.
        Catalogue catalogue;
        EXPECT_EQ(FALSE, catalogue.Load(strPath.c_str()));
        ExpectEmpty(catalogue);
        EXPECT_EQ(L"", catalogue.m_strCustomerName);
        // The path is recorded by a successful load only, so it must still be empty here.
        EXPECT_EQ(L"", catalogue.m_strFilePath);
    }
    // NULL is tried apart from the others because a std::wstring cannot be built from it.
    Catalogue nullPath;
    EXPECT_EQ(FALSE, nullPath.Load(NULL));
    ExpectEmpty(nullPath);
}

TEST(Catalogue, LooksUpEveryModelOfTheFile)
{
    Catalogue catalogue;
    ASSERT_EQ(TRUE, catalogue.Load(kModelList.c_str()));
    EXPECT_EQ(TRUE, catalogue.IsLoaded());

    // One expected answer per lookup. Ids are read from the leading digits: "12abc" gives 12 and
    // "abc" gives 0, which is still a known model and not the -1 of an unknown one.
    struct Row
    {
        const wchar_t* szName;
        int nID;
        const wchar_t* szTypeName;
        const wchar_t* szCameraType;
        int nChannels;
    } const rows[] = {
        {L"VH-2100", 101, L"HModel", L"BOX", 2},
        {L"VS-400", 102, L"SModel", L"DOME", 4},    // a later camera of this name is dropped
        {L"VS-401", 103, L"SModel", L"DOME", 1},    // own channels replace the type's
        {L"VH-2100-NS", 104, L"HModel", L"BOX", 0}, // empty own "Stream"
        {L"VE-10", 105, L"EModel", L"SPEED-DOME", 1},
        {L"VX-1", 106, L"", L"BOX", 0},             // model type not in the file
        {L"VN-16", 107, L"SNModel", L"NVR", 0},     // camera type need not be listed
        {L"VE-12", 12, L"EModel", L"", 1},          // id "12abc"
        {L"VE-0", 0, L"EModel", L"", 1},            // id "abc"
        {L"", 0, L"EModel", L"BOX", 1},             // first camera without "Model"
        {L"VH-2100-OEM", 101, L"EModel", L"DOME", 1}, // shares its camera id
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "model \"" << row.szName << "\"");
        EXPECT_EQ(TRUE, catalogue.IsExistModel(row.szName));
        EXPECT_EQ(row.nID, catalogue.GetModelID(row.szName));
        // A known model answers with its own name. For the row with the empty name this equals the
        // answer for an unknown one, so there the existence, the id and the record pointer make
        // the difference.
        EXPECT_EQ(row.szName, catalogue.GetModelName(row.szName));
        EXPECT_EQ(row.szTypeName, catalogue.GetModelTypeName(row.szName));
        EXPECT_EQ(row.szCameraType, catalogue.GetCameraType(row.szName));
        EXPECT_EQ(row.nChannels, catalogue.GetChannelCount(row.szName));
        // The next line dereferences the pointer, so a missing record ends the test here.
        ASSERT_TRUE(catalogue.GetModelInfo(row.szName) != NULL);
        EXPECT_EQ(row.szName, catalogue.GetModelInfo(row.szName)->strModelName);
    }
    // All 11 rows were found and have different names, so an equal size proves that the file gave
    // no further model.
    EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), catalogue.m_mapModelInfo.size());

    // Exact names only; elements outside "Cameras"/"Camera" are not models.
    for (const wchar_t* szName : {L"vh-2100", L"VH-2100 ", L" VH-2100", L"VR-300", L"VZ-400", L"Shadowed"})
        ExpectNotKnown(catalogue, szName);
}

TEST(Catalogue, RecordsHoldTheFileContent)
{
    Catalogue catalogue;
    ASSERT_EQ(TRUE, catalogue.Load(kModelList.c_str()));
    EXPECT_EQ(L"Nivora Test Customer", catalogue.m_strCustomerName);
    EXPECT_EQ(1, catalogue.m_nOnvifEnable);
    // The path is kept exactly as it was passed to Load.
    EXPECT_EQ(kModelList, catalogue.m_strFilePath);

    // Model types: the first of a repeated id stays; the comment in the list
    // becomes a type with an empty id.
    ASSERT_EQ(5u, catalogue.m_mapModelType.size());
    // With the size of 5 asserted above, finding these five different ids means that there are no
    // other keys, and the at() calls below cannot throw for them.
    for (const wchar_t* szID : {L"", L"MT-E", L"MT-H", L"MT-S", L"MT-SN"})
        ASSERT_EQ(1u, catalogue.m_mapModelType.count(szID)) << szID;
    const Catalogue::_MODEL_TYPE& typeH = *catalogue.m_mapModelType.at(L"MT-H");
    EXPECT_EQ(L"HModel", typeH.strName);
    EXPECT_EQ(L"HD camera", typeH.strFriendlyName);
    EXPECT_EQ(2, typeH.nPTZVersion);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<int>{1, 2}), ChannelNumbers(typeH));
    EXPECT_EQ(L"", catalogue.m_mapModelType.at(L"MT-S")->strFriendlyName); // written "FrendlyName"
    EXPECT_EQ(0, catalogue.m_mapModelType.at(L"MT-S")->nPTZVersion);
    EXPECT_EQ(L"", catalogue.m_mapModelType.at(L"")->strName);

    const Catalogue::_MODEL_TYPE& typeE = *catalogue.m_mapModelType.at(L"MT-E");
    ASSERT_EQ(1u, typeE.listChannel.size());
    const std::list<Catalogue::_STREAM_INFO>& streamsE = typeE.listChannel.front().listStream;
    // The size is asserted before front() and back() are used, since both are undefined on an
    // empty list.
    ASSERT_EQ(2u, streamsE.size());
    ExpectStream(streamsE.front(), 1, L"rtsp", L"H264", L"main", L"/live/ch1/main");
    ExpectStream(streamsE.back(), 2, L"rtsp", L"MJPEG", L"sub", L"/live/ch1/sub");

    ASSERT_EQ(3u, catalogue.m_mapCameraType.size());
    for (const wchar_t* szID : {L"BOX", L"DOME", L"SPEED-DOME"})
        EXPECT_EQ(szID, catalogue.m_mapCameraType.at(szID).strID);

    const Catalogue::_MODEL_INFO* pBox = catalogue.GetModelInfo(L"VH-2100");
    ASSERT_TRUE(pBox != NULL);
    EXPECT_EQ(101u, pBox->nID);
    EXPECT_EQ(L"MT-H", pBox->strModelType);
    EXPECT_EQ(L"Box camera 2 MP", pBox->strFriendlyName);
    // The camera's own PTZ version is 3 while its copied type says 2 below: the two values stand
    // side by side and neither replaces the other.
    EXPECT_EQ(3, pBox->nPTZVersion);
    EXPECT_EQ(1, pBox->nPTZEnable);
    const std::map<std::wstring, std::wstring> brands = {
        {L"A", L"Alpha 2100"}, {L"B", L"Beta B21"}, {L"C", L"Gamma G-21"}};
    // Comparing whole maps also fails on a brand that should not be there.
    EXPECT_EQ(brands, pBox->mapBrandModel);
    // The copied model type, channels and streams included.
    EXPECT_EQ(L"MT-H", pBox->stModelType.strID);
    EXPECT_EQ(L"HD camera", pBox->stModelType.strFriendlyName);
    EXPECT_EQ(2, pBox->stModelType.nPTZVersion);
    ASSERT_EQ(2u, pBox->stModelType.listChannel.size());
    ASSERT_EQ(1u, pBox->stModelType.listChannel.back().listStream.size());
    ExpectStream(pBox->stModelType.listChannel.back().listStream.front(), 1, L"rtsp", L"H264", L"main",
                 L"/h264/ch2");

    const Catalogue::_MODEL_INFO* pOwn = catalogue.GetModelInfo(L"VS-401");
    ASSERT_TRUE(pOwn != NULL);
    // The single channel 7 of the camera stands in place of the type's four; the two lists are not
    // merged.
    EXPECT_EQ((std::vector<int>{7}), ChannelNumbers(pOwn->stModelType));
    ExpectStream(pOwn->stModelType.listChannel.front().listStream.front(), 1, L"http", L"JPEG",
                 L"snapshot", L"/snap.jpg");
    // Cameras hold a copy of their type, so replacing channels in VS-401 must leave the four that
    // VS-400 and the type itself show.
    EXPECT_EQ(4u, catalogue.m_mapModelType.at(L"MT-S")->listChannel.size()); // the type is untouched

    // Missing items read as empty or 0; each friendly name only under its own spelling.
    const Catalogue::_MODEL_INFO* pEntry = catalogue.GetModelInfo(L"VE-10");
    ASSERT_TRUE(pEntry != NULL);
    EXPECT_EQ(L"", pEntry->strFriendlyName); // written "FriendlyName"
    EXPECT_TRUE(pEntry->mapBrandModel.empty());
    const Catalogue::_MODEL_INFO* pRecorder = catalogue.GetModelInfo(L"VN-16");
    ASSERT_TRUE(pRecorder != NULL);
    // A PTZ version missing from the camera reads as 0 and is not filled in from its type, which
    // has 1.
    EXPECT_EQ(0, pRecorder->nPTZVersion);
    EXPECT_EQ(0, pRecorder->nPTZEnable);
    EXPECT_EQ(1, pRecorder->stModelType.nPTZVersion);
    const Catalogue::_MODEL_INFO* pUnknownType = catalogue.GetModelInfo(L"VX-1");
    ASSERT_TRUE(pUnknownType != NULL);
    // The id stays as written even though no type matches it, while the copied type keeps its
    // empty defaults.
    EXPECT_EQ(L"MT-UNKNOWN", pUnknownType->strModelType);
    EXPECT_EQ(L"", pUnknownType->stModelType.strID);
    EXPECT_EQ(0, pUnknownType->stModelType.nPTZVersion);

    // By camera id: the model read first; dropped models are not there.
    EXPECT_EQ(pBox, catalogue.m_mapModelInfoById.at(101));
    // Id 0 is shared by VE-0 and the camera with the empty name, and VE-0 was read first.
    // Comparing pointers shows that both maps lead to the same record and not to two equal ones.
    EXPECT_EQ(catalogue.GetModelInfo(L"VE-0"), catalogue.m_mapModelInfoById.at(0));
    EXPECT_EQ(catalogue.GetModelInfo(L"VE-12"), catalogue.m_mapModelInfoById.at(12));
    EXPECT_EQ(0u, catalogue.m_mapModelInfoById.count(200));
    // Holds in this direction only: the 11 models have 9 different ids, so two of them can be
    // reached by name but not by id.
    for (const auto& entry : catalogue.m_mapModelInfoById)
        EXPECT_EQ(entry.second, catalogue.GetModelInfo(entry.second->strModelName.c_str()));
}

// The type is copied at the moment its camera is read, so the order of sections in the file
// matters. Resolving types after the whole file was read would give VA-1 and VA-2 a type name and
// fail here.
TEST(Catalogue, ACameraCopiesOnlyModelTypesReadBeforeIt)
{
    Catalogue catalogue;
    ASSERT_EQ(TRUE, catalogue.Load(DataPath(L"modellist\\cameras-first.xml").c_str()));
    EXPECT_EQ(L"", catalogue.GetModelTypeName(L"VA-1"));
    EXPECT_EQ(1, catalogue.GetChannelCount(L"VA-1")); // its own "Stream" only
    EXPECT_EQ(L"", catalogue.GetModelTypeName(L"VA-2"));
    EXPECT_EQ(0, catalogue.GetChannelCount(L"VA-2"));
    EXPECT_EQ(L"SModel", catalogue.GetModelTypeName(L"VA-3"));
    EXPECT_EQ(2, catalogue.GetChannelCount(L"VA-3"));
}

TEST(Catalogue, RepeatedSectionsAndFirstChildWins)
{
    Catalogue catalogue;
    ASSERT_EQ(TRUE, catalogue.Load(DataPath(L"modellist\\repeated-sections.xml").c_str()));
    // A repeated customer replaces the earlier one, whereas for model types and cameras the first
    // of a repeated key stays.
    EXPECT_EQ(L"Second customer", catalogue.m_strCustomerName);
    // Leading blanks and a plus sign are accepted, and reading stops at the first character that
    // is no digit, so the 9 is not seen.
    EXPECT_EQ(7, catalogue.m_nOnvifEnable); // "  +7 of 9"; a later "Device" without "Onvif" keeps it
    ASSERT_EQ(2u, catalogue.m_mapModelType.size());
    EXPECT_EQ(L"HModel", catalogue.m_mapModelType.at(L"MT-A")->strName);
    EXPECT_EQ(L"SNModel", catalogue.m_mapModelType.at(L"MT-B")->strName);
    EXPECT_EQ(0u, catalogue.m_mapModelType.count(L"MT-IGNORED")); // second "ModelTypeList" of a "Class"
    EXPECT_EQ(2u, catalogue.m_mapCameraType.size());
    EXPECT_EQ(L"HModel", catalogue.GetModelTypeName(L"VR-1"));
    EXPECT_EQ(1, catalogue.GetModelID(L"VR-1"));
    EXPECT_EQ(L"SNModel", catalogue.GetModelTypeName(L"VR-2"));
    EXPECT_EQ(2u, catalogue.m_mapModelInfo.size());
    // Id 3 belongs to no kept model, so it must be missing from the id map just as it is from the
    // two names above.
    EXPECT_EQ(0u, catalogue.m_mapModelInfoById.count(3));
}

TEST(Catalogue, LocalNamesExactCaseFullAttributeNamesAndDescendantTexts)
{
    Catalogue catalogue;
    ASSERT_EQ(TRUE, catalogue.Load(DataPath(L"modellist\\names-and-texts.xml").c_str()));
    // A later "Customer" without a name empties the value, unlike a later "Device" without
    // "Onvif", which leaves the number alone.
    EXPECT_EQ(L"", catalogue.m_strCustomerName); // the second "Customer" has no "Name"

    // Prefixed elements are found by local name; texts include descendants.
    EXPECT_EQ(L"HModel", catalogue.GetModelTypeName(L"VP-9"));
    EXPECT_EQ(L"BOX", catalogue.GetCameraType(L"VP-9"));
    const Catalogue::_MODEL_INFO* pNine = catalogue.GetModelInfo(L"VP-9");
    ASSERT_TRUE(pNine != NULL);
    EXPECT_EQ(L"Box camera nine", pNine->strFriendlyName);
    ASSERT_EQ(1u, pNine->stModelType.listChannel.size());
    ExpectStream(pNine->stModelType.listChannel.front().listStream.front(), 1, L"rtsp", L"H264", L"main",
                 L"/live?profile=1");

    // Element names are case-sensitive.
    EXPECT_EQ(TRUE, catalogue.IsExistModel(L"VP-10"));
    EXPECT_EQ(L"", catalogue.GetModelInfo(L"VP-10")->strModelType); // "modeltype"
    ExpectNotKnown(catalogue, L"VP-11");                              // "camera"

    // Attributes are looked up by their full name: "v:name" is not "name".
    ExpectNotKnown(catalogue, L"VP-12");
    ExpectNotKnown(catalogue, L"VP-12-deep");
    // A camera whose name cannot be read is still kept, under the empty name; its id 12 and its
    // camera type are found there.
    EXPECT_EQ(L"DOME", catalogue.GetCameraType(L""));
    EXPECT_EQ(12, catalogue.GetModelID(L""));
}

// The expected texts are wide literals in this source, so the compiler must read the file as UTF-8
// or the comparisons fail. Korean text is used as a model name and as a brand key as well as a
// plain value.
TEST(Catalogue, KoreanTextsFromUtf8)
{
    Catalogue catalogue;
    ASSERT_EQ(TRUE, catalogue.Load(DataPath(L"modellist\\korean-utf8.xml").c_str()));
    EXPECT_EQ(L"한국 고객", catalogue.m_strCustomerName);
    EXPECT_EQ(L"SModel", catalogue.GetModelTypeName(L"VK-한글"));
    EXPECT_EQ(L"돔", catalogue.GetCameraType(L"VK-한글"));
    EXPECT_EQ(21, catalogue.GetModelID(L"VK-한글"));
    const Catalogue::_MODEL_INFO* pInfo = catalogue.GetModelInfo(L"VK-한글");
    ASSERT_TRUE(pInfo != NULL);
    EXPECT_EQ(L"사무실 카메라", pInfo->strFriendlyName);
    EXPECT_EQ(L"실내용 돔 카메라", pInfo->stModelType.strFriendlyName);
    EXPECT_EQ(L"브랜드 가", pInfo->mapBrandModel.at(L"가"));
}

// Being loaded and having content are different things: a readable file without known sections
// counts as loaded. ExpectEmpty would not fit here, because it demands that IsLoaded is FALSE.
TEST(Catalogue, NoKnownSectionsLoadsAnEmptyCatalogue)
{
    Catalogue catalogue;
    ASSERT_EQ(TRUE, catalogue.Load(DataPath(L"modellist\\no-sections.xml").c_str()));
    EXPECT_EQ(TRUE, catalogue.IsLoaded());
    EXPECT_TRUE(catalogue.m_mapModelType.empty());
    EXPECT_TRUE(catalogue.m_mapModelInfo.empty());
    ExpectNotKnown(catalogue, L"VQ-5");
}

TEST(Catalogue, ReadsAtMostOnceUntilCleared)
{
    Catalogue catalogue;
    ASSERT_EQ(TRUE, catalogue.Load(kModelList.c_str()));
    // On a loaded catalogue Load answers TRUE without looking at its path, so even the missing
    // file on the next line succeeds, and the content and the recorded path stay those of the
    // first load.
    EXPECT_EQ(TRUE, catalogue.Load(DataPath(L"modellist\\cameras-first.xml").c_str()));
    EXPECT_EQ(TRUE, catalogue.Load(DataPath(L"modellist\\no-such-file.xml").c_str()));
    ExpectNotKnown(catalogue, L"VA-3");
    EXPECT_EQ(L"HModel", catalogue.GetModelTypeName(L"VH-2100"));
    EXPECT_EQ(kModelList, catalogue.m_strFilePath);

    catalogue.Clear();
    ExpectEmpty(catalogue);
    EXPECT_EQ(L"Nivora Test Customer", catalogue.m_strCustomerName); // kept by Clear
    EXPECT_EQ(1, catalogue.m_nOnvifEnable);

    // After Clear the path is read again, so the missing file now fails. The line after it shows
    // that a failed load does not block the next one.
    EXPECT_EQ(FALSE, catalogue.Load(DataPath(L"modellist\\no-such-file.xml").c_str()));
    ASSERT_EQ(TRUE, catalogue.Load(DataPath(L"modellist\\cameras-first.xml").c_str()));
    EXPECT_EQ(L"SModel", catalogue.GetModelTypeName(L"VA-3"));
    ExpectNotKnown(catalogue, L"VH-2100");
}

TEST(Catalogue, ModelListPathStaysWithinMaxPath)
{
    const std::wstring strFile = L"\\ModelList.xml";
    // Longest folder that still fits: folder + "\ModelList.xml" + NUL == MAX_PATH.
    const std::wstring strLongest = L"C:\\" + std::wstring(MAX_PATH - 1 - strFile.size() - 3, L'd');
    // With MAX_PATH 260 and 14 characters in strFile, the folder is 3 + 242 = 245 long; 245 + 14 =
    // 259 leaves one place for the NUL.
    ASSERT_EQ(static_cast<size_t>(MAX_PATH - 1), strLongest.size() + strFile.size());

    // The length limit applies to the result and not to the module path: the long file name makes
    // a module path of 282 characters, yet its answer of 259 fits. A result that is too long, or a
    // module without a folder, gives an empty string and not a cut path.
    struct Case
    {
        std::wstring strModule;
        std::wstring strExpected;
    } const cases[] = {
        {L"C:\\Program Files\\Host\\host.exe", L"C:\\Program Files\\Host\\ModelList.xml"},
        {L"C:\\host.exe", L"C:\\ModelList.xml"},
        {L"\\\\server\\share\\bin\\host.exe", L"\\\\server\\share\\bin\\ModelList.xml"},
        {strLongest + L"\\h.exe", strLongest + strFile},
        {strLongest + L"\\a-file-name-longer-than-the-rest.exe", strLongest + strFile},
        {strLongest + L"d\\h.exe", L""}, // one character too long
        {L"C:\\" + std::wstring(400, L'x') + L"\\h.exe", L""},
        {L"host.exe", L""},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.strExpected, Catalogue::ModelListPath(c.strModule.c_str())) << c.strModule;
    EXPECT_EQ(L"", Catalogue::ModelListPath(NULL));
}

// LoadFromModuleFolder runs in a copy of this program placed in a folder of
// its own, once with a ModelList.xml beside it and once without.
namespace {

// Differs from 0 and 1, the usual results of a Google Test run. A run in which the filter matched
// nothing also ends with 0, so 0 would not prove that the child test ran.
const DWORD kChildPassed = 77;

// Returns the exit code of the child, or -1 as a DWORD if it could not be started or asked;
// neither equals kChildPassed.
DWORD RunCopyOfThisProgram(const std::wstring& strExe)
{
    // The quotes keep a path with blanks together, because CreateProcessW gets no separate program
    // name and takes it from the command line. The child test is disabled in normal runs, hence
    // the first switch.
    std::wstring strCommand = L"\"" + strExe +
                              L"\" --gtest_also_run_disabled_tests"
                              L" --gtest_filter=Catalogue.DISABLED_LoadFromModuleFolderChild";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant one.
    if (!CreateProcessW(NULL, &strCommand[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return static_cast<DWORD>(-1);
    // If the wait runs out, the exit code reads as STILL_ACTIVE, 259, and the comparison in the
    // caller fails.
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD dwExit = static_cast<DWORD>(-1);
    GetExitCodeProcess(pi.hProcess, &dwExit);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return dwExit;
}

} // namespace

TEST(Catalogue, LoadFromModuleFolderReadsTheFileBesideTheProgram)
{
    wchar_t szExe[MAX_PATH];
    wchar_t szTemp[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(NULL, szExe, MAX_PATH), 0u);
    ASSERT_GT(GetTempPathW(MAX_PATH, szTemp), 0u);
    // The process id keeps runs at the same time in different folders.
    const std::wstring strFolder =
        std::wstring(szTemp) + L"nv-catalogue-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring strCopy = strFolder + L"\\host.exe";
    const std::wstring strList = strFolder + L"\\ModelList.xml";
    ASSERT_TRUE(CreateDirectoryW(strFolder.c_str(), NULL));
    // From here on failures do not return, so that the files and the folder are still removed at
    // the end.
    EXPECT_TRUE(CopyFileW(szExe, strCopy.c_str(), FALSE));
    EXPECT_TRUE(CopyFileW(kModelList.c_str(), strList.c_str(), FALSE));

    EXPECT_EQ(kChildPassed, RunCopyOfThisProgram(strCopy)) << "with the file";
    DeleteFileW(strList.c_str());
    EXPECT_EQ(kChildPassed, RunCopyOfThisProgram(strCopy)) << "without the file";

    DeleteFileW(strCopy.c_str());
    // Only an empty folder can be removed, so this also fails if a file could not be deleted or a
    // child left one behind.
    EXPECT_TRUE(RemoveDirectoryW(strFolder.c_str()));
}

TEST(Catalogue, DISABLED_LoadFromModuleFolderChild)
{
    wchar_t szExe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(NULL, szExe, MAX_PATH), 0u);
    std::wstring strExpected = szExe;
    strExpected.erase(strExpected.rfind(L'\\'));
    strExpected += L"\\ModelList.xml";
    // The child finds out by itself which of the two cases it is in, so the parent can start it
    // the same way both times.
    const bool bFileThere = GetFileAttributesW(strExpected.c_str()) != INVALID_FILE_ATTRIBUTES;

    Catalogue catalogue;
    if (bFileThere) {
        EXPECT_EQ(TRUE, catalogue.LoadFromModuleFolder());
        EXPECT_EQ(strExpected, catalogue.m_strFilePath);
        EXPECT_EQ(L"HModel", catalogue.GetModelTypeName(L"VH-2100"));
    } else {
        EXPECT_EQ(FALSE, catalogue.LoadFromModuleFolder());
        ExpectEmpty(catalogue);
    }
    // With a failure the test returns normally and the test library ends the process with its own
    // code, which the parent sees as not passed.
    if (!testing::Test::HasFailure()) {
        // ExitProcess skips the C runtime's normal exit, so buffered output is written first.
        fflush(stdout);
        ExitProcess(kChildPassed);
    }
}
