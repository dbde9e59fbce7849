/*
 * Loads the XML catalogue into maps and answers look-ups by model name from them. Load walks the
 * root's children once, in document order, and hands the lists to the Parse methods. That order
 * matters: ParseCameras copies model types out of the map ParseModelTypeList fills, so a type is
 * found only if its Class element comes before Cameras. Model types and models are heap records
 * owned by one map each; the map by id only borrows. A failure part-way is an exception, caught in
 * Load, which then empties the maps.
 */
#include "modeldefine.h"

#include "xml.h"

#include <cstdlib>
#include <memory>

namespace {

// Numbers are read as _wtoi reads them: leading digits, 0 without any.
int AttributeNumber(const IXMLDOMNodePtr& pNode, const wchar_t* szName)
{
    return _wtoi(CXML::GetAttribute(pNode, szName).c_str());
}

bool IsNamed(const IXMLDOMNodePtr& pNode, const wchar_t* szName)
{
    return BstrEquals(DomBaseName(pNode), szName);
}

} // namespace

VLModelDefineUtilV2::VLModelDefineUtilV2() : m_bLoaded(FALSE), m_nOnvifEnable(0)
{
}

VLModelDefineUtilV2::~VLModelDefineUtilV2()
{
    Clear();
}

void VLModelDefineUtilV2::Clear()
{
    for (auto& entry : m_mapModelType)
        delete entry.second;
    for (auto& entry : m_mapModelInfo)
        delete entry.second;
    // Emptying the maps leaves no freed pointer behind, so the destructor may call Clear again
    // after an explicit call.
    m_mapModelType.clear();
    m_mapCameraType.clear();
    m_mapModelInfo.clear();
    m_mapModelInfoById.clear(); // refers to records freed above
    m_bLoaded = FALSE;
}

std::wstring VLModelDefineUtilV2::ModelListPath(const wchar_t* szModulePath)
{
    static const wchar_t kFileName[] = L"\\ModelList.xml";
    // The "- 1" drops the terminator, leaving 14 characters.
    const size_t kFileNameLength = sizeof(kFileName) / sizeof(kFileName[0]) - 1;
    if (!szModulePath)
        return std::wstring();
    const wchar_t* pLastBackslash = wcsrchr(szModulePath, L'\\');
    if (!pLastBackslash)
        return std::wstring();
    const size_t nFolderLength = static_cast<size_t>(pLastBackslash - szModulePath);
    // The "+ 1" is the terminator. With MAX_PATH at 260, a folder of 245 characters just fits (245
    // + 14 + 1) and one of 246 does not.
    if (nFolderLength + kFileNameLength + 1 > MAX_PATH)
        return std::wstring();
    std::wstring strPath(szModulePath, nFolderLength);
    strPath += kFileName;
    return strPath;
}

BOOL VLModelDefineUtilV2::LoadFromModuleFolder()
{
    wchar_t szModulePath[MAX_PATH] = {0};
    const DWORD nLength = GetModuleFileNameW(NULL, szModulePath, MAX_PATH);
    // A path that is too long is truncated and the buffer size is returned, so a length of
    // MAX_PATH means an incomplete path.
    if (nLength == 0 || nLength >= MAX_PATH) // failed or cut short
        return FALSE;
    const std::wstring strPath = ModelListPath(szModulePath);
    if (strPath.empty())
        return FALSE;
    return Load(strPath.c_str());
}

