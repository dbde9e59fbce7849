// Catalogue of Velmar device models read from "ModelList.xml": model types
// (with their channels and streams), camera types, and models keyed by model
// name and by camera id.
//
// Typical use, once, on the thread that builds the driver:
//
//     VLModelDefineUtilV2 catalogue;
//     catalogue.LoadFromModuleFolder(); // "<folder of the host .exe>\ModelList.xml"
//     ...
//     if (catalogue.IsLoaded())
//         strType = catalogue.GetModelTypeName(strModelName); // e.g. L"SModel"
//
// A missing or malformed file leaves the catalogue not loaded and shows no
// message; the result of the load may be ignored. The load initialises COM on
// the calling thread for its own duration, and shows the one "MSXML3 Error"
// message box only when the XML parser cannot be created. The file is read at
// most once between two Clear calls. After the load the catalogue is only
// read, and may then be read from several threads at once.
#pragma once

#include "platform.h"
#include "comsupport.h"

#include <list>
#include <map>
#include <string>

class VLModelDefineUtilV2
{
public:
    struct _STREAM_INFO
    {
        int nStream = 0;
        std::wstring strType;
        std::wstring strCodec;
        std::wstring strUrl;     // copy of strUrlText
        std::wstring strName;
        std::wstring strUrlText; // text of the stream element
        std::string strUrlA;     // left empty by the loader
    };

    struct _CHANNEL_INFO
    {
        int nChannel = 0;
        std::list<_STREAM_INFO> listStream;
    };

    struct _MODEL_TYPE
    {
        std::wstring strID;
        std::wstring strName; // e.g. "EModel", "HModel", "SModel", "SNModel"
        std::wstring strFriendlyName;
        std::list<_CHANNEL_INFO> listChannel;
        int nPTZVersion = 0;
    };

    struct _CAMERA_TYPE
    {
        std::wstring strID;
    };

    struct _MODEL_INFO
    {
        unsigned int nID = 0;
        std::wstring strModelType; // id of a model type
        std::wstring strCameraType;
        std::wstring strModelName;
        std::wstring strFriendlyName;
        int nPTZEnable = 0;
        int nPTZVersion = 0;
        // Copy of the named model type taken when the model was read, with the
        // model's own channels in place of the type's when it has a "Stream".
        _MODEL_TYPE stModelType;
        std::map<std::wstring, std::wstring> mapBrandModel; // brand-model id -> name
    };

    VLModelDefineUtilV2();
    ~VLModelDefineUtilV2();
    VLModelDefineUtilV2(const VLModelDefineUtilV2&) = delete;
    VLModelDefineUtilV2& operator=(const VLModelDefineUtilV2&) = delete;

    // Reads the file at szPath. 1 when it was read or the catalogue was
    // already loaded; 0 when it could not be read or parsed (nothing stored).
    BOOL Load(const wchar_t* szPath);
    // Load with ModelListPath of the process's main module (not this library).
    // 0 without loading when that path does not fit.
    BOOL LoadFromModuleFolder();
    // The folder of szModulePath (the text before its last backslash) plus
    // "\ModelList.xml"; empty when szModulePath has no backslash or the result
    // does not fit in MAX_PATH characters with its terminator.
    static std::wstring ModelListPath(const wchar_t* szModulePath);

    // Frees every record, empties the maps and marks the catalogue not loaded.
    void Clear();
    BOOL IsLoaded() const { return m_bLoaded; }

    // Look-ups by exact model name; defaults when the model is not known.
    int GetModelID(const std::wstring& strModelName) const;                 // -1
    BOOL IsExistModel(const std::wstring& strModelName) const;              // 0
    std::wstring GetModelName(const std::wstring& strModelName) const;      // empty
    std::wstring GetModelTypeName(const std::wstring& strModelName) const;  // empty
    std::wstring GetCameraType(const std::wstring& strModelName) const;     // empty
    int GetChannelCount(const std::wstring& strModelName) const;            // 0
    // Owned by the catalogue, valid until Clear or destruction; null if unknown.
    _MODEL_INFO* GetModelInfo(const wchar_t* szModelName) const;

    void IgnoreNode(IXMLDOMNodePtr pNode) {}

    // Read-only for users; written by Load and Clear only.
    std::map<std::wstring, _MODEL_TYPE*> m_mapModelType;  // by id; owns
    std::map<std::wstring, _CAMERA_TYPE> m_mapCameraType; // by id
    std::map<std::wstring, _MODEL_INFO*> m_mapModelInfo;  // by model name; owns
    std::map<unsigned int, _MODEL_INFO*> m_mapModelInfoById; // by camera id; first read wins
    BOOL m_bLoaded;
    int m_nOnvifEnable;
    std::wstring m_strCustomerName;
    std::wstring m_strFilePath;

private:
    void ParseModelTypeList(IXMLDOMNodePtr pNode);
    void ParseStreamList(IXMLDOMNodePtr pNode, std::list<_CHANNEL_INFO>* pListChannel);
    void ParseCameraTypeList(IXMLDOMNodePtr pNode);
    void ParseCameras(IXMLDOMNodePtr pNode);
    const _MODEL_INFO* Find(const std::wstring& strModelName) const;
};
