/*
 * Checks how a model name maps to a number and a type, with names taken from the driver's own
 * table so that none is spelled out here. The first test guards what the lookup relies on: unique
 * names, and prefixes that belong to one row. The others then go through every row, near misses
 * and the wide form.
 */
#include "deviceinfo.h"
#include "velmarmodelnumbers.h"
#include "velmarmodels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

std::string Row(int nRow) { return g_szVelmarModelNames[nRow]; }

std::string Type(const std::string& strModel) { return VelmarBuiltInModelType(strModel.c_str()); }

// The first row's name with a dash after its first character; the lookup takes it as row 0, number
// 1.
std::string Alias() { return Row(0).substr(0, 1) + "-" + Row(0).substr(1); }

// The rules depend on these properties of the name table.
TEST(VelmarModelNumbers, TableKeepsEveryNameUnambiguous)
{
    std::set<std::string> names;
    for (int i = 0; i < VELMAR_MODEL_COUNT; ++i)
    {
        EXPECT_LE(Row(i).size(), 17u) << "row " << i;
        EXPECT_TRUE(names.insert(Row(i)).second) << "row " << i << " repeats " << Row(i);
    }
    EXPECT_EQ(names.count(Alias()), 0u);
    for (int p = VELMAR_PREFIX_ROW_FIRST; p <= VELMAR_PREFIX_ROW_LAST; ++p)
    {
        const std::string strPrefix = Row(p).substr(0, VELMAR_PREFIX_LENGTH);
        ASSERT_EQ(strPrefix.size(), static_cast<size_t>(VELMAR_PREFIX_LENGTH)) << "row " << p;
        for (int i = 0; i < VELMAR_MODEL_COUNT; ++i)
        {
            if (i == p)
                continue;
            // Rows in the prefix range match on their first characters alone, so another row with
            // the same start would be ambiguous.
            EXPECT_NE(Row(i).compare(0, VELMAR_PREFIX_LENGTH, strPrefix), 0)
                << "row " << i << " begins like row " << p;
        }
        EXPECT_NE(Alias().compare(0, VELMAR_PREFIX_LENGTH, strPrefix), 0);
    }
}

TEST(VelmarModelNumbers, EveryRow)
{
    for (int i = 0; i < VELMAR_MODEL_COUNT; ++i)
    {
        unsigned nExpected = static_cast<unsigned>(i) + 1;
        // The number is the row plus one, except that rows 60 to 63 trade places in pairs: row 60
        // gives 63 and row 62 gives 61. Row 9 and the last row have no number.
        const unsigned kSwapped[] = {63, 64, 61, 62};
        if (i >= 60 && i <= 63)
            nExpected = kSwapped[i - 60];
        if (i == 9 || i == VELMAR_MODEL_COUNT - 1)
            nExpected = 0;
        EXPECT_EQ(CVelmarDevice::GetModelNumber(Row(i).c_str()), nExpected) << "row " << i;

        const char* szType = "EModel";
        if (i >= 13 && i <= 38)
            szType = "HModel";
        else if ((i >= 39 && i <= 49) || (i >= 52 && i <= 109))
            szType = "SModel";
        EXPECT_EQ(Type(Row(i)), szType) << "row " << i;
    }
}

TEST(VelmarModelNumbers, EdgeNames)
{
    struct Case
    {
        std::string strName;
        unsigned nNumber;
        const char* szType;
    };
    const std::string strSeries = Row(13).substr(0, VELMAR_PREFIX_LENGTH);
    std::string strOtherCase = strSeries;
    // Flips the case of the second character, which must be a letter or the name would still
    // match.
    strOtherCase[1] = static_cast<char>(islower(strOtherCase[1]) ? toupper(strOtherCase[1]) : tolower(strOtherCase[1]));
    // A prefix row accepts any tail, even a CR. Other rows need the exact name, so a trailing CR
    // or a blank at either end gives 0 and the default type.
    const Case cases[] = {
        {Alias(), 1, "EModel"},
        {strSeries + "-XYZ", 14, "HModel"},
        {strSeries, 14, "HModel"},
        {strSeries.substr(0, 6), 0, "EModel"},
        {strOtherCase + Row(13).substr(VELMAR_PREFIX_LENGTH), 0, "EModel"},
        {Row(20).substr(0, VELMAR_PREFIX_LENGTH) + "\r", 21, "HModel"},
        {Row(30) + "\r", 0, "EModel"},
        {Row(30) + " ", 0, "EModel"},
        {" " + Row(45), 0, "EModel"},
        {Row(45) + "\r", 0, "EModel"},
        {"", 0, "EModel"},
        {"unknown model", 0, "EModel"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CVelmarDevice::GetModelNumber(c.strName.c_str()), c.nNumber) << testing::PrintToString(c.strName);
        EXPECT_EQ(Type(c.strName), c.szType) << testing::PrintToString(c.strName);
    }
    EXPECT_EQ(VelmarBuiltInModelType(nullptr), std::string("EModel"));
}

TEST(VelmarModelNumbers, WideNames)
{
    EXPECT_EQ(CVelmarDevice::GetModelNumberW(nullptr), 0u);
    EXPECT_EQ(CVelmarDevice::GetModelNumberW(L""), 0u);
    const std::string strRow = Row(62);
    // Row 62 is one of the swapped rows, so 61 shows that the wide form follows the same
    // exceptions.
    EXPECT_EQ(CVelmarDevice::GetModelNumberW(std::wstring(strRow.begin(), strRow.end()).c_str()), 61u);
    const std::string strAlias = Alias();
    EXPECT_EQ(CVelmarDevice::GetModelNumberW(std::wstring(strAlias.begin(), strAlias.end()).c_str()), 1u);
}

} // namespace