BOOL VLModelDefineUtilV2::Load(const wchar_t* szPath)
{
    // A different szPath is not looked at either; Clear must be called before another file can be
    // read.
    if (m_bLoaded)
        return TRUE;

    CXML xml; // destroyed last: every node below is released before it
    try {
        if (!xml.Load(szPath))
            return FALSE;
        IXMLDOMNodePtr pRoot = xml.GetRootElement();
        IXMLDOMNodeListPtr pNodeList = DomChildNodes(pRoot);
        if (pNodeList) {
            const long nCount = DomLength(pNodeList);
            for (long i = 0; i < nCount; ++i) {
                IXMLDOMNodePtr pNode = DomItem(pNodeList, i);
                // Elements with other names are passed over. For Customer and Device a later
                // element overwrites an earlier one, unlike the maps, where the first entry stays.
                if (IsNamed(pNode, L"Customer")) {
                    m_strCustomerName = CXML::GetChildNodeText(pNode, L"Name");
                } else if (IsNamed(pNode, L"Device")) {
                    IXMLDOMNodePtr pOnvifNode = CXML::FindChildNode(pNode, L"Onvif");
                    if (pOnvifNode)
                        m_nOnvifEnable = AttributeNumber(pOnvifNode, L"enable");
                } else if (IsNamed(pNode, L"Class")) {
                    // Either list may be absent; both methods return at once on a null node.
                    ParseModelTypeList(CXML::FindChildNode(pNode, L"ModelTypeList"));
                    ParseCameraTypeList(CXML::FindChildNode(pNode, L"CameraTypeList"));
                } else if (IsNamed(pNode, L"Cameras")) {
                    ParseCameras(pNode);
                }
            }
        }
    } catch (...) {
        // A DOM error part-way: nothing of this file stays.
        Clear();
        // Unwinding has already freed the record under construction through its unique_ptr, so
        // Clear had only the records stored in the maps to delete.
        return FALSE;
    }

    m_strFilePath = szPath;
    // Set only after the whole walk, so a half-filled catalogue is never marked as loaded.
    m_bLoaded = TRUE;
    return TRUE;
}

void VLModelDefineUtilV2::ParseModelTypeList(IXMLDOMNodePtr pNode)
{
    if (!pNode)
        return;
    IXMLDOMNodeListPtr pModelTypeNodeList = DomChildNodes(pNode);
    if (!pModelTypeNodeList)
        return;
    const long nCount = DomLength(pModelTypeNodeList);
    for (long i = 0; i < nCount; ++i) {
        IXMLDOMNodePtr pModelTypeNode = DomItem(pModelTypeNodeList, i);
        // Held by a unique_ptr because the reads below can throw before the map takes the record
        // over.
        std::unique_ptr<_MODEL_TYPE> pModelType(new _MODEL_TYPE);
        pModelType->strID = CXML::GetAttribute(pModelTypeNode, L"id");
        pModelType->strName = CXML::GetChildNodeText(pModelTypeNode, L"Name");
        pModelType->strFriendlyName = CXML::GetChildNodeText(pModelTypeNode, L"FriendlyName");
        IXMLDOMNodePtr pPTZNode = CXML::FindChildNode(pModelTypeNode, L"PTZ");
        if (pPTZNode)
            pModelType->nPTZVersion = AttributeNumber(pPTZNode, L"ver");
        ParseStreamList(CXML::FindChildNode(pModelTypeNode, L"Stream"), &pModelType->listChannel);
        // The map receives a raw pointer, and ownership is given up only once the insert has
        // succeeded. For a second record with the same id, emplace refuses and the unique_ptr
        // deletes it at the end of the pass.
        if (m_mapModelType.emplace(pModelType->strID, pModelType.get()).second)
            pModelType.release(); // the first record under an id stays
    }
}

