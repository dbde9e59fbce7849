/*
 * Finds a model name's row in the name table and derives two things from the row index: a model
 * number and one of three type names. Both lookups share the prefix rule for rows 13 to 20 and
 * compare whole names elsewhere, so reordering the table changes their results.
 */
#include "velmarmodelnumbers.h"

#include "deviceinfo.h"
#include "textutil.h"
#include "velmarmodels.h"

#include <cstring>
#include <string>

namespace {

// Rows 13 to 20 name model series: a name matches when it begins with the
// row's first seven characters.
bool MatchesPrefixRow(const char* szModel, int nRow)
{
    return strlen(szModel) >= VELMAR_PREFIX_LENGTH &&
           strncmp(szModel, g_szVelmarModelNames[nRow], VELMAR_PREFIX_LENGTH) == 0;
}

bool IsPrefixRow(int nRow) { return nRow >= VELMAR_PREFIX_ROW_FIRST && nRow <= VELMAR_PREFIX_ROW_LAST; }

// Row 0 is also known with a hyphen after its first character.
const std::string& FirstRowAlias()
{
    static const std::string s_alias = [] {
        std::string s(g_szVelmarModelNames[0]);
        // insert at position 1 throws on an empty string.
        if (!s.empty())
            s.insert(1, "-");
        return s;
    }();
    return s_alias;
}

// Model numbers that are not row + 1.
unsigned NumberOfRow(int nRow)
{
    // Row 13 gives 14, for example. Rows 60 to 63 swap places in pairs, which still uses each of
    // 61 to 64 once. Rows 9 and 110 give 0, the same as a name without a row.
    switch (nRow)
    {
    case 9:
    case VELMAR_MODEL_COUNT - 1:
        return 0;
    case 60: return 63;
    case 61: return 64;
    case 62: return 61;
    case 63: return 62;
    default: return static_cast<unsigned>(nRow) + 1;
    }
}

// Rows 39 to 49 and 52 to 109; 50, 51 and 110 are left out.
bool IsSModelRow(int nRow) { return (nRow >= 39 && nRow <= 49) || (nRow >= 52 && nRow <= VELMAR_MODEL_COUNT - 2); }

} // namespace

unsigned VelmarModelNumber(const char* szModel)
{
    if (szModel == nullptr)
        return 0;
    unsigned nNumber = 0;
    if (FirstRowAlias() == szModel)
        nNumber = NumberOfRow(0);
    else
    {
        // The first matching row wins, so an exact name in rows 0 to 12 goes before the prefix
        // rows.
        for (int nRow = 0; nRow < VELMAR_MODEL_COUNT; ++nRow)
        {
            bool bMatch = IsPrefixRow(nRow) ? MatchesPrefixRow(szModel, nRow)
                                            : strcmp(szModel, g_szVelmarModelNames[nRow]) == 0;
            if (bMatch)
            {
                nNumber = NumberOfRow(nRow);
                break;
            }
        }
    }
    // With class 0 the result equals the per-model number: row 0 or its alias gives 1.
    return (static_cast<unsigned>(VELMAR_MODEL_CLASS) << 16) | nNumber;
}

const char* VelmarBuiltInModelType(const char* szModel)
{
    const char* szName = szModel ? szModel : "";
    for (int nRow = VELMAR_PREFIX_ROW_FIRST; nRow <= VELMAR_PREFIX_ROW_LAST; ++nRow)
        if (MatchesPrefixRow(szName, nRow))
            return "HModel";
    for (int nRow = 21; nRow <= 38; ++nRow)
        if (strcmp(szName, g_szVelmarModelNames[nRow]) == 0)
            return "HModel";
    for (int nRow = 39; nRow < VELMAR_MODEL_COUNT; ++nRow)
        if (IsSModelRow(nRow) && strcmp(szName, g_szVelmarModelNames[nRow]) == 0)
            return "SModel";
    // Reached by unlisted names and by those found only in rows 0 to 12, 50, 51 or 110.
    return "EModel";
}

unsigned CVelmarDevice::GetModelNumber(const char* szModel)
{
    return VelmarModelNumber(szModel);
}

unsigned CVelmarDevice::GetModelNumberW(const wchar_t* szModel)
{
    return VelmarModelNumber(WideToAnsi(szModel).c_str());
}
