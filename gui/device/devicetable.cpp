/*
 * Holds the fixed model table as an ordered list of names and identifiers, and the model groups as
 * name lists checked by isOneOf. rows builds a fresh list on every call. The group functions look
 * only at names and never at the table, so renaming a model means changing both places. The duo
 * test is the union of two disjoint groups, and usesReportNumber picks the two first-group models
 * whose report begins with a report number.
 */
#include "device/devicetable.h"

namespace DeviceTable {

namespace {

// Each name is compared whole through QLatin1String, so "kv047" or "Kv047 " matches nothing; an
// empty list gives false.
bool isOneOf(const QString &name, std::initializer_list<const char *> models)
{
    for (const char *model : models)
        if (name == QLatin1String(model))
            return true;
    return false;
}

} // namespace

// The last field is true on exactly ten rows, Kv093 to Kv102, which are the ten names isIapModel
// lists, so a new IAP model needs both the flag and the name. Kv056 has two rows with different
// identifiers, so a search by name finds its 0x33C3:0x6781 row first.
QList<VPID> rows()
{
    // One model, Kv056, has two rows; no identifier pair occurs twice.
    return {
        {QStringLiteral("USB"), 0xEEEF, 0x2929, false},
        {QStringLiteral("Kv002"), 0x5548, 0x6670, false},
        {QStringLiteral("USBHID"), 0x5500, 0x1001, false},
        {QStringLiteral("Kv004"), 0x5548, 0x6667, false},
        {QStringLiteral("Kv005"), 0x5548, 0x6665, false},
        {QStringLiteral("Kv006"), 0x5548, 0x6671, false},
        {QStringLiteral("Kv007"), 0x6602, 0x1000, false},
        {QStringLiteral("Kv008"), 0x6602, 0x1002, false},
        {QStringLiteral("Kv009"), 0x6602, 0x1001, false},
        {QStringLiteral("Kv010"), 0x6603, 0x1007, false},
        {QStringLiteral("Kv011"), 0x5548, 0x6674, false},
        {QStringLiteral("Kv012"), 0x0300, 0x1010, false},
        {QStringLiteral("Kv013"), 0x0300, 0x1020, false},
        {QStringLiteral("Kv014"), 0x5548, 0x6668, false},
        {QStringLiteral("Kv015"), 0x33C3, 0x6780, false},
        {QStringLiteral("Kv016"), 0x0400, 0x1002, false},
        {QStringLiteral("Kv017"), 0x0400, 0x1003, false},
        {QStringLiteral("Kv018"), 0x0500, 0x1002, false},
        {QStringLiteral("Kv019"), 0x1200, 0x2000, false},
        {QStringLiteral("Kv020"), 0x6603, 0x1002, false},
        {QStringLiteral("Kv021"), 0x6603, 0x1003, false},
        {QStringLiteral("Kv022"), 0x0100, 0x1004, false},
        {QStringLiteral("Kv023"), 0x0100, 0x1005, false},
        {QStringLiteral("Kv024"), 0x6603, 0x1005, false},
        {QStringLiteral("Kv025"), 0x6603, 0x1006, false},
        {QStringLiteral("Kv026"), 0x6603, 0x1000, false},
        {QStringLiteral("Kv027"), 0x6603, 0x1011, false},
        {QStringLiteral("Kv028"), 0x6603, 0x1009, false},
        {QStringLiteral("Kv029"), 0x1700, 0x3000, false},
        {QStringLiteral("Kv030"), 0x6603, 0x1010, false},
        {QStringLiteral("Kv031"), 0x6603, 0x1008, false},
        {QStringLiteral("Kv032"), 0x1800, 0x3000, false},
        {QStringLiteral("Kv033"), 0x1800, 0x3001, false},
        {QStringLiteral("Kv034"), 0x1600, 0x3000, false},
        {QStringLiteral("Kv035"), 0x1600, 0x3001, false},
        {QStringLiteral("Kv036"), 0x1600, 0x3002, false},
        {QStringLiteral("Kv037"), 0x1600, 0x3003, false},
        {QStringLiteral("Kv038"), 0x1600, 0x3004, false},
        {QStringLiteral("Kv039"), 0x0B00, 0x1001, false},
        {QStringLiteral("Kv040"), 0x5548, 0x1002, false},
        {QStringLiteral("Kv041"), 0x0B00, 0x3000, false},
        {QStringLiteral("Kv042"), 0x0B00, 0x3002, false},
        {QStringLiteral("Kv043"), 0x0600, 0x3002, false},
        {QStringLiteral("Kv044"), 0x5548, 0x1000, false},
        {QStringLiteral("Kv045"), 0x6603, 0x1012, false},
        {QStringLiteral("Kv046"), 0x0A00, 0x1002, false},
        {QStringLiteral("Kv047"), 0x6603, 0x1015, false},
        {QStringLiteral("Kv048"), 0x6603, 0x1016, false},
        {QStringLiteral("Kv049"), 0x0600, 0x3001, false},
        {QStringLiteral("Kv050"), 0x5548, 0x1008, false},
        {QStringLiteral("Kv051"), 0x5548, 0x1021, false},
        {QStringLiteral("Kv052"), 0x1500, 0x3001, false},
        {QStringLiteral("Kv053"), 0x1500, 0x3003, false},
        {QStringLiteral("Kv054"), 0x1600, 0x3005, false},
        {QStringLiteral("Kv055"), 0x1600, 0x3006, false},
        {QStringLiteral("Kv056"), 0x33C3, 0x6781, false},
        {QStringLiteral("Kv057"), 0x1200, 0x2002, false},
        {QStringLiteral("Kv056"), 0x5548, 0x1017, false},
        {QStringLiteral("Kv059"), 0x1200, 0x2003, false},
        {QStringLiteral("Kv060"), 0x0B00, 0x1003, false},
        {QStringLiteral("Kv061"), 0x1200, 0x2001, false},
        {QStringLiteral("Kv062"), 0x6603, 0x1014, false},
        {QStringLiteral("Kv063"), 0x5548, 0x1010, false},
        {QStringLiteral("Kv064"), 0x5548, 0x1009, false},
        {QStringLiteral("Kv065"), 0x5548, 0x1030, false},
        {QStringLiteral("Kv066"), 0x0300, 0x3004, false},
        {QStringLiteral("Kv067"), 0x0300, 0x3005, false},
        {QStringLiteral("Kv068"), 0x0300, 0x3006, false},
        {QStringLiteral("Kv069"), 0x0300, 0x1002, false},
        {QStringLiteral("Kv070"), 0x0300, 0x3002, false},
        {QStringLiteral("Kv071"), 0x1600, 0x3007, false},
        {QStringLiteral("Kv072"), 0x1900, 0x3001, false},
        {QStringLiteral("Kv073"), 0x1900, 0x3003, false},
        {QStringLiteral("Kv074"), 0x1900, 0x3000, false},
        {QStringLiteral("Kv075"), 0x1900, 0x3004, false},
        {QStringLiteral("Kv076"), 0x0400, 0x3003, false},
        {QStringLiteral("Kv077"), 0x0400, 0x3001, false},
        {QStringLiteral("Kv078"), 0x3142, 0x0060, false},
        {QStringLiteral("Kv079"), 0x5548, 0x1011, false},
        {QStringLiteral("Kv080"), 0x5548, 0x1013, false},
        {QStringLiteral("Kv081"), 0x1900, 0x3002, false},
        {QStringLiteral("Kv082"), 0x5548, 0x1024, false},
        {QStringLiteral("Kv083"), 0x5548, 0x1025, false},
        {QStringLiteral("Kv084"), 0x5548, 0x6673, false},
        {QStringLiteral("Kv085"), 0x1300, 0x3000, false},
        {QStringLiteral("Kv086"), 0x1300, 0x3001, false},
        {QStringLiteral("Kv087"), 0x1300, 0x3002, false},
        {QStringLiteral("Kv088"), 0x0400, 0x3005, false},
        {QStringLiteral("Kv089"), 0x0400, 0x3006, false},
        {QStringLiteral("Kv090"), 0x0400, 0x3007, false},
        {QStringLiteral("Kv091"), 0x1600, 0x3012, false},
        {QStringLiteral("Kv092"), 0x6603, 0x1019, false},
        {QStringLiteral("Kv093"), 0x3142, 0x0A06, true},
        {QStringLiteral("Kv094"), 0x3142, 0x0038, true},
        {QStringLiteral("Kv095"), 0x3142, 0x0088, true},
        {QStringLiteral("Kv096"), 0x3142, 0x0066, true},
        {QStringLiteral("Kv097"), 0x3142, 0x00A2, true},
        {QStringLiteral("Kv098"), 0x3142, 0x00A6, true},
        {QStringLiteral("Kv099"), 0x3142, 0x00A8, true},
        {QStringLiteral("Kv100"), 0x3142, 0x0A09, true},
        {QStringLiteral("Kv101"), 0x5548, 0x1027, true},
        {QStringLiteral("Kv102"), 0x5548, 0x1019, true},
        {QStringLiteral("Kv103"), 0x33C3, 0x8899, false},
    };
}

// These are the same ten names whose rows carry true in their last field.
bool isIapModel(const QString &name)
{
    return isOneOf(name, {"Kv093", "Kv094", "Kv095", "Kv096", "Kv101", "Kv097", "Kv098", "Kv099", "Kv102", "Kv100"});
}

// There are eight models here. DuoControl takes interface 0 for them, except interface 1 for Kv047
// and interface 0 or 1 for Kv048, and it logs them with the first-group line.
bool isDuoModelFirstGroup(const QString &name)
{
    return isOneOf(name, {"Kv019", "Kv057", "Kv061", "Kv059", "Kv048", "Kv047", "Kv083", "Kv092"});
}

// There are twenty-two models here, each controlled on interface 0; none of them is in the first
// group.
bool isDuoModelSecondGroup(const QString &name)
{
    return isOneOf(name, {"Kv050", "Kv051", "Kv009", "Kv010", "Kv077", "Kv026", "Kv027", "Kv078",
                          "Kv068", "Kv066", "Kv082", "Kv065", "Kv088", "Kv089", "Kv090", "Kv062",
                          "Kv053", "Kv052", "Kv044", "Kv064", "Kv063", "Kv067"});
}

// The union of the two disjoint groups gives thirty names.
bool isDuoModel(const QString &name)
{
    return isDuoModelFirstGroup(name) || isDuoModelSecondGroup(name);
}

// Both models are in the first duo group; updateModeReport shifts their command one byte to make
// room for report number 4.
bool usesReportNumber(const QString &name)
{
    return isOneOf(name, {"Kv047", "Kv048"});
}

} // namespace DeviceTable