void VLModelDefineUtilV2::ParseStreamList(IXMLDOMNodePtr pNode, std::list<_CHANNEL_INFO>* pListChannel)
{
    if (!pNode)
        return;
    // For a camera the list already holds the channels copied from its type. Clearing makes the
    // camera's own list replace them, so a Stream element without children leaves no channels at
    // all.
    pListChannel->clear();
    IXMLDOMNodeListPtr pChannelNodeList = DomChildNodes(pNode);
    if (!pChannelNodeList)
        return;
    const long nCount = DomLength(pChannelNodeList);
    for (long i = 0; i < nCount; ++i) {
        IXMLDOMNodePtr pChannelNode = DomItem(pChannelNodeList, i);
        _CHANNEL_INFO ChannelInfo;
        ChannelInfo.nChannel = AttributeNumber(pChannelNode, L"ch");
        IXMLDOMNodeListPtr pUrlNodeList = DomChildNodes(pChannelNode);
        if (pUrlNodeList) {
            const long nStreams = DomLength(pUrlNodeList);
            for (long j = 0; j < nStreams; ++j) {
                IXMLDOMNodePtr pUrlNode = DomItem(pUrlNodeList, j);
                _STREAM_INFO StreamInfo;
                StreamInfo.nStream = AttributeNumber(pUrlNode, L"st");
                StreamInfo.strType = CXML::GetAttribute(pUrlNode, L"type");
                StreamInfo.strCodec = CXML::GetAttribute(pUrlNode, L"codec");
                StreamInfo.strName = CXML::GetAttribute(pUrlNode, L"name");
                StreamInfo.strUrlText = BstrToWString(DomText(pUrlNode));
                StreamInfo.strUrl = StreamInfo.strUrlText;
                ChannelInfo.listStream.push_back(StreamInfo);
            }
        }
        // Appended only once its streams are complete, because the list stores a copy.
        pListChannel->push_back(ChannelInfo);
    }
}

void VLModelDefineUtilV2::ParseCameraTypeList(IXMLDOMNodePtr pNode)
{
    if (!pNode)
        return;
    IXMLDOMNodeListPtr pCameraTypeNodeList = DomChildNodes(pNode);
    if (!pCameraTypeNodeList)
        return;
    const long nCount = DomLength(pCameraTypeNodeList);
    for (long i = 0; i < nCount; ++i) {
        IXMLDOMNodePtr pCameraTypeNode = DomItem(pCameraTypeNodeList, i);
        _CAMERA_TYPE CameraType;
        CameraType.strID = CXML::GetAttribute(pCameraTypeNode, L"id");
        // Stored by value, so Clear has nothing to delete here; a repeated id keeps the first
        // entry.
        m_mapCameraType.emplace(CameraType.strID, CameraType);
    }
}

void VLModelDefineUtilV2::ParseCameras(IXMLDOMNodePtr pNode)
{
    if (!pNode)
        return;
    IXMLDOMNodeListPtr pCameraNodeList = DomChildNodes(pNode);
    if (!pCameraNodeList)
        return;
    const long nCount = DomLength(pCameraNodeList);
    for (long i = 0; i < nCount; ++i) {
        IXMLDOMNodePtr pCameraNode = DomItem(pCameraNodeList, i);
        if (!IsNamed(pCameraNode, L"Camera"))
            continue;

        std::unique_ptr<_MODEL_INFO> pModelInfo(new _MODEL_INFO);
        pModelInfo->nID = static_cast<unsigned int>(AttributeNumber(pCameraNode, L"id"));
        pModelInfo->strModelType = CXML::GetChildNodeText(pCameraNode, L"ModelType");
        pModelInfo->strCameraType = CXML::GetChildNodeText(pCameraNode, L"CameraType");
        pModelInfo->strFriendlyName = CXML::GetChildNodeText(pCameraNode, L"FrendlyName");

        IXMLDOMNodePtr pModelNode = CXML::FindChildNode(pCameraNode, L"Model");
        if (pModelNode) {
            pModelInfo->strModelName = CXML::GetAttribute(pModelNode, L"name");
            IXMLDOMNodeListPtr pBrandModelNodeList = DomChildNodes(pModelNode);
            if (pBrandModelNodeList) {
                const long nBrands = DomLength(pBrandModelNodeList);
                for (long j = 0; j < nBrands; ++j) {
                    IXMLDOMNodePtr pBrandModelNode = DomItem(pBrandModelNodeList, j);
                    // The first name under a brand id stays; emplace ignores later ones.
                    pModelInfo->mapBrandModel.emplace(CXML::GetAttribute(pBrandModelNode, L"id"),
                                                      CXML::GetAttribute(pBrandModelNode, L"name"));
                }
            }
        }

        IXMLDOMNodePtr pPTZNode = CXML::FindChildNode(pCameraNode, L"PTZ");
        if (pPTZNode) {
            pModelInfo->nPTZVersion = AttributeNumber(pPTZNode, L"ver");
            pModelInfo->nPTZEnable = AttributeNumber(pPTZNode, L"enable");
        }

        // An unknown type id leaves stModelType at its defaults, so GetModelTypeName later gives
        // an empty string for this model.
        auto posModelType = m_mapModelType.find(pModelInfo->strModelType);
        // A full copy, lists included, so the channel override below changes this model alone and
        // not the shared type record.
        if (posModelType != m_mapModelType.end() && posModelType->second)
            pModelInfo->stModelType = *posModelType->second;

        // Must follow the copy above, which would otherwise overwrite the model's own channels.
        // Without a Stream element the type's channels stay.
        IXMLDOMNodePtr pStreamNode = CXML::FindChildNode(pCameraNode, L"Stream");
        if (pStreamNode)
            ParseStreamList(pStreamNode, &pModelInfo->stModelType.listChannel);

        // Taken before release, which leaves pModelInfo null while the pointer is still needed for
        // the second map.
        _MODEL_INFO* pStored = pModelInfo.get();
        if (m_mapModelInfo.emplace(pStored->strModelName, pStored).second) {
            pModelInfo.release(); // the first model under a name stays
            // Done only for stored models, since a refused one is deleted at the end of the pass
            // and would leave a dangling pointer. If "A" and "B" both have id 7, both are found by
            // name, but id 7 leads to "A".
            m_mapModelInfoById.emplace(pStored->nID, pStored);
        }
    }
}

// The comparison is case-sensitive. The record stays owned by the map, so the accessors below copy
// values out of it.
const VLModelDefineUtilV2::_MODEL_INFO* VLModelDefineUtilV2::Find(const std::wstring& strModelName) const
{
    auto pos = m_mapModelInfo.find(strModelName);
    return pos == m_mapModelInfo.end() ? NULL : pos->second;
}

int VLModelDefineUtilV2::GetModelID(const std::wstring& strModelName) const
{
    const _MODEL_INFO* pInfo = Find(strModelName);
    return pInfo ? static_cast<int>(pInfo->nID) : -1;
}

BOOL VLModelDefineUtilV2::IsExistModel(const std::wstring& strModelName) const
{
    return Find(strModelName) ? TRUE : FALSE;
}

// The stored name equals the argument, so the result tells only whether the model is known.
std::wstring VLModelDefineUtilV2::GetModelName(const std::wstring& strModelName) const
{
    const _MODEL_INFO* pInfo = Find(strModelName);
    return pInfo ? pInfo->strModelName : std::wstring();
}

std::wstring VLModelDefineUtilV2::GetModelTypeName(const std::wstring& strModelName) const
{
    const _MODEL_INFO* pInfo = Find(strModelName);
    // The name comes from the model's copy of its type; strModelType holds just the type's id.
    return pInfo ? pInfo->stModelType.strName : std::wstring();
}

std::wstring VLModelDefineUtilV2::GetCameraType(const std::wstring& strModelName) const
{
    const _MODEL_INFO* pInfo = Find(strModelName);
    return pInfo ? pInfo->strCameraType : std::wstring();
}

int VLModelDefineUtilV2::GetChannelCount(const std::wstring& strModelName) const
{
    const _MODEL_INFO* pInfo = Find(strModelName);
    // Counts the model's own channels where a Stream element replaced those of the type.
    return pInfo ? static_cast<int>(pInfo->stModelType.listChannel.size()) : 0;
}

// The record is not const, so a write through the pointer changes what later look-ups see. A null
// name is looked up as the empty name.
VLModelDefineUtilV2::_MODEL_INFO* VLModelDefineUtilV2::GetModelInfo(const wchar_t* szModelName) const
{
    auto pos = m_mapModelInfo.find(std::wstring(szModelName ? szModelName : L""));
    return pos == m_mapModelInfo.end() ? NULL : pos->second;
}
